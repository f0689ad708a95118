#include "KXFuse/KXClient.h"

#include <json/json.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "KXFuse/FuseAutoDeleteDaemon.h"
#include "KXFuse/KXEventProcessor.h"
#include "KXFuse/KXFile.h"
#include "KXFuse/KXFileActionDaemon.h"
#include "KXFuse/KXObserver.h"
#include "common/KXFSException.h"
#include "common/log.h"
#include "connections/DBCon.h"
#include "connections/HttpCon.h"
#include "platform/kx_errno.h"

namespace {

const char kActionPrefix[] = "/api/fuseFileSystemAction?action=";

// The common frame of a request: a connection of its own to the agent's pipe with the request's
// time-out; the request opens it and the object's destruction closes it.
void prepareConnection(FuseHttpCon& con, const std::string& pipePath, uint32_t timeoutMicros,
                       bool verbose) {
    con.verbose = verbose;
    con.transport.setName(pipePath);
    con.transport.timeout = timeoutMicros;
}

// The order in which a request's outcome is looked at: error flag, then the deadline, then the
// reply.
bool requestFailed(const HttpCon& con) { return con.error; }
bool requestTimedOut(const HttpCon& con) { return con.transport.timedOut; }

// The url of an action on one node: its space id, its file id (a folder is always sent as 0) and
// its encoded path within the space.
std::string actionUrl(const char* action, const KXFile* node, const std::string& path) {
    char ids[64];
    snprintf(ids, sizeof(ids), "&spaceId=%u&fileId=%u&filePath=", node->spaceId(),
             node->isFolder() ? 0u : node->fileId());
    return std::string(kActionPrefix) + action + ids + urlEncode(path.c_str());
}

}  // namespace

std::string urlEncode(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        unsigned char c = *p;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        switch (c) {
            case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '/':
            case '_': case '~':
                plain = true;
                break;
            default:
                break;
        }
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

KXClient::KXClient(const std::string& agentPipePath, const std::string& agentDbPath,
                   KXEventProcessor* fileSystem, uint32_t autoDeleteMinutes, bool verbose,
                   const KXClientTimings& timings)
    : m_verbose(verbose),
      m_autoDeleteMinutes(autoDeleteMinutes),
      m_fileSystem(fileSystem),
      m_agentPipePath(agentPipePath),
      m_agentDbPath(agentDbPath),
      m_timings(timings) {
    m_observer = new KXObserver("KXObserver", agentPipePath, verbose);
    m_observer->control().setPeriod(timings.observerPeriodMs);
    m_observer->setClient(this);
    m_observer->setVerbose(verbose);
    m_observer->setFirstRun(true);

    m_clickService = new KXFileActionDaemon(fileSystem, verbose);
    m_clickService->control().setPeriod(timings.clickPausePeriodMs);
    m_clickService->start();

    m_observer->start();
}

KXClient::~KXClient() {
    // The observer may be blocked reading the stream without deadline: the transport's shutdown
    // flag ends that read within a slice.
    m_observer->control().requestStop();
    m_observer->shutdownConnection();
    m_observer->wake();
    m_observer->control().waitStopped();
    delete m_observer;
    m_observer = nullptr;

    if (m_autoDelete != nullptr) {
        m_autoDelete->control().requestStop();
        m_autoDelete->wake();
        m_autoDelete->control().waitStopped();
        delete m_autoDelete;
        m_autoDelete = nullptr;
    }

    m_clickService->stop();
    delete m_clickService;
    m_clickService = nullptr;
}

bool KXClient::initFuseDatabase(const std::string& folder) {
    m_fuseDbPath = folder;
    if (folder.empty() || folder.back() != '/') {
        m_fuseDbPath += '/';
    }
    m_fuseDbPath += "fuse.sqlite";

    // No other thread uses fuse.sqlite before this returns, so the client's mutex is not needed
    // for the initialisation. Its connection, open and having read, is the one kept.
    auto db = std::make_unique<FuseDBCon>(m_fuseDbPath, m_verbose);
    if (!db->initFuseDatabase()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fuseDb = std::move(db);
    }
    if (m_autoDelete == nullptr) {
        m_autoDelete = new FuseAutoDeleteDaemon(this);
        m_autoDelete->control().setPeriod(m_timings.autoDeletePeriodMs);
        m_autoDelete->start();
    }
    return true;
}

FuseDBCon& KXClient::fuseDatabase() {
    if (!m_fuseDb) {
        m_fuseDb = std::make_unique<FuseDBCon>(m_fuseDbPath, m_verbose);
    }
    m_fuseDb->renew();
    return *m_fuseDb;
}

bool KXClient::request(const char* operation, const std::string& url, uint32_t timeoutMicros,
                       const Json::Value* postBody, Json::Value* reply) {
    FuseHttpCon con;
    prepareConnection(con, m_agentPipePath, timeoutMicros, m_verbose);
    Json::Value body = postBody != nullptr ? con.sendJson(url, *postBody, true, m_verbose)
                                           : con.sendRequest(url, true, "GET", m_verbose);
    if (requestFailed(con)) {
        logMessage(LOG_WARN, "%s : %s", operation, con.getError().c_str());
        return false;
    }
    if (requestTimedOut(con)) {
        logMessage(LOG_WARN, "%s: timedout", operation);
        return false;
    }
    if (reply != nullptr) {
        *reply = std::move(body);
    }
    return true;
}

void KXClient::updateSettings() {
    Json::Value reply;
    if (!request("KXClient::updateSettings", std::string(kActionPrefix) + "getSettings",
                 m_timings.requestTimeoutMicros, nullptr, &reply)) {
        return;
    }
    // Each value is applied as soon as it is read: a value of the wrong type stops the rest, and
    // what came before it stays.
    try {
        if (reply.isMember("loggingLevel")) {
            logSetLevel(static_cast<int>(reply["loggingLevel"].asUInt()));
        }
        if (reply.isMember("autoDelete")) {
            m_autoDeleteMinutes = reply["autoDelete"].asUInt();
        }
        if (reply.isMember("downloadTimeout")) {
            m_fileSystem->setDownloadTimeout(reply["downloadTimeout"].asUInt());
        }
    } catch (const std::exception& e) {
        logMessage(LOG_WARN, "KXClient::updateSettings : %s", e.what());
    }
}

void KXClient::fuseStarted() {
    request("KXClient::fuseStarted", std::string(kActionPrefix) + "fuseStarted",
            m_timings.requestTimeoutMicros, nullptr, nullptr);
}

bool KXClient::download(KXFile* node, const std::string& path) {
    // The reply's body is not looked at: a reply without error is an accepted request.
    if (!request("KXClient::download", actionUrl("download", node, path),
                 m_timings.actionTimeoutMicros, nullptr, nullptr)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    FuseDBCon& db = fuseDatabase();
    db.updateAutoDeleteFile(node->fileId(), true);
    node->setDownloadRequested(true);
    return true;
}

bool KXClient::remove(KXFile* node, const std::string& path) {
    return sendActionRequest(actionUrl("remove", node, path), 5);
}

bool KXClient::rename(KXFile* node, const std::string& oldPath, KXFile* destinationFolder,
                      const std::string& newPath) {
    char newSpace[48];
    snprintf(newSpace, sizeof(newSpace), "&newSpaceId=%u&newfilePath=",
             destinationFolder->spaceId());
    return sendActionRequest(
        actionUrl("rename", node, oldPath) + newSpace + urlEncode(newPath.c_str()), 5);
}

bool KXClient::sendActionRequest(const std::string& url, int attempts) {
    bool result = false;
    int lastErrno = 0;
    {
        FuseHttpCon con;
        prepareConnection(con, m_agentPipePath, m_timings.actionTimeoutMicros, m_verbose);
        logMessage(LOG_DEBUG, "KXClient::sendActionRequest: %s", url.c_str());
        while (attempts > 0) {
            --attempts;
            Json::Value reply = con.sendRequest(url, true, "GET", m_verbose);
            if (requestFailed(con) && con.emptyBody && con.statusCode == 200) {
                // An action reply without a body reports no error: the action was done.
                result = true;
                lastErrno = 0;
                break;
            }
            if (requestFailed(con)) {
                logMessage(LOG_WARN, "KXClient Action failed(%s) : %s", con.getError().c_str(),
                           url.c_str());
                lastErrno = KX_ENODEV;
                std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.actionRetryPauseMs));
                continue;
            }
            if (requestTimedOut(con)) {
                logMessage(LOG_WARN, "KXClient Action timed out : %s", url.c_str());
                lastErrno = KX_EAGAIN;
                continue;
            }
            // A reply has come: it decides, whatever it says. A member of the wrong type lets the
            // JSON library's error out to the caller's catch-all.
            lastErrno = 0;
            if (reply.isMember("errno")) {
                if (reply.get("internalError", false).asBool()) {
                    std::string message = reply.get("error_message", "").asString();
                    logMessage(LOG_ERR,
                               "KXClient sendActionRequest returned internal erro \"%s\" for "
                               "request: %s",
                               message.c_str(), url.c_str());
                    lastErrno = KX_EINTERNAL;
                } else {
                    lastErrno = static_cast<int>(reply["errno"].asUInt());
                }
                // A refusal is never a success: errno 0 would answer the program 0 for a
                // removal or rename that did not happen.
                if (lastErrno == 0) {
                    lastErrno = KX_EINTERNAL;
                }
            } else {
                result = true;
            }
            break;
        }
        if (attempts == 0 && !result) {
            logMessage(LOG_WARN, "KXClient Action aborted :  %s", url.c_str());
        }
    }
    // Set after the connection is gone: closing it may touch errno.
    errno = lastErrno;
    return result;
}

bool KXClient::hasOnlyLocalFiles(KXFile* folder, const std::string& path) {
    FuseDBCon db(m_agentDbPath, m_verbose);
    bool onlyLocal = db.hasOnlyLocalFiles(folder->spaceId(), path);
    if (db.isError()) {
        throw KXFSException("KXClient", 848, db.getError().c_str(), KX_EAGAIN);
    }
    return onlyLocal;
}

Json::Value KXClient::getFolderEntries(KXFile* folder, const std::string& path) {
    FuseDBCon db(m_agentDbPath, m_verbose);
    Json::Value entries = db.getFolderEntries(folder->spaceId(), path);
    if (db.isError()) {
        throw KXFSException("KXClient", 714, db.getError().c_str(), KX_EAGAIN);
    }
    return entries;
}

void KXClient::openHandle(KXFile* node) {
    if (node->fileId() == 0) {
        logMessage(LOG_DEBUG, "Ignoring KXClient::openHandle: %s", node->name().c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    FuseDBCon& db = fuseDatabase();
    db.openAutoDeleteFile(node->fileId(), node->hasLocalCopy());
}

void KXClient::closeHandle(KXFile* node) {
    if (node->fileId() == 0) {
        logMessage(LOG_DEBUG, "Ignoring KXClient::closeHandle: %s", node->name().c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    FuseDBCon& db = fuseDatabase();
    if (node->isCached()) {
        db.closeAutoDeleteFile(node->fileId());
    } else {
        db.closeAndDeleteAutoDeleteFile(node->fileId());
    }
}

void KXClient::markDownloaded(KXFile* node) {
    if (node->fileId() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    FuseDBCon& db = fuseDatabase();
    db.updateAutoDeleteFile(node->fileId(), true);
    node->setHasLocalCopy(true);
}

void KXClient::deleteAutoDelete(KXFile* node) {
    if (node->fileId() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    FuseDBCon& db = fuseDatabase();
    db.deleteAutoDeleteFile(node->fileId());
}

bool KXClient::removeLocallyFile(uint32_t fileId) {
    // A row says idle also when fuse.sqlite missed the open (its failures are dropped); the copy
    // of a file a program holds open stays, and so does its row, for a pass after the close.
    if (m_fileSystem->isFileOpen(fileId)) {
        return false;
    }
    // The node itself is never touched here: an event may take it out of the tree at any moment,
    // so the flag is read, and later cleared, inside the file system under its mutex.
    if (!m_fileSystem->checkCachedFile(fileId, false)) {
        return true;
    }

    Json::Value body(Json::objectValue);
    body["id"] = fileId;
    body["recursive"] = false;
    if (!request("KXClient::removeLocallyFile", "/api/removeLocallyFile",
                 m_timings.requestTimeoutMicros, &body, nullptr)) {
        return false;
    }
    m_fileSystem->checkCachedFile(fileId, true);
    return true;
}

void KXClient::removeExpiredFiles() {
    uint32_t minutes = m_autoDeleteMinutes;
    if (minutes == 0) {
        return;
    }
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ids = fuseDatabase().getExpiredCAutoDeleteFiles(minutes * 60u);
    }
    for (int32_t id : ids) {
        uint32_t fileId = static_cast<uint32_t>(id);
        if (removeLocallyFile(fileId)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            fuseDatabase().deleteAutoDeleteFile(fileId);
        }
    }
}
