#include "KXFuse/KXObserver.h"

#include <json/value.h>

#include "KXFuse/KXClient.h"
#include "KXFuse/KXEventProcessor.h"
#include "common/KXFSException.h"

KXObserver::~KXObserver() = default;

bool KXObserver::process() {
    try {
        readStream();
    } catch (...) {
        // The file system's operations report their own failures; this keeps one that did not
        // from skipping the disconnect below, which would leave a stream half read for the next
        // step to send its request on.
        reportException("KXObserver::process");
    }
    if (m_connection.transport.connected) {
        m_connection.disconnect();
    }
    m_client->fileSystem()->checkAgentAlive();
    return true;
}

void KXObserver::readStream() {
    if (m_control.stopRequested()) {
        return;
    }
    connect();
    if (!m_connection.transport.connected) {
        return;
    }
    if (m_firstRun) {
        // Each uses a connection of its own and logs its own failures.
        m_client->updateSettings();
        m_client->fuseStarted();
        m_firstRun = false;
    }
    m_connection.sendRequest("/sse?events=FuseFileSystem", false, "GET", false);
    if (!checkReply()) {
        return;
    }
    m_client->fileSystem()->eventStreamConnected();
    while (!m_control.stopRequested()) {
        Json::Value event = m_connection.readBody(m_verbose);
        if (!checkReply()) {
            return;
        }
        m_client->fileSystem()->processKXEvent(event);
    }
}
