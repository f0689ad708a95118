/*
 * Carries a derived worker from start through threadEntry into a loop over its process steps, and
 * gives those steps connect and checkReply for the one connection they share. The loop calls back
 * into this object, so the owner must wait for the thread to stop before deleting it.
 */
#include "KXFuse/KXDaemon.h"

#include <atomic>

#include "common/log.h"

namespace {

// Shared by every daemon, so that a long agent outage writes three lines in all, not per daemon.
std::atomic<int> g_connectFailures{0};

}  // namespace

KXDaemon::KXDaemon(const std::string& name, const std::string& pipePath, bool verbose)
    : m_name(name) {
    m_connection.verbose = verbose;
    m_connection.transport.setName(pipePath);
    logMessage(LOG_INFO, "KXDaemon %s Created.", m_name.c_str());
}

KXDaemon::~KXDaemon() {
    logMessage(LOG_INFO, "KXDaemon %s Released.", m_name.c_str());
    if (m_connection.transport.connected) {
        m_connection.disconnect();
    }
}

bool KXDaemon::start() {
    m_control.startThread(&KXDaemon::threadEntry, this,
                          "KXDaemon thread was slow to start, may not be running", m_name.c_str());
    return true;
}

// Only sets a flag, so the stopping thread need not wait for a read in progress.
void KXDaemon::shutdownConnection() { m_connection.transport.shutdown = true; }

void* KXDaemon::threadEntry(void* object) {
    static_cast<KXDaemon*>(object)->threadMain();
    return nullptr;
}

void KXDaemon::threadMain() {
    m_control.run([this] { return process(); }, m_name.c_str(), nullptr, nullptr);
}

void KXDaemon::connect() {
    if (m_connection.transport.connected) {
        return;
    }
    if (m_connection.connect()) {
        g_connectFailures = 0;
        return;
    }
    // Counts 0, 1 and 2 are logged; a fourth failure finds 3 and stays silent until some connect
    // succeeds.
    if (g_connectFailures < 3) {
        logMessage(LOG_INFO, "Connection error in %s: %s", m_name.c_str(),
                   m_connection.getError().c_str());
    }
    ++g_connectFailures;
}

bool KXDaemon::checkReply() {
    // Tested before the time-out, so a request with both set logs only its error text.
    if (m_connection.error) {
        logMessage(LOG_ERR, "%s : %s", m_name.c_str(), m_connection.getError().c_str());
        return false;
    }
    if (m_connection.transport.timedOut) {
        logMessage(LOG_ERR, "%s : timedout (this should not be possible)", m_name.c_str());
        return false;
    }
    return true;
}
