// One storage of a CallbackFileSystem: the libfuse3 low-level session, the kit's node table, the
// open records, the worker loop and the notice thread. Only CallbackFileSystem.cpp uses it.
// Its definitions, one file per part: kit_lowlevel.cpp (the session's op table),
// kit_lifecycle.cpp, kit_loop.cpp (workers and supervisor), kit_notices.cpp, kit_nodes.cpp (node
// table and open records), kit_events.cpp (event calls) and kit_requests.cpp (FUSE requests).
//
// Threads: the host's thread creates, mounts, attaches and tears down; the worker loop (one
// worker at a time reads requests from /dev/fuse and serves them; a standby takes over reading
// when a request runs long, and more read beside it while parallel callers keep requests queued,
// see kit_loop.cpp) raises the request events; the notice thread
// drops the kernel's cached entries; the supervisor is the loop's last thread: it joins the
// workers and raises OnStorageUnmounted.
//
// Locks, in the order they may be taken: namespace_ (shared for every request that names an
// entry by its path, from the path to the end of its events; exclusive for create, mkdir,
// unlink, rmdir and rename, so that no request meets a path the host has already changed and
// the table not yet), then a record's guard (shared for every request on the record; exclusive
// for its close and for the close and reopen around a rename), then tableMutex_ (node table
// and record registry; never held while a handler runs), then noticeMutex_; leftoverMutex_ and the
// journal's own are taken last and never held while a handler runs. stateMutex_ covers the
// lifecycle fields only and is never held while a handler runs either; workersMutex_ and
// readersMutex_ belong to the loop alone.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/CallbackFileSystem.h"
#include "kit/kit_aside.h"
#include "kit/kit_system.h"

namespace kit {

// What OnGetFileInfo and OnEnumerateDirectory report of one entry.
struct EntryInfo {
    bool exists = false;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t changeTime = 0;
    int64_t endOfFile = 0;
    int64_t allocationSize = 0;
    uint64_t fileId = 0;
    uint32_t attributes = 0;
};

struct ListedEntry {
    std::string name;  // UTF-8
    EntryInfo info;
};

// The process an open record serves. Around a rename the kit closes and reopens the record on
// the renaming process's thread, and the reopen is still that open: GetCallerProcessName answers
// for the process that made it. Its image path is kept from the first time an open event of the
// record asks for it, so that a reopen answers as the open did, also once that process has ended,
// run another program or left its pid to another one.
struct OpenCaller {
    pid_t pid = 0;
    bool asked = false;  // the image path was looked up
    bool named = false;  // and found
    std::u16string image;
};

// One FUSE open (or opendir) and its kit records: one open event and one close event.
struct OpenRecord {
    std::shared_mutex guard;
    CBFileInfo info;
    CBHandleInfo handle;
    CBDirectoryEnumerationInfo enumeration;
    fuse_ino_t node = 0;
    OpenCaller caller;  // its open events' caller; only they read or write it
    uint32_t desiredAccess = 0;
    uint32_t attributes = 0;
    bool directory = false;
    bool open = false;    // between its open event and its close event
    bool broken = false;  // its reopen after a rename failed: every request answers EIO
    bool listed = false;  // an enumeration ran since the last open: close it before the close
    bool everListed = false;
    // The listing a FUSE readdir serves by offset; refilled at offset 0.
    std::mutex listingMutex;
    std::vector<ListedEntry> snapshot;
    bool snapshotValid = false;
};

// The key of a name in its folder. Names are only ever looked up, entered and taken out, never
// walked in order, so they are hashed.
struct NameKeyHash {
    size_t operator()(const std::pair<fuse_ino_t, std::string>& key) const {
        const size_t h = std::hash<std::string>()(key.second);
        return h ^
               (std::hash<fuse_ino_t>()(key.first) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};

struct Node {
    fuse_ino_t parent = 0;
    std::string name;        // UTF-8, as the kernel names it
    uint64_t lookups = 0;    // the kernel's references
    uint32_t children = 0;   // nodes of the table whose parent this is
    uint32_t records = 0;    // open records on this node
    bool linked = true;      // still reachable by its name
    // Unlinked while open, or replaced while the kernel still knew it: its entry waits at the
    // host under a hidden name (the node's name) and is deleted once its last record is closed
    // and the kernel has forgotten it.
    bool doomed = false;
    uint32_t attributes = 0x80;  // as the host last reported them
    // Size and modification time at the last open: the page cache is kept while they stay
    // (stampValid: they may; not when the write time was too recent to tell a change).
    bool stampValid = false;
    int64_t stampSize = 0;
    uint64_t stampWrite = 0;
};

// Asks the process that owns the mount at the drive folder, through its control socket, to
// unmount it (kit_control.cpp); true once the owner has done so.
bool askOwnerToUnmount(const std::string& driveFolder);

// The pid of the process whose request the calling worker serves; false outside a request.
bool currentRequestPid(pid_t* pid);

// While it lives, the open events that this thread raises for a record serve the record's
// caller (GetCallerProcessName names it instead of the request's process).
class OpenCallerScope {
public:
    explicit OpenCallerScope(OpenCaller* caller);
    ~OpenCallerScope();
    OpenCallerScope(const OpenCallerScope&) = delete;
    OpenCallerScope& operator=(const OpenCallerScope&) = delete;

private:
    OpenCaller* saved_;
};
// The record's caller whose open event this thread raises, or null.
OpenCaller* currentOpenCaller();

class Storage {
public:
    explicit Storage(CallbackFileSystem* owner);
    ~Storage();

    void mount();
    void attach(const char16_t* mountPoint, uint32_t flags);
    void detach(const char16_t* mountPoint);
    void unmount();
    void destroy(bool force);

    bool isMounted() const;
    int32_t countMountPoints() const;
    bool mountPoint(int32_t index, std::u16string* text, uint32_t* flags) const;
    bool notify(const char16_t* path, uint32_t action, bool wait);

    // Ends the worker loop as an unmount from outside does (the force of UnmountByMountPoint).
    void stopFromOutside();

    // The FUSE operations (called through the session's op table).
    void opInit(fuse_conn_info* conn);
    void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    // The kernel's forget; the entry of a node unlinked while known waits for it.
    void opForget(fuse_ino_t ino, uint64_t count);
    // Drops the references; true when the node's waiting entry is now to be deleted.
    bool dropLookups(fuse_ino_t ino, uint64_t count);
    void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                   fuse_file_info* fi);
    void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                  fuse_file_info* fi);
    void opRead(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi);
    void opWrite(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi);
    // sync: an fsync, which raises the flush event; the flush of a close(2) only reports a
    // broken record.
    void opFlush(fuse_req_t req, fuse_file_info* fi, bool sync);
    void opRelease(fuse_req_t req, fuse_file_info* fi);
    void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                   bool plus);
    void opReleasedir(fuse_req_t req, fuse_file_info* fi);
    void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
    void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                  const char* newName, unsigned int flags);
    void opStatfs(fuse_req_t req);

private:
    struct Notice {
        std::u16string path;
        uint32_t action;
        uint64_t seq;
    };

    // Event calls: 0, or the Windows code of the handler's failure.
    int getInfo(const std::u16string& path, EntryInfo* out);
    int existingInfo(const std::u16string& path, EntryInfo* out);
    int openEvent(const std::u16string& path, uint32_t access, uint32_t attributes,
                  CBFileInfo* info, CBHandleInfo* handle, bool create);
    void closeEvent(CBFileInfo* info, CBHandleInfo* handle);
    void closeRecordGuarded(OpenRecord* rec);
    // Closes the record and forgets it; true when it was the last one of a node unlinked while
    // open (whose entry the caller then deletes, holding namespace_ exclusively).
    bool endRecord(OpenRecord* rec);
    int enumerate(OpenRecord* rec, std::vector<ListedEntry>* out, size_t stopAfter);
    int queryEmpty(CBFileInfo* info, CBHandleInfo* handle, const std::u16string& path,
                   bool* empty);

    // Sequences; each returns 0 or a Linux errno.
    // keepWhileKnown: the entry also waits while the kernel knows the node (a replaced target,
    // which an open racing the replace may still reach).
    int removeEntry(fuse_ino_t parent, const std::string& name, bool directory,
                    bool keepWhileKnown);
    int askDelete(const std::u16string& path, bool directory, bool decided, CBFileInfo* info,
                  CBHandleInfo* handle);
    // askDelete, then the delete event when it agrees.
    int deleteAt(const std::u16string& path, bool directory, bool decided);
    std::string hiddenName(fuse_ino_t folder, const char* kind);
    void deleteDoomed(fuse_ino_t ino);
    void deleteDoomedLeft();
    int renameStep(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                   const std::string& newName);
    int checkFolderEmpty(const std::u16string& path);

    // Entries that processes which ended set aside at the host, removed on a thread of their
    // own once attached (kit_leftovers.cpp).
    void startLeftovers(std::vector<std::u16string> paths);
    void removeLeftovers();
    // True when the entry must wait: its folder is not there (yet) at the host.
    bool removeLeftover(const std::u16string& path);
    // A notice of the host: a folder that a waiting entry lies in may be there now.
    void leftoverNotice(const std::u16string& path);
    void stopLeftovers();

    // Node table (each takes tableMutex_).
    bool pathOf(fuse_ino_t ino, std::u16string* path);
    // The path of a node a request names, or false with the request answered: ENOENT for a node
    // the kit no longer knows, ESTALE for one whose entry is gone (deleted, or replaced by a
    // rename), so that the kernel looks the name up again and meets the entry that has it now.
    bool requestNodePath(fuse_req_t req, fuse_ino_t ino, std::u16string* path);
    bool childPath(fuse_ino_t parent, const char* name, std::u16string* path);
    bool requestPath(fuse_req_t req, fuse_ino_t parent, const char* name, std::u16string* path);
    fuse_ino_t linkNode(fuse_ino_t parent, const std::string& name, bool fresh);
    void unlinkName(fuse_ino_t parent, const std::string& name);
    void moveName(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                  const std::string& newName);
    fuse_ino_t findNode(fuse_ino_t parent, const std::string& name);
    void releaseNodeLocked(fuse_ino_t ino);
    std::shared_ptr<OpenRecord> addRecord(fuse_ino_t ino, uint32_t access, uint32_t attributes,
                                          bool directory);
    std::shared_ptr<OpenRecord> attributeRecord(fuse_ino_t ino);
    // Forgets the record; true when it was the last one of a node unlinked while open.
    bool dropRecord(OpenRecord* rec);
    // Answers a failed open with the code's errno and forgets the record; `opened` says whether
    // the open event had succeeded, so that it gets its close event first.
    void failOpen(fuse_req_t req, OpenRecord* rec, int code, bool opened);
    bool keepCache(fuse_ino_t ino, const EntryInfo& info, bool truncated);
    // The size and write time an open saw, with tableMutex_ held; valid: they may keep pages.
    void stampLocked(Node& node, const EntryInfo& info, bool valid);

    void replyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name,
                    const EntryInfo& info, bool fresh, fuse_file_info* createFi);
    void fillStat(const EntryInfo& info, fuse_ino_t ino, struct stat* st) const;
    void replyAttr(fuse_req_t req, fuse_ino_t ino, const std::u16string& path);
    void rememberAttributes(fuse_ino_t ino, uint32_t attributes);
    uint32_t knownAttributes(fuse_ino_t ino);

    // Worker loop and notices.
    // A worker's role in the hand-off (kit_loop.cpp), under workersMutex_.
    struct LoopWorker {
        // kExtra: reads beside the holder while its requests find others queued (kit_loop.cpp).
        enum Role { kIdle, kStandby, kHolder, kExtra };
        Role role = kIdle;
        std::condition_variable cv;  // a standby's or idle worker's wait
        std::thread thread;
    };
    void worker(LoopWorker* me);
    // A request read, the loop's stop, or the connection's end or an error of the device.
    enum Received { kRequest, kStopped, kEnded };
    Received receive(fuse_buf* buf);
    bool serve(fuse_buf* buf, bool* joinable);
    bool serveExtra(fuse_buf* buf);
    bool noteRequest(const fuse_buf* buf, int64_t start);
    bool othersWaiting(bool servedJoinable) const;
    bool parallelCallers() const;
    void standBy(std::unique_lock<std::mutex>& lock, LoopWorker* me);
    void callStandbyLocked();
    void leaveReadingLocked(LoopWorker* me);
    void wakeStandby();
    void endReading();
    bool loopEndingLocked() const;
    void supervise();
    LoopWorker* spawnWorkerLocked();
    void cancelReaders();
    void noticeLoop();
    void processNotice(const Notice& notice);
    void endLoop();
    void finish(bool loopStarted);
    void raiseUnmounted();
    void closeLeftRecords();
    void cutConnection();
    void openControl();
    void controlLoop();
    void closeControl();

    CallbackFileSystem* fs_;
    uid_t uid_;
    gid_t gid_;
    double cacheSeconds_ = 1.0;

    mutable std::mutex stateMutex_;
    fuse_session* se_ = nullptr;
    bool mountRan_ = false;    // OnStorageMounted raised
    bool unmountRan_ = false;  // OnStorageUnmounted raised
    bool attached_ = false;    // mounted at folder_ and not unmounted by us or from outside
    bool loopStarted_ = false;
    bool sessionUsed_ = false;
    std::u16string mountPointText_;
    uint32_t mountFlags_ = 0;
    std::string folder_;
    unsigned connection_ = 0;
    std::atomic<bool> detachedByUs_{false};
    std::atomic<bool> stopByUs_{false};
    std::atomic<bool> stopFromOutside_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> endedFromOutside_{false};
    std::atomic<bool> loopEnded_{false};
    std::atomic<bool> readaheadRaised_{false};

    std::thread supervisor_;
    std::mutex workersMutex_;
    // Every worker started since the attach; guarded by workersMutex_, as are the roles below.
    std::vector<std::unique_ptr<LoopWorker>> workers_;
    bool spawnClosed_ = false;
    bool readingEnded_ = false;      // a reader met the connection's end or an error of the device
    LoopWorker* holder_ = nullptr;   // reads the next request
    LoopWorker* standby_ = nullptr;  // takes over when the holder's request runs long
    std::vector<LoopWorker*> idleWorkers_;  // the latest idle last
    // When the holder began the request it serves (steady clock, ns), 0 while it reads; whoever
    // sets it from a time to 0 owns the reading: the holder at the request's end, or the standby
    // taking over.
    std::atomic<int64_t> busySince_{0};
    std::atomic<int64_t> lastStart_{0};  // the holder's latest request began then
    // The holder's request is one a second reader can serve beside it (see noteRequest).
    std::atomic<bool> busyJoinable_{false};
    // The latest request that changes the namespace began then (steady clock, ns).
    std::atomic<int64_t> lastNamespaceChange_{0};
    // The calling thread of the latest request a second reader could serve beside others, and
    // when the latest such request came from another caller than the one before it.
    std::atomic<uint32_t> lastCaller_{0};
    std::atomic<int64_t> lastCallerChange_{0};
    // The standby waits without a time-out: the holder's next request wakes it.
    std::atomic<bool> standbyAsleep_{false};
    std::mutex readersMutex_;
    std::condition_variable readersCv_;
    int readers_ = 0;  // workers still in their read loop; guarded by readersMutex_

    std::shared_mutex namespace_;
    std::mutex tableMutex_;
    std::unordered_map<fuse_ino_t, Node> nodes_;
    std::unordered_map<std::pair<fuse_ino_t, std::string>, fuse_ino_t, NameKeyHash> names_;
    fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;
    std::unordered_map<OpenRecord*, std::shared_ptr<OpenRecord>> records_;
    uint64_t asideCounter_ = 0;

    // The entries this storage set aside at the host and has not removed yet.
    AsideJournal aside_;
    std::thread leftoverThread_;
    std::mutex leftoverMutex_;
    std::condition_variable leftoverCv_;
    std::vector<std::u16string> leftovers_;  // still to remove; guarded by leftoverMutex_
    uint64_t leftoverNotices_ = 0;           // notices that concern one of them
    bool leftoverStop_ = false;
    std::atomic<bool> leftoversWaiting_{false};

    std::thread controlThread_;
    int controlFd_ = -1;
    int controlWake_ = -1;
    std::string controlPath_;
    MountGuard guard_;

    std::thread noticeThread_;
    std::mutex noticeMutex_;
    std::condition_variable noticeCv_;
    std::deque<Notice> notices_;
    bool noticeStop_ = false;
    uint64_t noticeQueued_ = 0;
    uint64_t noticeDone_ = 0;
};

}  // namespace kit
