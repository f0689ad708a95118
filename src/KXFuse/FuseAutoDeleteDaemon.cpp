/*
 * Runs the client's expiry pass on a separate thread: start passes this object through threadEntry
 * to the loop in threadMain, which calls process for each pass.
 */
#include "KXFuse/FuseAutoDeleteDaemon.h"

#include "KXFuse/KXClient.h"

FuseAutoDeleteDaemon::~FuseAutoDeleteDaemon() = default;

bool FuseAutoDeleteDaemon::process() {
    // Checked here too, so a wake sent during shutdown starts no new pass.
    if (!m_control.stopRequested()) {
        m_client->removeExpiredFiles();
    }
    return true;
}

bool FuseAutoDeleteDaemon::start() {
    m_control.startThread(&FuseAutoDeleteDaemon::threadEntry, this,
                          "%s thread was slow to start, may not be running", m_name.c_str());
    return true;
}

void* FuseAutoDeleteDaemon::threadEntry(void* object) {
    static_cast<FuseAutoDeleteDaemon*>(object)->threadMain();
    return nullptr;
}

void FuseAutoDeleteDaemon::threadMain() {
    m_control.run([this] { return process(); }, m_name.c_str(), "FuseAutoDeleteDaemon has started",
                  "FuseAutoDeleteDaemon has stopped");
}
