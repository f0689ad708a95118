// FuseAutoDeleteDaemon: the thread of the auto-delete pass. The first pass runs at once when the
// thread starts, the next one period (60 s) after the previous one ended. The pass itself, and the
// locks it takes, are KXClient::removeExpiredFiles's.
#pragma once

#include <string>

#include "KXFuse/KXDaemonLoop.h"

class KXClient;

class FuseAutoDeleteDaemon {
public:
    explicit FuseAutoDeleteDaemon(KXClient* client) : m_client(client) {}
    virtual ~FuseAutoDeleteDaemon();

    FuseAutoDeleteDaemon(const FuseAutoDeleteDaemon&) = delete;
    FuseAutoDeleteDaemon& operator=(const FuseAutoDeleteDaemon&) = delete;

    // One pass unless a stop has been asked for; true.
    virtual bool process();

    bool start();
    void wake() { m_control.wake(); }
    const std::string& name() const { return m_name; }
    DaemonControl& control() { return m_control; }

    static void* threadEntry(void* object);

private:
    void threadMain();

    std::string m_name = "FuseAutoDeleteDaemon";
    DaemonControl m_control{60000};
    KXClient* m_client;
};
