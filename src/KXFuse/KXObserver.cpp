#include "KXFuse/KXObserver.h"

#include <json/value.h>

#include "KXFuse/KXClient.h"
#include "KXFuse/KXEventProcessor.h"

KXObserver::~KXObserver() = default;

bool KXObserver::process() {
    if (!m_control.stopRequested()) {
        connect();
        if (m_connection.transport.connected) {
            if (m_firstRun) {
                // Each uses a connection of its own and logs its own failures.
                m_client->updateSettings();
                m_client->fuseStarted();
                m_firstRun = false;
            }
            m_connection.sendRequest("/sse?events=FuseFileSystem", false, "GET", false);
            if (checkReply()) {
                while (!m_control.stopRequested()) {
                    Json::Value event = m_connection.readBody(m_verbose);
                    if (!checkReply()) {
                        break;
                    }
                    m_client->fileSystem()->processKXEvent(event);
                }
            }
        }
    }
    if (m_connection.transport.connected) {
        m_connection.disconnect();
    }
    m_client->fileSystem()->checkAgentAlive();
    return true;
}
