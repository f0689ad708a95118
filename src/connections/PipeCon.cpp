/*
 * Carries a client's bytes over one named pipe, turning overlapped operations into blocking calls
 * that return within the deadline or soon after a shutdown. A caller sets the name, starts the
 * timer, connects, then sends and reads. Each transfer starts an operation, lets waitIo sit out
 * the pending state, and then asks for the byte count. One overlapped record serves both
 * directions, so a single operation may be in flight at a time. The deadline is not restarted
 * between calls, so connecting, writing and reading draw on the same budget.
 */
#include "connections/PipeCon.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// The pipe path is converted into a buffer of this many UTF-16 units, terminator included.
constexpr size_t kPipePathUnits = 260;
constexpr uint32_t kSliceMs = 1000;

// The text goes through "%s" so that a percent sign in it is not read as a format.
void logPipeWarning(const char* text) { logMessage(LOG_WARN, "%s", text); }

// The platform layer cannot reach the log; its server endpoint's warnings come here.
const bool g_pipeWarningsLogged = (setPipeWarningSink(logPipeWarning), true);

}  // namespace

PipeCon::~PipeCon() { close(); }

void PipeCon::setName(const std::string& pipePath) { m_pipePath = pipePath; }

// The deadline is fixed here; changing the time-out afterwards does not move it, except that 0
// switches it off.
void PipeCon::startTimer() { deadline = nowMicros() + timeout; }

void PipeCon::setError(const std::string& text) {
    error = true;
    m_errorText = text;
}

void PipeCon::setError(const char* text, uint32_t code) { setError(text + std::to_string(code)); }

bool PipeCon::nextSlice(uint32_t* ms) const {
    if (timeout == 0) {
        *ms = kSliceMs;
        return true;
    }
    uint64_t now = nowMicros();
    if (deadline < now) {
        return false;
    }
    // Microseconds become whole milliseconds, rounded down: 2,500,000 left gives 2500, cut to
    // 1000; 700 left gives 0, which still counts as a slice, so the caller polls once more.
    uint64_t slice = (deadline - now) / 1000;
    *ms = slice > kSliceMs ? kSliceMs : static_cast<uint32_t>(slice);
    return true;
}

bool PipeCon::connect() {
    error = false;
    timedOut = false;
    if (connected) {
        return true;
    }
    if (m_pipePath.empty()) {
        setError("Pipe name has not been set.");
        return false;
    }
    // The event exists before the pipe is opened, and close() does nothing while unconnected, so
    // each failing exit below has to release it itself.
    if (!pipeCreateEvent(m_overlapped, true)) {
        setError("CreateEvent Error: ", kxGetLastError());
        return false;
    }
    // The original converts into a fixed buffer; a longer path could not be opened there either.
    bool fits = utf16Length(m_pipePath) < kPipePathUnits;
    for (;;) {
        m_pipe = fits ? pipeOpen(m_pipePath) : INVALID_PIPE_HANDLE;
        if (m_pipe != INVALID_PIPE_HANDLE) {
            connected = true;
            return true;
        }
        // A path of 259 units still fits; from 260 on, no open is tried and this code ends the
        // loop on its first pass.
        uint32_t code = fits ? kxGetLastError() : static_cast<uint32_t>(ERROR_FILENAME_EXCED_RANGE);
        if (code != ERROR_PIPE_BUSY) {
            setError("CreateFile (Named Pipe) Error: ", code);
            pipeCloseEvent(m_overlapped);
            return false;
        }
        if (shutdown) {
            setError("Shutdown");
            pipeCloseEvent(m_overlapped);
            return false;
        }
        uint32_t ms;
        if (!nextSlice(&ms)) {
            // Running out of time here raises the error flag, not timedOut, which only waitIo
            // sets.
            setError("Receive timeout waiting to connect to named pipe");
            pipeCloseEvent(m_overlapped);
            return false;
        }
        // The result is not used: another client may take the freed instance first, so the next
        // open decides.
        pipeWaitInstance(m_pipePath, ms);
    }
}

bool PipeCon::sys_sendData(const void* data, uint32_t count) {
    error = false;
    timedOut = false;
    if (!connected) {
        setError("sys_sendData(): Not connected");
        return false;
    }
    const char* next = static_cast<const char*>(data);
    while (count > 0) {
        if (!pipeWrite(m_pipe, next, count, m_overlapped)) {
            uint32_t code = kxGetLastError();
            // Pending means the operation has started and still uses the caller's buffer, so
            // leaving before it completes or is cancelled would be unsafe for that memory.
            if (code != ERROR_IO_PENDING) {
                setError("sys_sendData() Error: ", code);
                return false;
            }
            if (!waitIo()) {
                return false;
            }
        }
        uint32_t written = 0;
        if (!pipeOverlappedResult(m_pipe, m_overlapped, &written, false)) {
            setError("sys_sendData() GetOverlappedResult Error: ", kxGetLastError());
            return false;
        }
        // A write may be partial: of 10 bytes with 4 written, the next round sends the remaining 6
        // from offset 4.
        next += written;
        count -= written;
    }
    return !error && !timedOut;
}

uint32_t PipeCon::sys_readData(void* buffer, uint32_t capacity) {
    error = false;
    timedOut = false;
    if (!connected) {
        setError("sys_readData(): Not connected");
        return 0;
    }
    if (capacity == 0) {
        // A zero-byte read completes with 0 every time and would be read again for ever.
        setError("sys_readData Error: ", ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (;;) {
        if (!pipeRead(m_pipe, buffer, capacity, m_overlapped)) {
            uint32_t code = kxGetLastError();
            if (code != ERROR_IO_PENDING) {
                setError("sys_readData Error: ", code);
                return 0;
            }
            if (!waitIo()) {
                return 0;
            }
        }
        uint32_t count = 0;
        if (!pipeOverlappedResult(m_pipe, m_overlapped, &count, false)) {
            setError("sys_readData GetOverlappedResult Error: ", kxGetLastError());
            return 0;
        }
        // An empty completion is not passed on, because callers take 0 as failure; the read is
        // issued again.
        if (count != 0) {
            return count;
        }
    }
}

// Relies on the caller having cleared both flags, since a stale one would cancel a good operation.
bool PipeCon::waitIo() {
    if (m_overlapped.status == STATUS_PENDING) {
        while (!shutdown) {
            uint32_t ms;
            if (!nextSlice(&ms)) {
                timedOut = true;
                break;
            }
            uint32_t result = pipeWait(m_overlapped, ms);
            if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) {
                if (result == WAIT_FAILED) {
                    setError("WaitForSingleObject error: ", kxGetLastError());
                } else {
                    setError("WaitForSingleObject error: (non error return code) ", result);
                }
                break;
            }
            // The record's status decides, not the wait result, so a completion right at the end
            // of a slice is still noticed.
            if (m_overlapped.status != STATUS_PENDING) {
                break;
            }
        }
    }
    // Shutdown wins even over an operation that has just completed.
    if (shutdown) {
        setError("Shutdown");
        cancel();
        return false;
    }
    if (!error && !timedOut) {
        return true;
    }
    cancel();
    return false;
}

void PipeCon::cancel() {
    pipeCancel(m_pipe, m_overlapped);
    // Waiting for the cancelled operation keeps the record and the caller's buffer ours again.
    uint32_t ignored;
    pipeOverlappedResult(m_pipe, m_overlapped, &ignored, true);
}

void PipeCon::close() {
    if (!connected) {
        return;
    }
    pipeFlush(m_pipe);
    pipeClose(m_pipe);
    // Name and error text survive, so the object can connect again.
    m_pipe = INVALID_PIPE_HANDLE;
    pipeCloseEvent(m_overlapped);
    connected = false;
}

void makePipeName(char* out, size_t size, const char* userName, bool fuse) {
    if (out == nullptr || size == 0) {
        return;
    }
    const char* name = userName;
    if (name == nullptr) {
        name = getenv("USER");
    }
    if (name == nullptr) {
        name = getenv("USERNAME");
    }
    if (name == nullptr) {
        name = "anonymous";
    }
    std::string encoded;
    for (const char* p = name; *p != '\0'; ++p) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // copied raw; as unsigned, 0xC3 becomes "C3".
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte <= '{') {
            encoded += static_cast<char>(byte);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%X", byte);
            encoded += hex;
        }
    }
    snprintf(out, size, "ferrylinker-%s%s", encoded.c_str(), fuse ? "-fuse" : "-shell-extension");
}
