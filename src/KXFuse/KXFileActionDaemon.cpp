/*
 * Runs a message service for one client at a time on an overlapped named pipe, with its own
 * thread. start creates the event and the pipe before it launches the thread, whose loop then
 * takes each client through connect, read and reply until a stop is requested. The three steps
 * share one event and one overlapped record, so local flags tell which step a wake-up belongs to.
 * stop sets the flag, waits for the thread and only then closes the handles the loop was using.
 */
#include "KXFuse/KXFileActionDaemon.h"

#include <cstring>

#include "KXFuse/ClickMessage.h"
#include "KXFuse/KXEventProcessor.h"
#include "common/KXFSException.h"
#include "common/log.h"
#include "connections/PipeCon.h"
#include "platform/win_error.h"

KXFileActionDaemon::KXFileActionDaemon(KXEventProcessor* fileSystem, bool verbose)
    : m_fileSystem(fileSystem), m_verbose(verbose) {
    char name[260];
    makePipeName(name, sizeof(name), nullptr, true);
    // The prefix is the Windows namespace for named pipes on the local machine.
    m_pipePath = std::string("\\\\.\\pipe\\") + name;
    logMessage(LOG_INFO, "KXFileActionDaemon Created.");
}

// Does not stop the thread: after a successful start, stop has to come first, since the loop would
// otherwise still be using the handle closed here.
KXFileActionDaemon::~KXFileActionDaemon() {
    closePipe();
    pipeDeletePath(m_pipePath);
    logMessage(LOG_INFO, "KXFileActionDaemon Released.");
}

// The tests and the reset handle let stop and the destructor both call this, and also cover a
// start that got no further than the event.
void KXFileActionDaemon::closePipe() {
    if (m_pipe != INVALID_PIPE_HANDLE) {
        pipeClose(m_pipe);
        m_pipe = INVALID_PIPE_HANDLE;
    }
    if (m_overlapped.eventOpen) {
        pipeCloseEvent(m_overlapped);
    }
}

bool KXFileActionDaemon::createPipe() {
    // A fresh record, so no state from an earlier pipe reaches the new one.
    m_overlapped = PipeOverlapped();
    if (!pipeCreateEvent(m_overlapped, true)) {
        logMessage(LOG_ERR, "CreateEvent Error: %d", static_cast<int>(kxGetLastError()));
        return false;
    }
    m_pipe = pipeCreateServer(m_pipePath, 1024);
    if (m_pipe == INVALID_PIPE_HANDLE) {
        logMessage(LOG_ERR, "CreateNamedPipe Error: %d", static_cast<int>(kxGetLastError()));
        return false;
    }
    return true;
}

bool KXFileActionDaemon::start() {
    if (!createPipe()) {
        return false;
    }
    // Set before the launch, so that a later stop knows it has a thread to wait for.
    m_threadStarted = true;
    m_control.startThread(&KXFileActionDaemon::threadEntry, this,
                          "KXFileActionDaemon thread was slow to start, may not be running",
                          m_name.c_str());
    return true;
}

void* KXFileActionDaemon::threadEntry(void* object) {
    static_cast<KXFileActionDaemon*>(object)->threadMain();
    return nullptr;
}

void KXFileActionDaemon::threadMain() {
    // The serving loop is passed as a callback; m_control also carries the stop flag that the loop
    // polls.
    m_control.run([this] { return serveConnections(); }, m_name.c_str(), nullptr, nullptr);
}

bool KXFileActionDaemon::serveConnections() {
    while (!m_control.stopRequested()) {
        if (!pipeConnectClient(m_pipe, m_overlapped)) {
            uint32_t error = kxGetLastError();
            // The client connected before the call, so no operation is pending that would signal
            // the event. Setting it by hand lets the first wait below pass at once.
            if (error == ERROR_PIPE_CONNECTED) {
                pipeSetEvent(m_overlapped);
            } else if (error != ERROR_IO_PENDING) {
                logMessage(LOG_ERR, "KXFileActionDaemon:ConnectNamedPipe failed with %d",
                           static_cast<int>(error));
                return true;
            }
        }

        ClickMessage message;
        memset(&message, 0, sizeof(message));
        // Gives a signalled event its meaning: while false, the connect has finished and a read is
        // due; once true, a pending read has finished.
        bool readIssued = false;
        bool answered = false;
        uint32_t wait = pipeWait(m_overlapped, m_pipeWait);
        for (;;) {
            // A timeout leaves the pending operation in place; the loop checks for a stop and
            // waits again.
            if (wait == WAIT_TIMEOUT) {
                if (m_control.stopRequested()) {
                    break;
                }
            } else if (wait != WAIT_OBJECT_0) {
                logMessage(LOG_ERR, "KXFileActionDaemon:WaitForSingleObject error: %d",
                           static_cast<int>(kxGetLastError()));
                break;
            } else {
                uint32_t count = 0;
                if (!pipeOverlappedResult(m_pipe, m_overlapped, &count, false)) {
                    logMessage(LOG_ERR,
                               "KXFileActionDaemon:GetOverlappedResult connection Error: %d",
                               static_cast<int>(kxGetLastError()));
                    break;
                }
                // Taken before the code below can change readIssued: a read that goes pending must
                // not count as complete until a later wake-up. A read that finishes at once is
                // handled in this same round, with count taken from the overlapped record.
                bool complete = readIssued;
                if (!readIssued) {
                    if (pipeRead(m_pipe, message.bytes, sizeof(message.bytes), m_overlapped)) {
                        count = m_overlapped.transferred;
                        complete = true;
                    } else if (kxGetLastError() == ERROR_IO_PENDING) {
                        readIssued = true;
                    } else {
                        logMessage(LOG_ERR, "KXFileActionDaemon:ReadFile Error: %d",
                                   static_cast<int>(kxGetLastError()));
                        break;
                    }
                }
                if (complete) {
                    if (count == sizeof(message.bytes)) {
                        try {
                            m_fileSystem->processClickEvent(message);
                        } catch (...) {
                            // Not expected of the file system; the client is answered and
                            // dropped all the same, so the pipe serves the next one.
                            reportException("KXFileActionDaemon::processClickEvent");
                        }
                    } else {
                        logMessage(LOG_WARN, "KXFileActionDaemon:ReadFile unexpected read size: %d",
                                   static_cast<int>(count));
                    }
                    // The reply had the next wait, up to the pipe wait, to be written.
                    pipeWrite(m_pipe, "OK", 2, m_overlapped);
                    answered = true;
                }
            }
            wait = pipeWait(m_overlapped, m_pipeWait);
            if (answered) {
                break;
            }
        }
        // Every exit from the inner loop comes through here, so the one pipe instance is released
        // for the next connect whether the client was answered or failed.
        pipeDisconnectClient(m_pipe);
    }
    return true;
}

void KXFileActionDaemon::stop() {
    m_control.requestStop();
    // Waits only for a thread that start launched; clearing the flag lets a second stop pass
    // straight through.
    if (m_threadStarted) {
        m_control.waitStopped();
        m_threadStarted = false;
    }
    closePipe();
    pipeDeletePath(m_pipePath);
}
