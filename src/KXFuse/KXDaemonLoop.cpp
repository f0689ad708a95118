/*
 * Runs a step function repeatedly on a detached thread while an owner starts, wakes and stops it.
 * The two sides share atomic flags and a wake counter kept under the mutex. waitStopped returns
 * only once run has ended, so without a started thread it spins forever.
 */
#include "KXFuse/KXDaemonLoop.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/KXFSException.h"
#include "common/log.h"
#include "platform/clock.h"

void DaemonControl::startThread(void* (*entry)(void*), void* object, const char* slowStartFormat,
                                const char* name) {
    // Cleared before the thread exists, so flags it sets are not overwritten.
    m_started = false;
    m_stopped = false;
    std::thread thread(entry, object);
    for (int i = 0; i < 1000 && !m_started; ++i) {
        yieldThread();
    }
    if (!m_started) {
        logMessage(LOG_WARN, slowStartFormat, name);
    }
    thread.detach();
}

bool DaemonControl::waitPeriod() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stop) {
        return false;
    }
    // Wake-ups during a step are already counted here and do not shorten this wait: with 4 seen, a
    // spurious return sleeps on, a wake to 5 ends it.
    uint64_t seen = m_wakeCount;
    auto woken = [&] { return m_wakeCount != seen; };
    uint32_t period = m_period;
    if (period == 0) {
        m_cond.wait(lock, woken);
    } else {
        m_cond.wait_for(lock, std::chrono::milliseconds(period), woken);
    }
    return !m_stop;
}

void DaemonControl::wake() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_wakeCount;
    m_cond.notify_all();
}

void DaemonControl::waitStopped() const {
    while (!m_stopped) {
        yieldThread();
    }
}

void DaemonControl::run(const std::function<bool()>& step, const char* name,
                        const char* startLine, const char* stopLine) {
    m_started = true;
    if (startLine != nullptr) {
        logMessage(LOG_WARN, "%s", startLine);
    }
    bool waitFirst = false;
    while (!m_stop) {
        if (waitFirst && !waitPeriod()) {
            break;
        }
        try {
            waitFirst = step();
        } catch (...) {
            std::string context = std::string(name) + " step";
            reportException(context.c_str());
            // A step that keeps throwing then waits between tries instead of spinning.
            waitFirst = true;
        }
    }
    if (stopLine != nullptr) {
        logMessage(LOG_WARN, "%s", stopLine);
    }
    m_stopped = true;
}
