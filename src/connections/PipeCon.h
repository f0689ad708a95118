// The client end of one connection to a named pipe (the agent's pipe), over the platform's client
// endpoint. Every HttpCon embeds one. It writes and reads bytes with overlapped I/O, bounds every
// wait by an optional deadline and by a shutdown flag, and records each failure in flags and a
// text instead of throwing.
//
// Used by one thread at a time, the one that runs the request or reads the event stream. Only the
// shutdown flag is written from another thread; every wait is cut into slices of at most 1000 ms
// and the flag is read at the top of each, so a shutdown ends a wait within about a second.
//
// Owners read and write the time-out and the flags directly (the agent client sets the time-out
// before each request and reads the timed-out flag after it; the observer's owner sets the
// shutdown flag); the rest is reached through the operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pipe.h"

class PipeCon {
public:
    PipeCon() = default;
    PipeCon(const PipeCon&) = delete;
    PipeCon& operator=(const PipeCon&) = delete;
    // Closes an open connection.
    ~PipeCon();

    // Stores the pipe to open, "\\.\pipe\NAME".
    void setName(const std::string& pipePath);

    // Starts the current attempt's deadline: now + time-out. Run also with a time-out of 0, whose
    // deadline is never consulted.
    void startTimer();

    // Opens the pipe; true when connected (at once when it already was). A busy pipe is waited for
    // in slices, bounded by the deadline of the last startTimer: on an object that never ran a
    // request that deadline is 0, so with a time-out other than 0 a busy pipe fails at once.
    bool connect();

    // Writes all `count` bytes; true on success. A count of 0 writes nothing.
    bool sys_sendData(const void* data, uint32_t count);

    // Reads 1 to `capacity` bytes, whatever has arrived. 0 only on failure: the error flag, or
    // the timed-out flag when the deadline passed (error flag clear, error text unchanged).
    uint32_t sys_readData(void* buffer, uint32_t capacity);

    // Closes an open connection (flush, then the pipe and its event); nothing when closed.
    void close();

    // A copy of the text of the last failure.
    std::string getError() const { return m_errorText; }

    // Length of one attempt's deadline in microseconds; 0: no deadline, waits never time out.
    uint32_t timeout = 0;
    // End of the current attempt, microseconds since 1970; 0 until the first startTimer.
    uint64_t deadline = 0;
    // Set by another thread to end every wait of this connection; never cleared.
    std::atomic<bool> shutdown{false};
    // The last call failed / a wait of the last call reached the deadline. connect, sys_readData
    // and sys_sendData clear both when they begin.
    bool error = false;
    bool timedOut = false;
    // The pipe is open (the handle and the event with it).
    bool connected = false;

private:
    // Waits for the pending read or write in slices; false on a time-out, a failed wait or a
    // shutdown, after which the operation has been cancelled.
    bool waitIo();
    // The slice rule: false when the deadline has passed, else the wait in *ms (at most 1000).
    bool nextSlice(uint32_t* ms) const;
    void cancel();
    void setError(const std::string& text);
    void setError(const char* text, uint32_t code);

    std::string m_errorText;
    std::string m_pipePath;
    PipeHandle m_pipe = INVALID_PIPE_HANDLE;
    PipeOverlapped m_overlapped;
};

// Writes the click pipe's name without the "\\.\pipe\" prefix into `out` (cut to fit, always
// terminated): "ferrylinker-" + the encoded user name + "-fuse" (fuse set) or "-shell-extension".
// The user name is `userName`, else $USER, else $USERNAME, else "anonymous"; bytes up to '{' are
// copied, every byte above it is written as two upper-case hexadecimal digits.
void makePipeName(char* out, size_t size, const char* userName, bool fuse);
