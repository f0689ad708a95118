// KXFileSystem: the engine's one object. It owns the tree's root folder and the agent client,
// serialises every lookup and every change of the tree on one mutex, and turns tree paths
// ('/'-separated UTF-8, '/' for the root) into nodes, loading a folder from its local copy and the
// agent database the first time a lookup needs its children. The operation layer calls it for
// every file-system request; the client's threads reach it through KXEventProcessor.
//
// Lock rule: every public operation takes the file-system mutex on entry and holds it until it
// returns, also across agent requests and agent-database queries; the exceptions are
// releaseDirHandle, checkAgentAlive, getFileById, setDownloadTimeout and the destructor (no lock),
// and download by inode, which releases it before waiting for the local copy. The mutex is not
// recursive: no public operation calls another, and the private steps run under their caller's
// lock. Lock order: this mutex first, then the tree mutex, folder mutexes, the inode counter, the
// client's mutex and the log mutex.
//
// Failure pattern of the public operations: a failure is logged through reportException with the
// operation's context text (cut at 255 bytes), its errno (KX_ numbering) is left in the calling
// thread's errno, and the operation answers false (or null). The private steps throw
// KXFSException with source file "KXFileSystem".
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "KXFuse/KXClient.h"
#include "KXFuse/KXEventProcessor.h"
#include "KXFuse/KXFile.h"
#include "common/KXFSException.h"

// One change to report to the operating system after an event has been applied: the node's tree
// path when it was queued and the change code (0 added, 1 removed, 2 modified, 3 local copy).
struct ChangeNotification {
    std::string path;
    int code = 0;
};

// The downloads the agent accepted whose copy has not been seen complete, by agent file id: true
// while the request is taken to stand, false once a wait for it ran out or the event stream was
// opened again, when the agent may have lost it (a cancelled copy, a restart). A request that no
// longer stands is sent again by the next download (a node marked requested without an entry
// here counts as standing); while an entry exists, a copy that may still be being written is not
// taken early, also by a node made again for the id (a row hidden and shown during the copy).
// Under the file-system mutex.
using PendingDownloads = std::unordered_map<uint32_t, bool>;

class KXFileSystem : public KXEventProcessor {
public:
    // Holds the mutex from its first step to its last, so events and clicks the client's threads
    // deliver meanwhile wait for the complete object. Throws 888 "Failed to initialize FUSE
    // database" when fuse.sqlite cannot be opened, after stopping the client's threads. timings
    // are the client's (tests shorten them).
    KXFileSystem(const std::string& agentPipePath, const std::string& agentDbPath,
                 const std::string& fuseDbFolder, int autoDeleteMinutes,
                 const KXClientTimings& timings = KXClientTimings());
    // Deletes the client (its threads stop), then the tree. No lock: the host's workers are done.
    ~KXFileSystem() override;

    KXFileSystem(const KXFileSystem&) = delete;
    KXFileSystem& operator=(const KXFileSystem&) = delete;

    // --- Lookups ---------------------------------------------------------------------------
    // The node a path names, loading folders on the way; the flags only when asked for.
    bool getFile(const char* path, uint32_t& inode, bool* isLocal = nullptr,
                 bool* isFolder = nullptr);
    bool getStats(uint32_t inode, KXStat& st);
    // The local path of a tree path; only its space must exist.
    bool realPath(const char* path, std::string& out);
    bool realPath(uint32_t inode, std::string& out, bool* isLocal = nullptr);
    // Whether any process may read the file: it was clicked or the agent keeps it as a cache.
    // False for an unknown inode; never fails.
    bool isReadAllowed(uint32_t inode);

    // --- Namespace ---------------------------------------------------------------------------
    // With `descriptor`, the local file that the create makes (or a local file of that name that
    // it takes in) stays open with the access bits of `openFlags`, and the descriptor is handed
    // over: the creator writes through the open that made the copy, so a copy made without write
    // bits still takes the creator's data. A name the tree holds already opens nothing (-1).
    bool createFile(const char* path, bool exclusive, int mode, uint32_t& inode,
                    int openFlags = 0, int* descriptor = nullptr);
    bool createDir(const char* path, int mode);
    bool removeFile(const char* path);
    bool removeDir(const char* path);
    bool rename(const char* fromPath, const char* toPath);

    // --- Directory handles -------------------------------------------------------------------
    // A handle on the folder the path names, loading it first; null on failure (ENOTDIR for a
    // file).
    DirHandle* openDir(const char* path);
    // The entry at offset, which advances. At the end: false with offset 0; on failure: false
    // with offset -1 and errno set.
    bool readDir(DirHandle* handle, int32_t& offset, DirEntry& entry);
    // Frees the handle (null is fine). No lock: a handle belongs to one open of the folder.
    void releaseDirHandle(DirHandle* handle);

    // --- Downloads ---------------------------------------------------------------------------
    // Requests the file when it has no local copy and none is pending, then waits for the copy
    // without the mutex. False with errno (ETIMEDOUT, ENOENT, ...).
    bool download(uint32_t inode);

    // --- Open-file bookkeeping ---------------------------------------------------------------
    void openHandle(uint32_t inode);
    void closeHandle(uint32_t inode);
    void pingFile(uint32_t inode);
    bool setStats(uint32_t inode, const KXStat& st);
    // The local copy's stat into the node: a listing reads the tree, so a change made through
    // the drive (a truncation, a chmod, the close after a write) shows there only once the node
    // has it.
    bool takeLocalStats(uint32_t inode);
    // After a write that ended at `end`: a node that was shorter takes that size, so that a
    // listing while the file is still open shows what was written (the close takes the stat).
    void writtenUpTo(uint32_t inode, int64_t end);

    // --- KXEventProcessor --------------------------------------------------------------------
    void processClickEvent(ClickMessage& message) override;
    void processKXEvent(Json::Value& event) override;
    void checkAgentAlive() override;
    KXFile* getFileById(uint32_t fileId) override;
    void setDownloadTimeout(uint32_t seconds) override { m_downloadTimeout = seconds; }
    bool checkCachedFile(uint32_t fileId, bool clearFlags) override;
    bool isFileOpen(uint32_t fileId) override;
    void eventStreamConnected() override;

    uint32_t downloadTimeout() const { return m_downloadTimeout; }

    // For tests and benchmarks that look at the tree: the caller holds mutex() while it reads.
    std::mutex& mutex() { return m_mutex; }
    KXRootFolder* root() const { return m_root; }
    KXClient* client() const { return m_client; }

private:
    // --- Path lookup (under the caller's lock; throw) ----------------------------------------
    // With `missing`, a path that names nothing gives null and its failure there instead of a
    // throw: most creates look their new name up first.
    KXFile* resolvePath(const std::string& path, std::optional<KXFSException>* missing = nullptr);
    KXFile* loadPath(KXFolder* folder, const std::string& path, const std::string& rest,
                     std::optional<KXFSException>* missing);

    // --- Folder loading (under the caller's lock; throw) --------------------------------------
    // Loads the folder once; path is its tree path, or null to take it from the tree.
    void loadFolder(KXFolder* folder, const std::string* path);
    // The scan of the folder's local copy.
    void load(KXFolder* folder, const std::string& path);
    // One entry found on disk.
    void addFile(KXFolder* folder, const std::string& entryPath, const std::string& name);
    // The merge of the agent database's listing of the folder.
    void processKXLoadReply(KXFolder* folder, const Json::Value& listing);

    // --- Namespace steps (under the caller's lock; throw, except rename by inodes) ------------
    // The folder of a file node whose local copy is gone from disk, else null.
    KXFolder* takeBackStaleName(KXFile* node);
    void removeFileNode(KXFile* node, KXFolder* parent);
    void removeFolderNode(KXFile* folder, KXFolder* parent);
    void removeLocalDir(const std::string& realPath);
    // The move itself; never throws: false with errno set.
    bool rename(uint32_t parentInode, const std::string& name, uint32_t destinationInode,
                const std::string& destinationName);

    // --- Directory handles (under the caller's lock; throws) -----------------------------------
    DirHandle* newDirHandle(KXFolder* folder, const std::string& path);

    // --- Downloads (throw) --------------------------------------------------------------------
    // The request for one node, under the caller's lock.
    void download(KXFile* node);
    // The wait for the local copy; takes the mutex only for its look-ups.
    void waitForDownload(uint32_t inode);
    // After a wait that ran out: the file's request no longer stands. Takes the mutex.
    void lapseDownload(uint32_t inode);

    // --- Events (under the mutex) ---------------------------------------------------------------
    void queueNotification(std::vector<ChangeNotification>& queue, KXFile* node, int code);

    std::mutex m_mutex;
    // Open handles by inode, under the mutex: what auto-delete may rely on when fuse.sqlite
    // missed an open or a close.
    std::unordered_map<uint32_t, uint32_t> m_openHandles;
    PendingDownloads m_downloads;
    // Whether the event stream has been opened before, under the mutex: only a later opening
    // follows a break in which the agent may have lost a request.
    bool m_streamOpened = false;
    KXRootFolder* m_root = nullptr;
    KXClient* m_client = nullptr;
    std::atomic<uint32_t> m_downloadTimeout{4};
};

// Path helpers: plain functions on texts, no lock, no failure.

// Components after one leading '/', empty ones between two '/' in a row included, a trailing
// empty one not: '/a//b/' gives 'a', '', 'b'; '' and '/' give none.
std::vector<std::string> splitPath(const std::string& path);
// The last component, or empty for none.
std::string lastPathComponent(const std::vector<std::string>& components);
// Joins with exactly one '/' at the seam: '' + 'x' and '' + '/x' give '/x'; '/a/' + '/x' gives
// '/a/x'. Slashes inside the part stay.
void appendPathComponent(std::string& base, const std::string& part);
// The path within its space: '/space/a/b' gives '/a/b', '/space' and '/space/' give "/". The result
// points into the given text (or is the constant "/").
const char* stripSpaceName(const char* path);
