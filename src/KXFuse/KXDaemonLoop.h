// The start, wait and stop machinery that the three background threads share (the observer, the
// auto-delete thread and the click service). Each thread is detached at start; its owner learns
// that it has ended from the stopped flag, which the thread sets as its very last action, after
// which the thread touches its object no more.
//
// Lost wake-ups: the owner sets the stop flag before it wakes the thread, and the thread tests the
// stop flag under the mutex right before it waits, so a stop is never missed and never waits out
// a period. The mutex is never held while a step runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class DaemonControl {
public:
    explicit DaemonControl(uint32_t periodMs) : m_period(periodMs) {}
    DaemonControl(const DaemonControl&) = delete;
    DaemonControl& operator=(const DaemonControl&) = delete;

    // Starts a detached thread on entry(object), then gives up the processor until the thread has
    // set the started flag, at most 1000 times; when it still has not, logs WARN slowStartFormat
    // (formatted with name) and goes on. Clears the stopped flag first.
    void startThread(void* (*entry)(void*), void* object, const char* slowStartFormat,
                     const char* name);

    // The thread's loop: the first step at once, then one period (or a wake-up) between steps,
    // until the stop flag is set. The step's result says whether a period is waited before the
    // next one. startLine and stopLine, when given, are written as WARN lines. An exception from a
    // step is reported and the loop goes on: one that left a detached thread would end the process.
    void run(const std::function<bool()>& step, const char* name, const char* startLine,
             const char* stopLine);

    // Ends a running wait at once (also one that has not begun yet, when the stop flag is set).
    void wake();

    // The owner's side of a stop: stop flag, then wake-up.
    void requestStop() {
        m_stop = true;
        wake();
    }

    // Gives up the processor until the stopped flag is set.
    void waitStopped() const;

    bool stopRequested() const { return m_stop; }
    bool started() const { return m_started; }
    bool stopped() const { return m_stopped; }

    // Milliseconds between two steps; 0 waits until woken. Set before the thread starts (the
    // owners' defaults are the shipped values; tests set shorter ones).
    uint32_t period() const { return m_period; }
    void setPeriod(uint32_t periodMs) { m_period = periodMs; }

private:
    // Waits one period or until woken; false when the thread is to stop.
    bool waitPeriod();

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<uint32_t> m_period;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_wakeCount = 0;  // guarded by m_mutex; tells a wake-up from a spurious return
};
