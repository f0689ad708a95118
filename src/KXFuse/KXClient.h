// KXClient: the file system's one contact with the sync agent.
//
// It owns the three background threads (the event observer, the click service, the auto-delete
// thread) and starts them; it sends the agent's actions as HTTP-shaped requests over the agent's
// pipe, each on a connection of its own (settings, the start report, download, remove, rename,
// removal of a local copy); it queries the agent database (folder listings, agent files below a
// folder); and it keeps the auto-delete bookkeeping in fuse.sqlite, including the pass that the
// auto-delete thread runs once a minute. The one KXFileSystem owns the client and calls it from
// its operations; the client reaches the file system back only through KXEventProcessor.
//
// Lock order: file-system mutex, then the client's mutex, then the log mutex. The client's mutex
// guards fuse.sqlite only; it is never held while a request to the agent is in flight nor while
// the client calls the file system, so the auto-delete pass takes it once for its query and once
// per deleted row and asks the agent in between.
//
// Node flags: the client sets a node's local-copy flag (markDownloaded) and download-requested flag
// (download) only when called by the file system, which holds its mutex; the auto-delete pass
// reads the cached flag and clears the cached and local-copy flags only through
// KXEventProcessor::checkCachedFile, which does both under the file-system mutex.
//
// remove and rename report a failure through the calling thread's errno (the C runtime's
// numbering, KX_ names), which the caller reads right after a false result.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class FuseAutoDeleteDaemon;
class FuseDBCon;
class KXEventProcessor;
class KXFile;
class KXFileActionDaemon;
class KXObserver;

// Periods and deadlines of the client and its threads. The defaults are the shipped values; only
// tests construct a client with other ones, so that they need no long sleeps.
struct KXClientTimings {
    uint32_t observerPeriodMs = 10000;      // between two connections to the event stream
    uint32_t autoDeletePeriodMs = 60000;    // between two auto-delete passes
    uint32_t clickPausePeriodMs = 120000;   // pause of the click service after a failed accept
    uint32_t requestTimeoutMicros = 1000000000u;  // settings, start report, local-copy removal
    uint32_t actionTimeoutMicros = 4035883008u;   // download, remove, rename (about 67 minutes)
    uint32_t actionRetryPauseMs = 1000;     // after a failed remove or rename request
};

class KXClient {
public:
    // Starts the click service (its failure only leaves it off) and then the observer. Every field
    // is set before the first thread starts. agentPipePath is the full "\\.\pipe\..." path.
    KXClient(const std::string& agentPipePath, const std::string& agentDbPath,
             KXEventProcessor* fileSystem, uint32_t autoDeleteMinutes, bool verbose,
             const KXClientTimings& timings = KXClientTimings());
    // Stops the observer, then the auto-delete thread, then the click service, waiting for each;
    // a request one of them has in flight runs to its end or its time-out first.
    ~KXClient();

    KXClient(const KXClient&) = delete;
    KXClient& operator=(const KXClient&) = delete;

    // Sets the fuse.sqlite path (folder + '/' unless the folder ends in '/' + "fuse.sqlite"),
    // checks or creates its schema and, on success only, starts the auto-delete thread.
    bool initFuseDatabase(const std::string& folder);

    // The observer's first connection: asks the agent for its settings and applies each value in
    // the order loggingLevel, autoDelete, downloadTimeout. Never throws.
    void updateSettings();
    // The observer's first connection, after updateSettings: reports the start. Never throws.
    void fuseStarted();

    // Asks the agent to download the node's file; on an accepted request stamps its auto-delete
    // row, sets its download-requested flag and answers true. Called under the file-system mutex.
    bool download(KXFile* node, const std::string& path);
    // Removal and rename through the agent, up to 5 attempts. False leaves the reason in errno:
    // ENODEV (no answer), EAGAIN (time-out), 888 (the agent's internal error, and an errno of 0)
    // or the agent's errno.
    // A malformed reply lets the JSON library's error out.
    bool remove(KXFile* node, const std::string& path);
    bool rename(KXFile* node, const std::string& oldPath, KXFile* destinationFolder,
                const std::string& newPath);

    // Agent-database queries; a failure throws KXFSException with EAGAIN.
    bool hasOnlyLocalFiles(KXFile* folder, const std::string& path);
    Json::Value getFolderEntries(KXFile* folder, const std::string& path);

    // Auto-delete bookkeeping for the file system, called under its mutex.
    void openHandle(KXFile* node);
    void closeHandle(KXFile* node);
    void markDownloaded(KXFile* node);
    void deleteAutoDelete(KXFile* node);
    // Minutes a file must be idle before its local copy is removed; 0 turns the pass off.
    void setAutoDelete(uint32_t minutes) { m_autoDeleteMinutes = minutes; }
    uint32_t autoDeleteMinutes() const { return m_autoDeleteMinutes; }

    // The auto-delete pass, on the auto-delete thread. Never throws.
    void removeExpiredFiles();
    // Asks the agent to remove the local copy of one cached file. True when nothing is left to
    // remove (also when the tree does not know the file or it is not cached).
    bool removeLocallyFile(uint32_t fileId);
    // GET url up to attempts times, with remove's errno rules; the common part of remove and rename.
    bool sendActionRequest(const std::string& url, int attempts);

    KXEventProcessor* fileSystem() const { return m_fileSystem; }
    bool verbose() const { return m_verbose; }
    const std::string& fuseDatabasePath() const { return m_fuseDbPath; }
    // The thread objects, for observing them in tests. The auto-delete thread is null until
    // initFuseDatabase succeeded; the click service exists also when its pipe could not be made.
    KXObserver* observer() const { return m_observer; }
    FuseAutoDeleteDaemon* autoDeleteDaemon() const { return m_autoDelete; }
    KXFileActionDaemon* clickService() const { return m_clickService; }

private:
    // The connection for one call's fuse.sqlite operations, with m_mutex held, renewed so that the
    // call acts as on a connection made for it; made on first use when no initialisation made it.
    FuseDBCon& fuseDatabase();
    // One request on a connection of its own: GET url, or POST postBody as JSON when given. False
    // after a failure or a time-out, logged as WARN "<operation> : <error>" or
    // "<operation>: timedout"; otherwise true with the parsed body in *reply (when asked for).
    bool request(const char* operation, const std::string& url, uint32_t timeoutMicros,
                 const Json::Value* postBody, Json::Value* reply);

    std::mutex m_mutex;  // fuse.sqlite only
    bool m_verbose;
    std::atomic<uint32_t> m_autoDeleteMinutes;
    KXObserver* m_observer = nullptr;
    FuseAutoDeleteDaemon* m_autoDelete = nullptr;
    KXFileActionDaemon* m_clickService = nullptr;
    KXEventProcessor* m_fileSystem;
    std::string m_agentPipePath;
    std::string m_agentDbPath;
    std::string m_fuseDbPath;
    KXClientTimings m_timings;
    // The one connection to fuse.sqlite, with its prepared statements, from its initialisation to
    // the client's end; used only under m_mutex. Being held open, it also keeps the write-ahead
    // log from being folded back and flushed after every operation.
    std::unique_ptr<FuseDBCon> m_fuseDb;
};

// Percent-encodes the bytes of text up to its NUL for a url's query value: ASCII letters and
// digits and ! ' ( ) * - . / _ ~ stay, every other byte becomes '%' and two upper-case hex digits.
std::string urlEncode(const char* text);
