// KXFileActionDaemon: the click service. It serves the per-user click pipe on which the shell
// extension reports clicked files: one client at a time, one message of 8 bytes per client, handed
// to the file system and answered with the two bytes "OK". A shorter message is answered but not
// handed on; a longer one is dropped without answer. Every wait of the serving loop lasts at most
// the pipe wait (1000 ms), so the stop flag is seen once a second.
//
// The pipe handle and its event are used only by the service's thread while it runs, and closed
// only after it has stopped.
#pragma once

#include <string>

#include "KXFuse/KXDaemonLoop.h"
#include "platform/pipe.h"

class KXEventProcessor;

class KXFileActionDaemon {
public:
    // Builds the pipe path from makePipeName (no user name, fuse flag set); INFO
    // "KXFileActionDaemon Created.".
    KXFileActionDaemon(KXEventProcessor* fileSystem, bool verbose);
    // Closes what is still open, asks the platform to delete the pipe path, INFO
    // "KXFileActionDaemon Released.".
    ~KXFileActionDaemon();

    KXFileActionDaemon(const KXFileActionDaemon&) = delete;
    KXFileActionDaemon& operator=(const KXFileActionDaemon&) = delete;

    // The pipe's event and server end. False (with an ERR line) when either cannot be made, for
    // example because another process serves the name.
    bool createPipe();
    // createPipe, then the thread. False, and no thread, when the pipe cannot be made.
    bool start();
    // Serves one client after another until the stop flag is set or accepting fails; true.
    bool serveConnections();
    // Stop flag, wake-up, wait until the thread (when it was started) has ended; then closes the
    // pipe and its event and deletes the pipe path.
    void stop();

    const std::string& name() const { return m_name; }
    const std::string& pipePath() const { return m_pipePath; }
    DaemonControl& control() { return m_control; }

    static void* threadEntry(void* object);

private:
    void threadMain();
    void closePipe();

    KXEventProcessor* m_fileSystem;
    bool m_verbose;  // the owner's setting; the service writes no diagnostics that depend on it
    uint32_t m_pipeWait = 1000;
    std::string m_name = "KXFileActionDaemon";
    DaemonControl m_control{120000};
    bool m_threadStarted = false;
    PipeHandle m_pipe = INVALID_PIPE_HANDLE;
    PipeOverlapped m_overlapped;
    std::string m_pipePath;
};
