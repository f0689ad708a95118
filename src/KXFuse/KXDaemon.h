// KXDaemon: a named periodic worker on a detached thread of its own, with its own connection to
// the agent's pipe (time-out 0: its waits end only through data, an error or the transport's
// shutdown flag). The event observer is the one daemon of the system.
#pragma once

#include <cstdint>
#include <string>

#include "KXFuse/KXDaemonLoop.h"
#include "connections/HttpCon.h"

class KXDaemon {
public:
    // INFO "KXDaemon %s Created."; the period is the base's 120000 ms until the owner sets another.
    KXDaemon(const std::string& name, const std::string& pipePath, bool verbose);
    // INFO "KXDaemon %s Released."; closes the connection when it is open. Only after the thread
    // has stopped.
    virtual ~KXDaemon();

    KXDaemon(const KXDaemon&) = delete;
    KXDaemon& operator=(const KXDaemon&) = delete;

    // One step of the thread; its result says whether one period is waited before the next.
    virtual bool process() = 0;

    // Starts the thread; true.
    bool start();
    // Ends a running wait between two steps at once.
    void wake() { m_control.wake(); }
    // Sets the transport's shutdown flag: a blocked read ends within a second with "Shutdown".
    // The connection is useless afterwards; only the stop protocol calls this.
    void shutdownConnection();

    const std::string& name() const { return m_name; }
    DaemonControl& control() { return m_control; }

    static void* threadEntry(void* object);

protected:
    // Opens the connection unless it is open. The first three failures in a row (over every
    // daemon of the process) are logged; a success starts the count again.
    void connect();
    // The last request or event read of the connection succeeded; logs why not.
    bool checkReply();
    void threadMain();

    std::string m_name;
    DaemonControl m_control{120000};
    FuseHttpCon m_connection;
};
