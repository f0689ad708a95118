/*
 * Serves a Windows-style drive, whose content comes from host event handlers, as a FUSE mount.
 * Kernel requests reach worker threads, go through the op table to a Storage method, have their
 * inode turned into a backslash path by the node table, and are answered with the handler's result
 * as a Linux errno. The calls follow an order: mount, attach, optionally detach, then unmount or
 * destroy. stateMutex_ guards that lifecycle, tableMutex_ the nodes, names and open records, and
 * each open record has its own guard. A supervisor thread ends the loop, and a notice thread
 * invalidates kernel caches.
 */
#include "kit/kit_storage.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kit/kit_convert.h"
#include "kit/kit_errors.h"
#include "kit/kit_system.h"
#include "platform/text.h"

namespace kit {

// The product name of this process (Initialize); defined with CallbackFileSystem.
std::string processProduct();
// Storages of this process that are attached, for UnmountByMountPoint.
void registerAttached(Storage* storage, const std::string& folder);
void unregisterAttached(Storage* storage);

namespace {

// Upper bound for workers_. With 32 workers busy no further one is started, and new requests stay
// queued in the device until a worker returns to its read.
constexpr size_t kMaxWorkers = 32;
// Longest name taken from a handler, in UTF-16 units. The buffers are one unit longer and zeroed,
// so a name of the full 260 units still ends with a zero.
constexpr uint32_t kNameLimit = 260;
// What a plain readdir reports for an entry the kernel has no node of.
constexpr fuse_ino_t kUnknownIno = 0xffffffff;

// The request the calling worker serves (GetCallerProcessName reads it).
thread_local fuse_req_t t_request = nullptr;

// Sets t_request for the length of one operation. The destructor puts the earlier value back
// instead of null, so nested scopes unwind correctly and the thread does not go on pointing at a
// request after its operation has returned.
struct RequestScope {
    explicit RequestScope(fuse_req_t req) : saved(t_request) { t_request = req; }
    ~RequestScope() { t_request = saved; }
    fuse_req_t saved;
};

// The user data is the Storage pointer that mount() passed to fuse_session_new.
Storage* storageOf(fuse_req_t req) { return static_cast<Storage*>(fuse_req_userdata(req)); }
// fh holds the raw record pointer stored by opOpen, opCreate or opOpendir. It owns nothing: the
// shared_ptr in records_ keeps the record alive until opRelease or closeLeftRecords drops it.
OpenRecord* recordOf(fuse_file_info* fi) { return reinterpret_cast<OpenRecord*>(fi->fh); }

// Runs one handler: 0, or the Windows code it failed with (any other exception is 1359).
template <class F>
int callHandler(F&& f) {
    // Handlers are host code called below libfuse's C frames, through which no exception may pass,
    // so everything thrown ends here as a code.
    try {
        f();
        return 0;
    } catch (const ECBFSConnectError& e) {
        // An exception that carries code 0 would read as success, so it is turned into the
        // internal error.
        return e.GetCode() == 0 ? static_cast<int>(KIT_ERROR_INTERNAL_ERROR) : e.GetCode();
    } catch (...) {
        return KIT_ERROR_INTERNAL_ERROR;
    }
}

// A Linux name that could address another path on the drive ('\' is its separator) or that
// has no UTF-16 form is refused before any event.
bool badName(const char* name) {
    return strchr(name, '\\') != nullptr || !isValidUtf8(name);
}

// Hosts may report a missing entry with either code; lookups and renames treat both as "not there"
// and not as a failure.
bool isNotFound(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The root path already ends in a backslash, so it gets no second one: "\" and "a" give "\a",
// while "\dir" and "a" give "\dir\a".
std::u16string joinPath(const std::u16string& parent, const std::string& name) {
    std::u16string path = parent;
    if (path.empty() || path.back() != u'\\') {
        path += u'\\';
    }
    path += utf8ToUtf16(name);
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The session's op table: each entry marks the request for GetCallerProcessName and forwards.

namespace {

// Init comes without a request, so the storage is taken from the user data directly.
void llInit(void* userdata, fuse_conn_info* conn) { static_cast<Storage*>(userdata)->opInit(conn); }
void llLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RequestScope scope(req);
    storageOf(req)->opLookup(req, parent, name);
}
// A forget has no answer in the protocol; fuse_reply_none only frees the request. No RequestScope
// is needed because dropping references raises no event.
void llForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    storageOf(req)->opForget(ino, nlookup);
    fuse_reply_none(req);
}
// One request carries forgets for several inodes, each with its own count, and is freed once after
// the last of them.
void llForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) {
        storageOf(req)->opForget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}
// The file handle is ignored: attributes are asked for by path, whether or not the file is open.
void llGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    RequestScope scope(req);
    storageOf(req)->opGetattr(req, ino);
}
void llSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opSetattr(req, ino, attr, toSet, fi);
}
void llOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opOpen(req, ino, fi);
}
void llCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opCreate(req, parent, name, mode, fi);
}
void llRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opRead(req, size, off, fi);
}
void llWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
             fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opWrite(req, buf, size, off, fi);
}
void llFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opFlush(req, fi);
}
// The data-only flag is ignored, so fsync and fdatasync both raise the same flush event as a close
// does.
void llFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opFlush(req, fi);
}
void llRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opRelease(req, fi);
}
void llOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opOpendir(req, ino, fi);
}
void llReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opReaddir(req, ino, size, off, fi, false);
}
void llReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opReaddir(req, ino, size, off, fi, true);
}
void llReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opReleasedir(req, fi);
}
// Directories have no flush event, so the request is answered with success at once.
void llFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }
void llMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    RequestScope scope(req);
    storageOf(req)->opMkdir(req, parent, name, mode);
}
void llUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RequestScope scope(req);
    storageOf(req)->opUnlink(req, parent, name, false);
}
void llRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RequestScope scope(req);
    storageOf(req)->opUnlink(req, parent, name, true);
}
void llRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
    RequestScope scope(req);
    storageOf(req)->opRename(req, parent, name, newParent, newName, flags);
}
void llStatfs(fuse_req_t req, fuse_ino_t) {
    RequestScope scope(req);
    storageOf(req)->opStatfs(req);
}

// Extended-attribute, link, node and lock requests stay unset: libfuse answers ENOSYS at once,
// and the kernel then stops asking (ls's attribute queries among them).
const fuse_lowlevel_ops& lowlevelOps() {
    // A function-local static is initialised once even when several threads arrive together, so
    // every session gets the same finished table.
    static const fuse_lowlevel_ops table = [] {
    fuse_lowlevel_ops ops;
    // Operations not assigned below must be null pointers, since that is how libfuse recognises a
    // request the file system does not handle.
    memset(&ops, 0, sizeof ops);
    ops.init = llInit;
    ops.lookup = llLookup;
    ops.forget = llForget;
    ops.forget_multi = llForgetMulti;
    ops.getattr = llGetattr;
    ops.setattr = llSetattr;
    ops.open = llOpen;
    ops.create = llCreate;
    ops.read = llRead;
    ops.write = llWrite;
    ops.flush = llFlush;
    ops.fsync = llFsync;
    ops.release = llRelease;
    ops.opendir = llOpendir;
    ops.readdir = llReaddir;
    ops.readdirplus = llReaddirplus;
    ops.releasedir = llReleasedir;
    ops.fsyncdir = llFsyncdir;
    ops.mkdir = llMkdir;
    ops.unlink = llUnlink;
    ops.rmdir = llRmdir;
    ops.rename = llRename;
    ops.statfs = llStatfs;
    return ops;
    }();
    return table;
}

}  // namespace

// The kernel reads ahead at most the mount's bdi window (128 KiB by default), whatever the
// init reply asks for. Where it lets us (root), the window becomes 4 MiB: sequential reads then
// arrive as 1 MiB requests (max_pages), four of them in flight, as a local disk would read.
static void raiseReadahead(unsigned connection) {
    // Without a connection number there is no bdi entry to address.
    if (connection == 0) {
        return;
    }
    // The connection number is the minor device number of the mount: 42 gives
    // /sys/class/bdi/0:42/read_ahead_kb.
    std::string path = "/sys/class/bdi/0:" + std::to_string(connection) + "/read_ahead_kb";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Usually a lack of rights. The kernel's own window then stays in force and the drive works as
    // before, with smaller reads.
    if (fd < 0) {
        return;
    }
    // The file takes KiB, so 4096 means 4 MiB. The result is dropped because the window affects
    // speed only.
    ssize_t n = write(fd, "4096", 4);
    (void)n;
    close(fd);
}

// Gives the process behind the request this thread is serving. It returns false, with *pid
// untouched, on a thread that serves none (the notice or supervisor thread, for example) and for a
// request whose context names no process.
bool currentRequestPid(pid_t* pid) {
    if (t_request == nullptr) {
        return false;
    }
    const fuse_ctx* ctx = fuse_req_ctx(t_request);
    if (ctx == nullptr || ctx->pid <= 0) {
        return false;
    }
    *pid = ctx->pid;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

Storage::Storage(CallbackFileSystem* owner)
    : fs_(owner), uid_(getuid()), gid_(getgid()), cacheSeconds_(owner->cacheSeconds_) {
    // The root exists without having been looked up, so it starts with one reference of its own.
    // mount() builds the same entry again after clearing the table.
    Node root;
    root.lookups = 1;
    nodes_.emplace(FUSE_ROOT_ID, root);
}

// A destructor must not throw, so failures of the forced teardown end here. Force skips the busy
// check, which means open files do not keep the storage alive.
Storage::~Storage() {
    try {
        destroy(true);
    } catch (...) {
    }
}

// Creates the FUSE session and a fresh node table, then raises the mounted event. No kernel mount
// exists yet; attach() makes it. The state lock is released before the event so that the handler
// can call back into the storage. When the handler fails its code is thrown, and the session stays
// until finish() removes it.
void Storage::mount() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Both flags are cleared only by finish(), so a mounted storage must pass through
        // unmount() or destroy() before it can be mounted again.
        if (mountRan_ || sessionUsed_) {
            throw ECBFSConnectError(u"the storage is already mounted");
        }
        std::string product = processProduct();
        // The subtype makes the mount table show the type as "fuse." plus the product name, which
        // attach() uses to find its own entry. With auto_unmount the mount is removed when the
        // process dies without unmounting.
        std::string options = "fsname=" + product + ",subtype=" + product + ",auto_unmount";
        const char* argv[] = {"kx-kit", "-o", options.c_str(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
        se_ = fuse_session_new(&args, &lowlevelOps(), sizeof(fuse_lowlevel_ops), this);
        // Option parsing may have replaced the argument list by an allocated copy. It is freed
        // here, before the check, so that the failure path does not leak it.
        fuse_opt_free_args(&args);
        if (se_ == nullptr) {
            throw ECBFSConnectError(KIT_ERROR_INTERNAL_ERROR, u"cannot create the FUSE session");
        }
        mountRan_ = true;
        unmountRan_ = false;
        cacheSeconds_ = fs_->cacheSeconds_;
        // Taken while stateMutex_ is held. Code that needs both locks must keep this order.
        std::lock_guard<std::mutex> table(tableMutex_);
        // Entries of an earlier mount are dropped, since the kernel's references to them ended
        // with that session. nextIno_ is not reset, so old inode numbers are not handed out again.
        nodes_.clear();
        names_.clear();
        Node root;
        root.lookups = 1;
        nodes_.emplace(FUSE_ROOT_ID, root);
    }
    // On the calling thread and before any request: the host builds its file system here.
    if (fs_->handlers_.onStorageMounted) {
        int code = callHandler([&] { fs_->handlers_.onStorageMounted(fs_); });
        if (code != 0) {
            throw ECBFSConnectError(code);
        }
    }
}

// Mounts the session on the folder of a drive letter and starts the threads that serve it. It
// needs a preceding mount() and accepts one mount point per session. stateMutex_ is held
// throughout, so a loop that ends at once cannot raise its unmount event before the fields here
// are set.
void Storage::attach(const char16_t* mountPoint, uint32_t flags) {
    char letter = driveLetterOf(mountPoint);
    if (letter == 0) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"a mount point is a drive letter");
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!mountRan_ || se_ == nullptr) {
        throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the storage is not mounted");
    }
    // sessionUsed_ stays set after detach(), because the session has been spent on its first
    // mount. A new mount point needs unmount() and mount() first.
    if (attached_ || sessionUsed_) {
        throw ECBFSConnectError(ERROR_ALREADY_EXISTS, u"the storage has its mount point");
    }
    std::string folder;
    int rc = driveFolder(letter, &folder);
    if (rc != 0) {
        throw ECBFSConnectError(static_cast<int32_t>(winErrorFromLinux(rc)),
                                utf8ToUtf16("cannot prepare the drive folder: " +
                                            std::string(strerror(rc))));
    }
    // Mounting over an occupied folder would succeed on Linux and hide what is mounted there, so
    // it is refused beforehand.
    if (isMountPoint(folder)) {
        throw ECBFSConnectError(ERROR_ALREADY_EXISTS, u"the drive letter is in use");
    }
    if (fuse_session_mount(se_, folder.c_str()) != 0) {
        throw ECBFSConnectError(ERROR_GEN_FAILURE, u"cannot mount the storage");
    }
    sessionUsed_ = true;
    folder_ = folder;
    mountPointText_ = mountPoint;
    mountFlags_ = flags;
    std::string type = "fuse." + processProduct();
    // The scan goes on after a match, so the last entry for the folder wins; the table lists later
    // mounts, which lie on top, after earlier ones.
    for (const MountEntry& e : readMountTable()) {
        if (e.mountPoint == folder && e.fsType == type) {
            connection_ = e.minor;
        }
    }
    // The flags below are read by the threads about to start and may hold values of an earlier
    // attach. A leftover spawnClosed_ or stopRequested_ would make spawnWorkerLocked refuse the
    // first worker.
    readaheadRaised_ = false;
    attached_ = true;
    loopStarted_ = true;
    loopEnded_ = false;
    spawnClosed_ = false;
    readers_ = 0;
    detachedByUs_ = false;
    stopByUs_ = false;
    stopFromOutside_ = false;
    stopRequested_ = false;
    endedFromOutside_ = false;
    noticeStop_ = false;
    idle_ = 0;
    noticeThread_ = std::thread([this] { noticeLoop(); });
    {
        // One worker is enough to begin with; each one that takes the last idle place starts the
        // next.
        std::lock_guard<std::mutex> workers(workersMutex_);
        spawnWorkerLocked();
    }
    // Started after the first worker was counted in readers_. With a count of 0 the supervisor
    // would take the loop for finished and raise the unmount event at once.
    supervisor_ = std::thread([this] { supervise(); });
    registerAttached(this, folder_);
}

// Takes the drive letter away but leaves the session to be closed by unmount() or destroy(). The
// letter must be the one given to attach(). The state lock is not held during the unmount itself,
// because the loop's last thread needs it to raise the unmount event.
void Storage::detach(const char16_t* mountPoint) {
    char letter = driveLetterOf(mountPoint);
    if (letter == 0) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"a mount point is a drive letter");
    }
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!attached_ || loopEnded_ || endedFromOutside_ || stopFromOutside_) {
            throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the storage has no mount point");
        }
        if (driveLetterOf(mountPointText_.c_str()) != letter) {
            throw ECBFSConnectError(ERROR_FILE_NOT_FOUND, u"the storage has no such mount point");
        }
        folder = folder_;
        // Set before the unmount, since that can end the loop immediately and the supervisor reads
        // the flag to tell a detach from an end caused outside.
        detachedByUs_ = true;
    }
    // A busy mount is detached lazily: the letter is gone at once, the open files go on until
    // UnmountStorage ends the loop.
    int rc = unmountFolder(folder, false);
    if (rc == EBUSY) {
        rc = unmountFolder(folder, true);
    }
    if (rc != 0) {
        // The mount is still there, so a later end of the loop must again count as coming from
        // outside.
        detachedByUs_ = false;
        throw ECBFSConnectError(static_cast<int32_t>(winErrorFromLinux(rc)),
                                utf8ToUtf16("cannot unmount the drive: " + std::string(strerror(rc))));
    }
    unregisterAttached(this);
    std::lock_guard<std::mutex> lock(stateMutex_);
    attached_ = false;
}

// Stops the loop without joining anything, so the caller does not wait for running requests. The
// supervisor finishes the work, and a later unmount() cleans up and reports that the storage was
// ended from outside.
void Storage::stopFromOutside() {
    stopFromOutside_ = true;
    stopRequested_ = true;
    cancelReaders();
}

// Workers wait in a blocking read of the device, as libfuse's own loop does (one wake-up per
// request), with cancellation enabled only around that read. A stop needs no signal (the
// platform's signal thread owns signals): a cancelled reader leaves its read at once, a busy
// one finishes its request and then sees the stop.
void Storage::cancelReaders() {
    std::lock_guard<std::mutex> lock(workersMutex_);
    // Closed under the same lock that guards additions to workers_, so no worker can appear after
    // the pass below and miss its cancellation.
    spawnClosed_ = true;
    // The handles are valid here because the supervisor empties workers_ under this lock before it
    // joins the threads. After that the loop has nothing to do.
    for (std::thread& t : workers_) {
        pthread_cancel(t.native_handle());
    }
}

// Ends the loop (if it still runs), joins it and closes the session. OnStorageUnmounted has run
// on the loop's last thread by then.
void Storage::endLoop() {
    std::thread supervisor;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Clearing the flag under the lock lets one caller take the supervisor thread; a further
        // call finds it false and returns.
        if (!loopStarted_) {
            return;
        }
        loopStarted_ = false;
        supervisor = std::move(supervisor_);
    }
    // Set before the stop itself, so that the supervisor, which looks at it after the last worker
    // has left, does not record this end as coming from outside.
    stopByUs_ = true;
    stopRequested_ = true;
    cancelReaders();
    if (supervisor.joinable()) {
        // A thread that joins itself would deadlock, so this case is told apart from the normal
        // one.
        if (supervisor.get_id() == std::this_thread::get_id()) {
            // Called from the unmount handler on the loop's last thread: it ends on its own.
            supervisor.detach();
        } else {
            supervisor.join();
        }
    }
    {
        // The notice thread uses se_ and must be gone before the session is destroyed below. A
        // notice in progress is finished; those still queued are dropped by noticeLoop.
        std::lock_guard<std::mutex> lock(noticeMutex_);
        noticeStop_ = true;
    }
    noticeCv_.notify_all();
    if (noticeThread_.joinable()) {
        noticeThread_.join();
    }
    unregisterAttached(this);
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (se_ != nullptr) {
        // Closes the device (a lazily detached mount with open files ends here) and removes a
        // mount that is still there.
        fuse_session_unmount(se_);
        fuse_session_destroy(se_);
        se_ = nullptr;
    }
    attached_ = false;
}

// Reached both from the supervisor and from finish(). unmountRan_ is tested and set under the
// lock, so the event comes once per mount whichever of them is first. The handler runs without the
// lock and may query the storage, which then already reports itself as unmounted.
void Storage::raiseUnmounted() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!mountRan_ || unmountRan_) {
            return;
        }
        unmountRan_ = true;
    }
    if (fs_->handlers_.onStorageUnmounted) {
        int code = callHandler([&] { fs_->handlers_.onStorageUnmounted(fs_); });
        // By now nothing can be undone, so a failure is logged and the teardown goes on.
        if (code != 0) {
            kitLog("OnStorageUnmounted failed with %d", code);
        }
    }
}

// Ends the mount completely, then reports. A storage ended from outside still gets its cleanup,
// and only after that is KIT_ERROR_NOT_READY thrown, so the caller can mount it again in spite of
// the exception.
void Storage::unmount() {
    bool started;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!mountRan_) {
            throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the storage is not mounted");
        }
        // False for a storage that was mounted but not attached: there is no loop to end, only the
        // event to raise and the session to destroy.
        started = loopStarted_;
    }
    bool outside = endedFromOutside_ || stopFromOutside_;
    finish(started);
    if (outside) {
        throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the storage was unmounted from outside");
    }
}

// Like unmount(), but accepts a storage that is not mounted. Without force a real unmount is tried
// first, and a busy drive makes it throw with the loop still running; with force that question is
// skipped.
void Storage::destroy(bool force) {
    bool started;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        started = loopStarted_;
    }
    if (started) {
        if (!force && attached_ && !loopEnded_) {
            int rc = unmountFolder(folder_, false);
            // EINVAL is how umount answers for a folder that is not a mount point. The mount is
            // already gone then, so teardown may continue.
            if (rc != 0 && rc != EINVAL) {
                throw ECBFSConnectError(static_cast<int32_t>(winErrorFromLinux(rc)),
                                        u"the storage is in use");
            }
        }
    }
    finish(started);
}

// The end of a storage's mount: the loop (if it ran) ended and joined, the unmount event raised
// once, the session gone. Ready to be mounted again.
void Storage::finish(bool loopStarted) {
    if (loopStarted) {
        endLoop();
    }
    raiseUnmounted();
    std::lock_guard<std::mutex> lock(stateMutex_);
    // After endLoop() the pointer is null. This covers the session of a storage that was mounted
    // without being attached.
    if (se_ != nullptr) {
        fuse_session_destroy(se_);
        se_ = nullptr;
    }
    // These two make a new mount() possible. unmountRan_ is left set until then, so the event
    // cannot be raised a second time in between.
    mountRan_ = false;
    sessionUsed_ = false;
}

// Turns false just before the unmount event is raised, not when the session is finally destroyed.
bool Storage::isMounted() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return mountRan_ && !unmountRan_;
}

// Either 0 or 1. loopEnded_ is checked as well because attached_ stays true for a while after an
// unmount from outside.
int32_t Storage::countMountPoints() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return (attached_ && !loopEnded_) ? 1 : 0;
}

// Index 0 is the one valid index; for others, or without a live mount, it returns false and leaves
// both outputs as they were.
bool Storage::mountPoint(int32_t index, std::u16string* text, uint32_t* flags) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (index != 0 || !attached_ || loopEnded_) {
        return false;
    }
    *text = mountPointText_;
    *flags = mountFlags_;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Worker loop

void Storage::spawnWorkerLocked() {
    // The caller holds workersMutex_, which guards both workers_ and spawnClosed_. Refusing is not
    // an error: the existing workers go on.
    if (spawnClosed_ || stopRequested_ || workers_.size() >= kMaxWorkers) {
        return;
    }
    // Counted on behalf of the new thread before it runs. Otherwise another worker could still see
    // no idle one and start more threads than needed.
    ++idle_;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        // Also counted before the start, so that the supervisor cannot see 0 while a thread is
        // about to begin. ReaderExit takes it back when the worker leaves.
        ++readers_;
    }
    workers_.emplace_back([this] { worker(); });
}

void Storage::worker() {
    // Cancellation is enabled by default in a new thread. With it disabled, a cancel that arrives
    // during startup or inside a handler stays pending until the next device read.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    // Both run also when the thread is cancelled in its read.
    struct BufferOwner {
        fuse_buf buf;
        BufferOwner() { memset(&buf, 0, sizeof buf); }
        ~BufferOwner() { free(buf.mem); }
    } owner;
    // Counts the worker out on every way of leaving, including the unwinding that a cancelled
    // thread goes through on this platform. A worker that left uncounted would keep the supervisor
    // waiting forever.
    struct ReaderExit {
        Storage* s;
        ~ReaderExit() {
            std::lock_guard<std::mutex> lock(s->readersMutex_);
            --s->readers_;
            s->readersCv_.notify_all();
        }
    } exitGuard{this};
    while (!stopRequested_) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        int res = fuse_session_receive_buf(se_, &owner.buf);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        // An interrupted read or one without data is no end of the connection; the loop condition
        // then checks for a stop again.
        if (res == -EINTR || res == -EAGAIN) {
            continue;
        }
        if (res <= 0) {
            // 0: the kernel ended the connection (unmounted or aborted); every reader sees it.
            break;
        }
        // With a single worker idle_ is 1; its first request lowers it to 0, so a second worker is
        // started before the first one begins processing, and idle_ is back at 1.
        if (--idle_ == 0) {
            // Every worker is busy: one more reader, so that a slow request holds up nothing.
            std::lock_guard<std::mutex> lock(workersMutex_);
            spawnWorkerLocked();
        }
        // Runs the operation on this thread and answers it. The buffer stays with the worker and
        // is reused for its next request, so data in it is valid only until this call returns.
        fuse_session_process_buf(se_, &owner.buf);
        ++idle_;
    }
}

// The loop's last thread: waits until no reader is left, joins them, then ends the storage's
// open records and raises the unmount event.
void Storage::supervise() {
    {
        // ReaderExit lowers readers_ under this mutex and then notifies, so the last worker's exit
        // cannot be missed.
        std::unique_lock<std::mutex> lock(readersMutex_);
        readersCv_.wait(lock, [&] { return readers_ == 0; });
    }
    std::vector<std::thread> readers;
    {
        // The threads are moved out so that joining happens without workersMutex_, which
        // cancelReaders() may want in the meantime.
        std::lock_guard<std::mutex> lock(workersMutex_);
        spawnClosed_ = true;
        readers.swap(workers_);
    }
    for (std::thread& t : readers) {
        t.join();
    }
    // Neither endLoop() nor detach() caused this end, so it was an external unmount, an abort of
    // the connection or stopFromOutside(). unmount() later reports it.
    if (!stopByUs_ && !detachedByUs_) {
        endedFromOutside_ = true;
    }
    // Set before the events, so that a host asking for mount points from its handlers is already
    // told there are none.
    loopEnded_ = true;
    closeLeftRecords();
    raiseUnmounted();
}

// Files still open when the loop ends (a forced unmount) get their close events before the
// unmount event, as every open gets one close; no request can reach them any more.
void Storage::closeLeftRecords() {
    // Copied under the table lock but closed without it. Elsewhere a record's guard is held while
    // tableMutex_ is taken, as in renameStep, so waiting for a guard under that mutex could
    // deadlock.
    std::vector<std::shared_ptr<OpenRecord>> left;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (auto& entry : records_) {
            left.push_back(entry.second);
        }
    }
    for (auto& rec : left) {
        std::unique_lock<std::shared_mutex> guard(rec->guard);
        closeRecordGuarded(rec.get());
    }
    std::lock_guard<std::mutex> lock(tableMutex_);
    // The nodes' record counts are not lowered here; the next mount() builds the table anew.
    records_.clear();
}

// ---------------------------------------------------------------------------------------------
// Notices

bool Storage::notify(const char16_t* path, uint32_t action, bool wait) {
    if (path == nullptr || path[0] != u'\\' || action < CBFS_ACTION_ADDED ||
        action > CBFS_ACTION_LOCAL_COPY) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!loopStarted_) {
            return true;  // nothing of the drive is cached while it is not mounted
        }
    }
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        if (noticeStop_) {
            return true;
        }
        // Numbers follow the queue order because both are changed under the same lock, so "done up
        // to seq" also covers the notices before it.
        seq = ++noticeQueued_;
        notices_.push_back(Notice{path, action, seq});
    }
    noticeCv_.notify_all();
    if (wait) {
        std::unique_lock<std::mutex> lock(noticeMutex_);
        // The wait is limited to 10 seconds, and true is returned also when the time runs out: it
        // confirms that the notice was accepted, not that the kernel has dropped its entries.
        noticeCv_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return noticeDone_ >= seq || noticeStop_; });
    }
    return true;
}

// Handles notices one at a time and in order. The mutex is released while one is processed, so
// that notify() can go on queueing while the kernel call blocks.
void Storage::noticeLoop() {
    std::unique_lock<std::mutex> lock(noticeMutex_);
    for (;;) {
        noticeCv_.wait(lock, [&] { return noticeStop_ || !notices_.empty(); });
        // Notices still queued will not be done, so waiting callers are woken; their condition
        // also accepts noticeStop_.
        if (noticeStop_) {
            notices_.clear();
            noticeCv_.notify_all();
            return;
        }
        Notice notice = std::move(notices_.front());
        notices_.pop_front();
        lock.unlock();
        processNotice(notice);
        lock.lock();
        // One thread works in queue order, so this value only rises, and a waiter comparing with
        // >= cannot miss its own notice.
        noticeDone_ = notice.seq;
        noticeCv_.notify_all();
    }
}

// Drops the kernel's entry for the name in its parent (present or cached as missing) and the
// node's attributes and data. Runs outside any request: an invalidation from inside a request
// on the same node can deadlock.
void Storage::processNotice(const Notice& notice) {
    std::vector<std::string> parts;
    std::u16string piece;
    // Starts after the leading backslash and runs one past the end to flush the last piece:
    // "\a\b.txt" gives "a" and "b.txt". Empty pieces are skipped, so "\" gives no parts and means
    // the root.
    for (size_t i = 1; i <= notice.path.size(); ++i) {
        if (i == notice.path.size() || notice.path[i] == u'\\') {
            if (!piece.empty()) {
                parts.push_back(utf16ToUtf8(piece));
            }
            piece.clear();
        } else {
            piece += notice.path[i];
        }
    }
    if (parts.empty()) {
        // Offset 0 with length 0 stands for the whole inode: attributes and all cached data.
        fuse_lowlevel_notify_inval_inode(se_, FUSE_ROOT_ID, 0, 0);
        return;
    }
    fuse_ino_t parent = FUSE_ROOT_ID;
    fuse_ino_t node = 0;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = names_.find({parent, parts[i]});
            if (it == names_.end()) {
                return;  // the kernel holds nothing below a folder it never looked up
            }
            parent = it->second;
        }
        // A name without a node is not an end yet: the kernel may remember it as missing, and the
        // entry invalidation below clears that. node stays 0, so only the inode call is skipped.
        auto it = names_.find({parent, parts.back()});
        if (it != names_.end()) {
            node = it->second;
            // Makes keepCache() refuse the old pages at the next open even when size and write
            // time happen to be the same.
            nodes_[node].stampValid = false;
        }
    }
    const std::string& name = parts.back();
    // The kernel calls are made after tableMutex_ is released: they can wait for requests in
    // progress, and the workers serving those may need the table.
    fuse_lowlevel_notify_inval_entry(se_, parent, name.c_str(), name.size());
    if (node != 0) {
        fuse_lowlevel_notify_inval_inode(se_, node, 0, 0);
    }
    // A negative offset invalidates attributes only: the folder's times may have changed with its
    // entry.
    fuse_lowlevel_notify_inval_inode(se_, parent, -1, 0);
}

// ---------------------------------------------------------------------------------------------
// Node table

bool Storage::pathOf(fuse_ino_t ino, std::u16string* path) {
    // These point into the nodes themselves, so the text must be put together before the table
    // lock is released.
    std::vector<const std::string*> names;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        fuse_ino_t cur = ino;
        while (cur != FUSE_ROOT_ID) {
            auto it = nodes_.find(cur);
            if (it == nodes_.end() || it->second.parent == 0) {
                return false;
            }
            names.push_back(&it->second.name);
            cur = it->second.parent;
        }
        std::string utf8;
        for (auto r = names.rbegin(); r != names.rend(); ++r) {
            utf8 += '\\';
            utf8 += **r;
        }
        if (utf8.empty()) {
            utf8 = "\\";
        }
        *path = utf8ToUtf16(utf8);
    }
    return true;
}

bool Storage::childPath(fuse_ino_t parent, const char* name, std::u16string* path) {
    std::u16string base;
    if (!pathOf(parent, &base)) {
        return false;
    }
    *path = joinPath(base, name);
    return true;
}

// A pure query that returns 0 for an unknown name. Unlike linkNode it adds no reference, so it
// suits answers for which the kernel takes none.
fuse_ino_t Storage::findNode(fuse_ino_t parent, const std::string& name) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = names_.find({parent, name});
    return it == names_.end() ? 0 : it->second;
}

// One more kernel reference to the node of the name, made as needed. `fresh`: the name was just
// created, so an older node that still carries it (kept by open files) is not that entry.
fuse_ino_t Storage::linkNode(fuse_ino_t parent, const std::string& name, bool fresh) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto key = std::make_pair(parent, name);
    auto it = names_.find(key);
    // The older node keeps its inode number for whoever still refers to it but loses the name.
    // Marking it unlinked stops its later removal from erasing the name entry that now belongs to
    // the new node.
    if (it != names_.end() && fresh) {
        nodes_[it->second].linked = false;
        names_.erase(it);
        it = names_.end();
    }
    if (it != names_.end()) {
        // Each reply that hands the inode to the kernel counts once: two lookups of the same name
        // make 2, and a forget of 2 brings it back to 0. A reply that fails must be balanced with
        // opForget(ino, 1).
        ++nodes_[it->second].lookups;
        return it->second;
    }
    fuse_ino_t ino = nextIno_++;
    Node node;
    node.parent = parent;
    node.name = name;
    node.lookups = 1;
    nodes_.emplace(ino, std::move(node));
    // A node counts on its parent, which stays in the table while it has children because their
    // paths are built through it.
    ++nodes_[parent].children;
    names_.emplace(key, ino);
    return ino;
}

// Frees the name after a delete. The node itself remains while the kernel or an open record refers
// to it, and releaseNodeLocked removes it at once when nothing does.
void Storage::unlinkName(fuse_ino_t parent, const std::string& name) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = names_.find({parent, name});
    if (it == names_.end()) {
        return;
    }
    fuse_ino_t ino = it->second;
    names_.erase(it);
    nodes_[ino].linked = false;
    releaseNodeLocked(ino);
}

// A rename moves the node, so everything below it follows (paths are built from the parents).
void Storage::moveName(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                       const std::string& newName) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // A node already holding the new name gives it up first, since a name maps to one node and
    // emplace would not overwrite an existing entry.
    auto target = names_.find({newParent, newName});
    if (target != names_.end()) {
        fuse_ino_t old = target->second;
        names_.erase(target);
        nodes_[old].linked = false;
        releaseNodeLocked(old);
    }
    auto it = names_.find({parent, name});
    if (it == names_.end()) {
        return;
    }
    fuse_ino_t ino = it->second;
    names_.erase(it);
    Node& node = nodes_[ino];
    // The new parent is counted and entered before the old one is released, because releasing may
    // remove the old parent and folders above it.
    if (node.parent != newParent) {
        --nodes_[node.parent].children;
        ++nodes_[newParent].children;
        fuse_ino_t oldParent = node.parent;
        node.parent = newParent;
        releaseNodeLocked(oldParent);
    }
    nodes_[ino].name = newName;
    names_.emplace(std::make_pair(newParent, newName), ino);
}

// Removes nodes nobody refers to any more (kernel, open records, children), walking up.
void Storage::releaseNodeLocked(fuse_ino_t ino) {
    // After "\a\b" loses its last reference, "b" is removed, the count of children of "a" drops,
    // and "a" goes too if nothing else holds it. The walk stops at the first node still in use and
    // does not remove the root. The caller holds tableMutex_.
    while (ino != FUSE_ROOT_ID && ino != 0) {
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) {
            return;
        }
        Node& node = it->second;
        if (node.lookups > 0 || node.records > 0 || node.children > 0) {
            return;
        }
        fuse_ino_t parent = node.parent;
        if (node.linked) {
            // The name is erased only while it still leads to this node; it may meanwhile belong
            // to a newer one.
            auto name = names_.find({parent, node.name});
            if (name != names_.end() && name->second == ino) {
                names_.erase(name);
            }
        }
        nodes_.erase(it);
        auto p = nodes_.find(parent);
        if (p == nodes_.end()) {
            return;
        }
        --p->second.children;
        ino = parent;
    }
}

void Storage::opForget(fuse_ino_t ino, uint64_t count) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        return;
    }
    // The count is unsigned, so it is clamped and not allowed to wrap: 3 references less a forget
    // of 5 gives 0.
    it->second.lookups = it->second.lookups > count ? it->second.lookups - count : 0;
    releaseNodeLocked(ino);
}

// Registers a record for an open about to happen. Counting it on the node keeps the node, and with
// it the path, after the kernel has forgotten the inode. opCreate passes 0 because its inode is
// not known yet; replyEntry adds the count later.
std::shared_ptr<OpenRecord> Storage::addRecord(fuse_ino_t ino) {
    auto rec = std::make_shared<OpenRecord>();
    rec->node = ino;
    std::lock_guard<std::mutex> lock(tableMutex_);
    records_.emplace(rec.get(), rec);
    auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        ++it->second.records;
    }
    return rec;
}

// The map entry goes last, since it may be the final owner and rec is read before that. A caller
// that uses the record afterwards must hold its own shared_ptr.
void Storage::dropRecord(OpenRecord* rec) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(rec->node);
    if (it != nodes_.end()) {
        --it->second.records;
        releaseNodeLocked(rec->node);
    }
    records_.erase(rec);
}

// Ends an open that cannot be granted. opened says whether the host's open event succeeded and so
// must be matched by a close event.
void Storage::failOpen(fuse_req_t req, OpenRecord* rec, int code, bool opened) {
    if (opened) {
        closeEvent(&rec->info, &rec->handle);
    }
    dropRecord(rec);
    fuse_reply_err(req, linuxErrnoFromWinError(code));
}

// As libfuse's auto_cache: the kernel keeps the file's pages across opens only while its size
// and modification time are what they were at the last open.
bool Storage::keepCache(fuse_ino_t ino, const EntryInfo& info, bool truncated) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        return false;
    }
    Node& node = it->second;
    // The first open finds no valid stamp and gives false; a second one with the same size and
    // write time gives true.
    bool keep = !truncated && node.stampValid && node.stampSize == info.endOfFile &&
                node.stampWrite == info.lastWriteTime;
    // info was read before the truncation, so after O_TRUNC it no longer describes the file. The
    // stamp is marked invalid and the next open starts with an empty cache too.
    node.stampValid = !truncated;
    node.stampSize = info.endOfFile;
    node.stampWrite = info.lastWriteTime;
    return keep;
}

// ---------------------------------------------------------------------------------------------
// Event calls

int Storage::getInfo(const std::u16string& path, EntryInfo* out) {
    *out = EntryInfo();
    uint32_t links = 1;
    char16_t shortName[16] = {};
    uint32_t shortLength = 0;
    char16_t realName[kNameLimit + 1] = {};
    uint32_t realLength = 0;
    return callHandler([&] {
        fs_->handlers_.onGetFileInfo(fs_, path.c_str(), &out->exists, &out->creationTime,
                                     &out->lastAccessTime, &out->lastWriteTime, &out->changeTime,
                                     &out->endOfFile, &out->allocationSize, &out->fileId,
                                     &out->attributes, &links, shortName, &shortLength, realName,
                                     &realLength);
    });
}

// As getInfo, with an entry that does not exist failing as ERROR_FILE_NOT_FOUND.
int Storage::existingInfo(const std::u16string& path, EntryInfo* out) {
    int code = getInfo(path, out);
    return (code == 0 && !out->exists) ? static_cast<int>(ERROR_FILE_NOT_FOUND) : code;
}

int Storage::openEvent(const std::u16string& path, uint32_t access, uint32_t attributes,
                       CBFileInfo* info, CBHandleInfo* handle, bool create) {
    // Stored before the call, so the handler already finds the path in the file info, and later
    // events on the same info carry it too.
    info->path_ = path;
    const auto& handler = create ? fs_->handlers_.onCreateFile : fs_->handlers_.onOpenFile;
    return callHandler(
        [&] { handler(fs_, path.c_str(), access, attributes, KIT_SHARE_ALL, info, handle); });
}

// The close of an open record (its listing first), with its guard held exclusively.
void Storage::closeRecordGuarded(OpenRecord* rec) {
    // A record that was closed before, or whose reopening after a rename failed, gets no further
    // close event.
    if (!rec->open) {
        return;
    }
    if (rec->directory && rec->listed) {
        callHandler([&] {
            fs_->handlers_.onCloseDirectoryEnumeration(fs_, &rec->info, &rec->enumeration);
        });
        rec->listed = false;
    }
    closeEvent(&rec->info, &rec->handle);
    rec->open = false;
}

// A release cannot fail: a failing close is logged.
void Storage::closeEvent(CBFileInfo* info, CBHandleInfo* handle) {
    int code = callHandler([&] { fs_->handlers_.onCloseFile(fs_, info, handle); });
    if (code != 0) {
        kitLog("OnCloseFile(%s) failed with %d", utf16ToUtf8(info->path_).c_str(), code);
    }
}

// Collects a folder's entries by calling the event with index 0, 1, 2 and so on, until the host
// reports no more files, leaves found false, fails, or stopAfter entries are collected. On a
// failure *out may hold a partial list.
int Storage::enumerate(OpenRecord* rec, std::vector<ListedEntry>* out, size_t stopAfter) {
    out->clear();
    // Read before the flags change: a record's first listing runs without restart, and a repeated
    // one passes restart with index 0 only.
    bool restart = rec->everListed;
    // Set before the first call, so the enumeration is closed with the record even when that call
    // fails.
    rec->listed = true;
    rec->everListed = true;
    for (int32_t index = 0;; ++index) {
        bool found = false;
        char16_t name[kNameLimit + 1] = {};
        uint32_t nameLength = 0;
        char16_t shortName[16] = {};
        uint32_t shortLength = 0;
        ListedEntry entry;
        EntryInfo& i = entry.info;
        int code = callHandler([&] {
            fs_->handlers_.onEnumerateDirectory(
                fs_, &rec->info, &rec->handle, &rec->enumeration, u"*", index,
                restart && index == 0, &found, name, &nameLength, shortName, &shortLength,
                &i.creationTime, &i.lastAccessTime, &i.lastWriteTime, &i.changeTime,
                &i.endOfFile, &i.allocationSize, &i.fileId, &i.attributes);
        });
        if (code == ERROR_FILE_NOT_FOUND || code == KIT_ERROR_NO_MORE_FILES) {
            return 0;
        }
        if (code != 0) {
            return code;
        }
        if (!found) {
            return 0;
        }
        // The length comes from the host and is cut to the buffer's limit, so that no more than
        // 260 units are read.
        std::u16string wide(name, std::min(nameLength, kNameLimit));
        entry.name = utf16ToUtf8(wide);
        // Names Linux cannot carry, or that would not come back as the same UTF-16 name, are
        // left out of the listing.
        if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
            entry.name.find('/') != std::string::npos ||
            entry.name.find('\0') != std::string::npos || utf8ToUtf16(entry.name) != wide) {
            // The host's index still moves on; only the entry is dropped, and it does not count
            // towards stopAfter.
            continue;
        }
        i.exists = true;
        out->push_back(std::move(entry));
        if (out->size() >= stopAfter) {
            return 0;
        }
    }
}

// Tells whether a folder opened by the caller has entries. *empty is set to false first and
// becomes true only on an answer that says so, so a failure cannot pass for an empty folder.
int Storage::queryEmpty(CBFileInfo* info, CBHandleInfo* handle, const std::u16string& path,
                        bool* empty) {
    *empty = false;
    if (fs_->handlers_.onQueryDirectoryEmpty) {
        return callHandler(
            [&] { fs_->handlers_.onQueryDirectoryEmpty(fs_, info, path.c_str(), empty); });
    }
    // Without the event the kit asks for the first entry itself.
    OpenRecord probe;
    // The probe works on copies with an enumeration context of its own and is not entered in
    // records_, so it leaves the caller's handle out of its bookkeeping and must close the
    // enumeration itself.
    probe.info = *info;
    probe.handle = *handle;
    std::vector<ListedEntry> first;
    int code = enumerate(&probe, &first, 1);
    callHandler([&] {
        fs_->handlers_.onCloseDirectoryEnumeration(fs_, &probe.info, &probe.enumeration);
    });
    *empty = code == 0 && first.empty();
    return code;
}

// Keeps the last attributes reported for a node, so that opSetattr can open the file for a change
// of both times without asking the host first.
void Storage::rememberAttributes(fuse_ino_t ino, uint32_t attributes) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        it->second.attributes = attributes;
    }
}

// Falls back to normal attributes for a node that is not in the table.
uint32_t Storage::knownAttributes(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    return it != nodes_.end() ? it->second.attributes : KIT_ATTR_NORMAL;
}

// Converts the host's figures to a stat. Owner and group are those of the process that created the
// storage, for every entry, because the drive has no owners.
void Storage::fillStat(const EntryInfo& info, fuse_ino_t ino, struct stat* st) const {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = modeFromAttributes(info.attributes);
    st->st_nlink = (info.attributes & KIT_ATTR_DIRECTORY) ? 2 : 1;
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_size = info.endOfFile;
    st->st_blksize = 4096;
    // Linux counts blocks of 512 bytes, rounded up: 4096 allocated bytes give 8, and 513 give 2.
    st->st_blocks = (info.allocationSize + 511) / 512;
    st->st_atim = fileTimeToUnixTime(info.lastAccessTime);
    st->st_mtim = fileTimeToUnixTime(info.lastWriteTime);
    st->st_ctim = fileTimeToUnixTime(info.changeTime);
}

// Answers a lookup, mkdir or create with the entry's inode. The node is linked before the reply,
// since the kernel may send requests for the inode as soon as the answer arrives.
void Storage::replyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name,
                         const EntryInfo& info, bool fresh, fuse_file_info* createFi) {
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = linkNode(parent, name, fresh);
    rememberAttributes(e.ino, info.attributes);
    e.attr_timeout = cacheSeconds_;
    e.entry_timeout = cacheSeconds_;
    fillStat(info, e.ino, &e.attr);
    if (createFi != nullptr) {
        OpenRecord* rec = recordOf(createFi);
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            // opCreate made the record with node 0, so it is counted on its node here, where the
            // inode first exists. dropRecord takes this count back.
            ++nodes_[e.ino].records;
            rec->node = e.ino;
            Node& node = nodes_[e.ino];
            // The stamp is set as an open would do it, so the next open can keep the pages written
            // through this handle if size and time still match.
            node.stampValid = true;
            node.stampSize = info.endOfFile;
            node.stampWrite = info.lastWriteTime;
        }
        // The kernel did not take the answer and will send neither a forget nor a release for it,
        // so the reference and the open record are both given back here.
        if (fuse_reply_create(req, &e, createFi) != 0) {
            opForget(e.ino, 1);
            opRelease(nullptr, createFi);
        }
        return;
    }
    if (fuse_reply_entry(req, &e) != 0) {
        opForget(e.ino, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

void Storage::opInit(fuse_conn_info* conn) {
    // Large requests where the kernel allows (libfuse derives max_pages from max_write).
    conn->max_write = 1 << 20;
    conn->max_readahead = 1 << 20;
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        // Attributes with every listing, so that ls -l needs no lookup per entry.
        conn->want |= FUSE_CAP_READDIRPLUS;
        // With the automatic mode cleared, the kernel asks for attributes with each listing
        // instead of deciding case by case.
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    // O_TRUNC then arrives in the open flags, and opOpen truncates through the record it has just
    // opened, with no separate setattr request.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    // The kernel drops cached pages when fresh attributes show a changed size or modification
    // time.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) {
        conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    }
    // Without the writeback cache, writes are passed on as they happen, and size and times stay
    // those the host reports and not values held by the kernel.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

// The drive path of a name in a request, or false with the request answered: EINVAL for a
// name the drive cannot carry, ENOENT for a parent the kit no longer knows.
bool Storage::requestPath(fuse_req_t req, fuse_ino_t parent, const char* name,
                          std::u16string* path) {
    if (badName(name)) {
        fuse_reply_err(req, EINVAL);
        return false;
    }
    if (!childPath(parent, name, path)) {
        fuse_reply_err(req, ENOENT);
        return false;
    }
    return true;
}

void Storage::opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::u16string path;
    if (!requestPath(req, parent, name, &path)) {
        return;
    }
    EntryInfo info;
    int code = getInfo(path, &info);
    if (isNotFound(code) || (code == 0 && !info.exists)) {
        // A negative entry: the kernel remembers the name as missing for the cache time.
        fuse_entry_param e;
        memset(&e, 0, sizeof e);
        e.entry_timeout = cacheSeconds_;
        fuse_reply_entry(req, &e);
        return;
    }
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    replyEntry(req, parent, name, info, false, nullptr);
}

void Storage::opGetattr(fuse_req_t req, fuse_ino_t ino) {
    std::u16string path;
    if (!pathOf(ino, &path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    replyAttr(req, ino, path);
}

// Asks the host again instead of using remembered values. As the last step of a setattr, this
// gives the kernel what the host really stored, which may differ from what was requested.
void Storage::replyAttr(fuse_req_t req, fuse_ino_t ino, const std::u16string& path) {
    EntryInfo info;
    int code = existingInfo(path, &info);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    rememberAttributes(ino, info.attributes);
    struct stat st;
    fillStat(info, ino, &st);
    fuse_reply_attr(req, &st, cacheSeconds_);
}

// Applies the size first, then mode and times, and answers with fresh attributes. Times come after
// the size because setting the size can change the write time. When a later step fails, the
// earlier one stays applied.
void Storage::opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                        fuse_file_info* fi) {
    std::u16string path;
    if (!pathOf(ino, &path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // Ownership has no counterpart on the drive: only the owner it reports is accepted.
    if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != uid_) ||
        ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != gid_)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    int code = 0;
    if (toSet & FUSE_SET_ATTR_SIZE) {
        // A handle is present for ftruncate and absent for truncate on a path.
        OpenRecord* rec = fi != nullptr ? recordOf(fi) : nullptr;
        if (rec != nullptr) {
            std::shared_lock<std::shared_mutex> guard(rec->guard);
            if (rec->broken || !rec->open) {
                fuse_reply_err(req, EIO);
                return;
            }
            code = callHandler(
                [&] { fs_->handlers_.onSetEndOfFile(fs_, &rec->info, attr->st_size); });
        } else {
            // Windows truncates through a handle: a short open for writing around the event.
            CBFileInfo info;
            CBHandleInfo handle;
            code = openEvent(path, KIT_ACCESS_WRITE, KIT_ATTR_NORMAL, &info, &handle, false);
            if (code == 0) {
                code = callHandler(
                    [&] { fs_->handlers_.onSetEndOfFile(fs_, &info, attr->st_size); });
                closeEvent(&info, &handle);
            }
        }
        if (code != 0) {
            fuse_reply_err(req, linuxErrnoFromWinError(code));
            return;
        }
    }
    const int timeBits = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                         FUSE_SET_ATTR_MTIME_NOW;
    if (toSet & (FUSE_SET_ATTR_MODE | timeBits)) {
        // The current entry is asked for only when something of it is kept: the hidden and
        // system bits across a chmod, or the time a utimens leaves out.
        const int accessBits = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW;
        const int writeBits = FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW;
        // True when exactly one of the two times is given: setting only the access time needs the
        // current write time, while setting both needs nothing from the host.
        bool oneTime = ((toSet & accessBits) != 0) != ((toSet & writeBits) != 0);
        EntryInfo current;
        if ((toSet & FUSE_SET_ATTR_MODE) || oneTime) {
            code = existingInfo(path, &current);
        } else {
            current.exists = true;
            current.attributes = knownAttributes(ino);
        }
        if (code == 0) {
            // Stays 0 unless the mode changes, so a request for times alone passes no new
            // attributes.
            uint32_t attributes = 0;
            if (toSet & FUSE_SET_ATTR_MODE) {
                // Only the permission bits are taken from the request; the file type comes from
                // the current entry, so that a chmod cannot turn a folder into a file.
                mode_t mode = attr->st_mode & 07777;
                if (current.attributes & KIT_ATTR_DIRECTORY) {
                    mode |= S_IFDIR;
                }
                attributes = attributesFromMode(mode, current.attributes);
            }
            uint64_t accessTime = current.lastAccessTime;
            uint64_t writeTime = current.lastWriteTime;
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            // The kernel can set the plain time bit together with the NOW bit, so NOW is tested
            // first. One clock reading serves both times, which makes them equal after a touch.
            if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
                accessTime = unixTimeToFileTime(now);
            } else if (toSet & FUSE_SET_ATTR_ATIME) {
                accessTime = unixTimeToFileTime(attr->st_atim);
            }
            if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
                writeTime = unixTimeToFileTime(now);
            } else if (toSet & FUSE_SET_ATTR_MTIME) {
                writeTime = unixTimeToFileTime(attr->st_mtim);
            }
            bool times = (toSet & timeBits) != 0;
            CBFileInfo info;
            CBHandleInfo handle;
            code = openEvent(path, KIT_ACCESS_ATTRIBUTES, current.attributes, &info, &handle,
                             false);
            if (code == 0) {
                code = callHandler([&] {
                    // Null pointers stand for times that are not being set. If only one time was
                    // requested, the other is passed with its current value.
                    fs_->handlers_.onSetFileAttributes(fs_, &info, &handle, nullptr,
                                                       times ? &accessTime : nullptr,
                                                       times ? &writeTime : nullptr, nullptr,
                                                       attributes);
                });
                closeEvent(&info, &handle);
            }
        }
        if (code != 0) {
            fuse_reply_err(req, linuxErrnoFromWinError(code));
            return;
        }
    }
    replyAttr(req, ino, path);
}

// Opens a file for the host and registers a record whose address becomes the kernel's file handle.
// Every way out after addRecord either answers with that record or drops it again.
void Storage::opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // Only once the kernel has taken the init reply, which would cut the window back.
    if (!readaheadRaised_.exchange(true)) {
        raiseReadahead(connection_);
    }
    std::u16string path;
    if (!pathOf(ino, &path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // Fresh attributes: the open event gets the file's attributes, and the page cache is kept
    // only while size and modification time are unchanged.
    EntryInfo info;
    int code = existingInfo(path, &info);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    std::shared_ptr<OpenRecord> rec = addRecord(ino);
    rec->desiredAccess = accessFromOpenFlags(fi->flags);
    rec->attributes = info.attributes;
    code = openEvent(path, rec->desiredAccess, rec->attributes, &rec->info, &rec->handle, false);
    if (code != 0) {
        failOpen(req, rec.get(), code, false);
        return;
    }
    rec->open = true;
    bool truncated = (fi->flags & O_TRUNC) != 0;
    if (truncated) {
        code = callHandler([&] { fs_->handlers_.onSetEndOfFile(fs_, &rec->info, 0); });
        if (code != 0) {
            failOpen(req, rec.get(), code, true);
            return;
        }
    }
    // The local shared_ptr ends with this method, but the copy in records_ keeps the address valid
    // until the release.
    fi->fh = reinterpret_cast<uint64_t>(rec.get());
    fi->keep_cache = keepCache(ino, info, truncated) ? 1 : 0;
    // Without a flush event a close(2) need not wait for a round trip.
    fi->noflush = fs_->handlers_.onFlushBuffers ? 0 : 1;
    // If the kernel did not take the answer, as when the open was interrupted, no release will
    // follow, so the record is closed here.
    if (fuse_reply_open(req, fi) != 0) {
        opRelease(nullptr, fi);
    }
}

void Storage::opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                       fuse_file_info* fi) {
    std::u16string path;
    if (!requestPath(req, parent, name, &path)) {
        return;
    }
    // The inode is not known before the entry exists, so the record starts without a node.
    std::shared_ptr<OpenRecord> rec = addRecord(0);
    rec->desiredAccess = accessFromOpenFlags(fi->flags);
    // Any write bit makes a normal file: 0644 gives NORMAL, 0444 gives READONLY.
    rec->attributes = (mode & 0222) ? KIT_ATTR_NORMAL : KIT_ATTR_READONLY;
    int code =
        openEvent(path, rec->desiredAccess, rec->attributes, &rec->info, &rec->handle, true);
    if (code != 0) {
        failOpen(req, rec.get(), code, false);
        return;
    }
    rec->open = true;
    EntryInfo info;
    // Read back after the create, so that the reply carries the host's own times and attributes.
    code = existingInfo(path, &info);
    if (code != 0) {
        failOpen(req, rec.get(), code, true);
        return;
    }
    // The record gets its node (and counts on it) in replyEntry.
    fi->fh = reinterpret_cast<uint64_t>(rec.get());
    fi->noflush = fs_->handlers_.onFlushBuffers ? 0 : 1;
    replyEntry(req, parent, name, info, true, fi);
}

void Storage::opRead(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
    OpenRecord* rec = recordOf(fi);
    // Shared, so reads and writes on one record run side by side, while a release or a rename,
    // which take it exclusively, wait for them and hold off new ones.
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    // broken marks a record whose reopening after a rename failed; the host has no open file
    // behind it.
    if (rec->broken || !rec->open) {
        fuse_reply_err(req, EIO);
        return;
    }
    // Each worker keeps its own buffer, grown to the largest read it has served, which avoids an
    // allocation per request.
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    uint32_t got = 0;
    int code = callHandler([&] {
        fs_->handlers_.onReadFile(fs_, &rec->info, off, buffer.data(),
                                  static_cast<uint32_t>(size), &got);
    });
    // Reading past the end is normal on Linux and is answered with no bytes, not with an error.
    if (code == KIT_ERROR_HANDLE_EOF) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    // The count comes from the host and is limited to the requested size, so the reply cannot run
    // beyond the buffer's requested part. Fewer bytes make a short read.
    fuse_reply_buf(req, buffer.data(), std::min<size_t>(got, size));
}

void Storage::opWrite(fuse_req_t req, const char* buf, size_t size, off_t off,
                      fuse_file_info* fi) {
    OpenRecord* rec = recordOf(fi);
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    if (rec->broken || !rec->open) {
        fuse_reply_err(req, EIO);
        return;
    }
    uint32_t written = 0;
    int code = callHandler([&] {
        fs_->handlers_.onWriteFile(fs_, &rec->info, off, buf, static_cast<uint32_t>(size),
                                   &written);
    });
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    // A smaller count is passed on as a short write, and the writer decides whether to send the
    // rest; a count above the request is cut to it.
    fuse_reply_write(req, std::min<size_t>(written, size));
}

void Storage::opFlush(fuse_req_t req, fuse_file_info* fi) {
    OpenRecord* rec = recordOf(fi);
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    if (rec->broken || !rec->open) {
        fuse_reply_err(req, EIO);
        return;
    }
    int code = 0;
    // Without a flush event there is nothing to push out, and success is reported.
    if (fs_->handlers_.onFlushBuffers) {
        code = callHandler([&] { fs_->handlers_.onFlushBuffers(fs_, &rec->info); });
    }
    fuse_reply_err(req, code == 0 ? 0 : linuxErrnoFromWinError(code));
}

// Also ends a record whose open could not be answered (req null).
void Storage::opRelease(fuse_req_t req, fuse_file_info* fi) {
    OpenRecord* rec = recordOf(fi);
    // Holds the record through dropRecord, which removes the table's own reference, since the
    // guard being used is part of the record. A pointer no longer in the table, because
    // closeLeftRecords has cleared it, is not touched at all.
    std::shared_ptr<OpenRecord> keep;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = records_.find(rec);
        if (it != records_.end()) {
            keep = it->second;
        }
    }
    if (keep) {
        // Exclusive, so reads and writes still running on the record finish before its close
        // event. It is released again before dropRecord takes the table lock.
        std::unique_lock<std::shared_mutex> guard(rec->guard);
        closeRecordGuarded(rec);
        guard.unlock();
        dropRecord(rec);
    }
    if (req != nullptr) {
        fuse_reply_err(req, 0);
    }
}

// Opens the folder only; the host is asked for its entries at the first opReaddir. The directory
// flag is what later makes closeRecordGuarded close the enumeration too.
void Storage::opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    if (!pathOf(ino, &path)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::shared_ptr<OpenRecord> rec = addRecord(ino);
    rec->directory = true;
    rec->desiredAccess = KIT_ACCESS_READ;
    rec->attributes = KIT_ATTR_DIRECTORY;
    int code = openEvent(path, rec->desiredAccess, rec->attributes, &rec->info, &rec->handle,
                         false);
    if (code != 0) {
        failOpen(req, rec.get(), code, false);
        return;
    }
    rec->open = true;
    fi->fh = reinterpret_cast<uint64_t>(rec.get());
    if (fuse_reply_open(req, fi) != 0) {
        opRelease(nullptr, fi);
    }
}

// Answers one chunk of a listing from a snapshot held in the record. Offsets are positions: 0 is
// ".", 1 is "..", and snapshot entry n is at n + 2. Each entry carries the offset of the one after
// it, so with 3 files entry 0 is sent with offset 3, and a request at 3 goes on with entry 1.
void Storage::opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                        fuse_file_info* fi, bool plus) {
    OpenRecord* rec = recordOf(fi);
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    if (rec->broken || !rec->open) {
        fuse_reply_err(req, EIO);
        return;
    }
    // The guard is only shared, so two listings on one handle could otherwise refill the snapshot
    // while the other reads it.
    std::lock_guard<std::mutex> listing(rec->listingMutex);
    if (off == 0 || !rec->snapshotValid) {
        // A listing from the start (again, after rewinddir) asks the host anew, with restart.
        int code = enumerate(rec, &rec->snapshot, SIZE_MAX);
        if (code != 0) {
            rec->snapshotValid = false;
            fuse_reply_err(req, linuxErrnoFromWinError(code));
            return;
        }
        rec->snapshotValid = true;
    }
    std::vector<char> out(size);
    size_t used = 0;
    const size_t total = rec->snapshot.size() + 2;
    for (size_t index = static_cast<size_t>(off); index < total; ++index) {
        const char* name;
        struct stat st;
        bool dot = index < 2;
        // Both dot entries carry the folder's own inode. In the plus form their entry inode stays
        // 0, so the kernel takes no reference for them.
        if (dot) {
            name = index == 0 ? "." : "..";
            memset(&st, 0, sizeof st);
            st.st_ino = ino;
            st.st_mode = S_IFDIR;
        } else {
            name = rec->snapshot[index - 2].name.c_str();
        }
        char* dest = out.data() + used;
        size_t room = size - used;
        size_t need;
        if (plus) {
            // With a null buffer libfuse only returns the size the entry needs.
            need = fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0);
            if (need > room) {
                break;
            }
            fuse_entry_param e;
            memset(&e, 0, sizeof e);
            if (dot) {
                e.attr = st;
            } else {
                // The kernel takes a reference to every entry it receives: count it only now
                // that the entry fits.
                const ListedEntry& entry = rec->snapshot[index - 2];
                e.ino = linkNode(ino, entry.name, false);
                rememberAttributes(e.ino, entry.info.attributes);
                e.attr_timeout = cacheSeconds_;
                e.entry_timeout = cacheSeconds_;
                fillStat(entry.info, e.ino, &e.attr);
            }
            fuse_add_direntry_plus(req, dest, room, name, &e, static_cast<off_t>(index + 1));
        } else {
            if (!dot) {
                const ListedEntry& entry = rec->snapshot[index - 2];
                // A plain listing gives the kernel no reference, so no node is made for a name
                // that has none.
                fuse_ino_t known = findNode(ino, entry.name);
                fillStat(entry.info, known != 0 ? known : kUnknownIno, &st);
            }
            need = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
            if (need > room) {
                break;
            }
            fuse_add_direntry(req, dest, room, name, &st, static_cast<off_t>(index + 1));
        }
        used += need;
    }
    // An offset at or past the total leaves used at 0, and an empty answer tells the kernel that
    // the listing has ended.
    fuse_reply_buf(req, out.data(), used);
}

void Storage::opReleasedir(fuse_req_t req, fuse_file_info* fi) { opRelease(req, fi); }

// A folder is made by a create event with the directory attribute, whose handle is closed at once.
// The mode has no counterpart and is ignored.
void Storage::opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    std::u16string path;
    if (!requestPath(req, parent, name, &path)) {
        return;
    }
    CBFileInfo info;
    CBHandleInfo handle;
    int code = openEvent(path, KIT_ACCESS_READ, KIT_ATTR_DIRECTORY, &info, &handle, true);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    closeEvent(&info, &handle);
    EntryInfo entry;
    code = existingInfo(path, &entry);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    replyEntry(req, parent, name, entry, true, nullptr);
}

// Windows deletes through a handle: a short open with DELETE access, the questions, the close,
// then the delete event.
int Storage::removeEntry(fuse_ino_t parent, const std::string& name, bool directory) {
    std::u16string path;
    if (!childPath(parent, name.c_str(), &path)) {
        return ENOENT;
    }
    CBFileInfo info;
    CBHandleInfo handle;
    int code = openEvent(path, KIT_ACCESS_DELETE,
                         directory ? KIT_ATTR_DIRECTORY : KIT_ATTR_NORMAL, &info, &handle, false);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    if (directory) {
        bool empty = false;
        code = queryEmpty(&info, &handle, path, &empty);
        if (code != 0 || !empty) {
            // The handle is closed on this way out as well, since every successful open event must
            // be matched by a close.
            closeEvent(&info, &handle);
            return code != 0 ? linuxErrnoFromWinError(code) : ENOTEMPTY;
        }
    }
    // A host that does not touch the answer permits the delete.
    bool canDelete = true;
    code = callHandler(
        [&] { fs_->handlers_.onCanFileBeDeleted(fs_, &info, &handle, &canDelete); });
    closeEvent(&info, &handle);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    if (!canDelete) {
        return EACCES;
    }
    code = callHandler([&] { fs_->handlers_.onDeleteFile(fs_, &info); });
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    // Only after the host has confirmed the delete; with an earlier failure the name must go on
    // leading to its node.
    unlinkName(parent, name);
    return 0;
}

void Storage::opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    if (badName(name)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    fuse_reply_err(req, removeEntry(parent, name, directory));
}

// Returns 0 for an empty folder, ENOTEMPTY for a filled one, or the errno of a failed event. It
// opens a handle of its own because the emptiness question needs one.
int Storage::checkFolderEmpty(const std::u16string& path) {
    CBFileInfo info;
    CBHandleInfo handle;
    int code = openEvent(path, KIT_ACCESS_READ, KIT_ATTR_DIRECTORY, &info, &handle, false);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    bool empty = false;
    code = queryEmpty(&info, &handle, path, &empty);
    closeEvent(&info, &handle);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    return empty ? 0 : ENOTEMPTY;
}

// One rename event with the open records of the name and below it closed around it (the
// host's records follow the path) and reopened under their new paths.
int Storage::renameStep(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                        const std::string& newName) {
    std::u16string oldPath, newPath;
    if (!childPath(parent, name.c_str(), &oldPath) ||
        !childPath(newParent, newName.c_str(), &newPath)) {
        return ENOENT;
    }
    std::vector<std::shared_ptr<OpenRecord>> moved;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = names_.find({parent, name});
        if (it != names_.end()) {
            fuse_ino_t top = it->second;
            for (auto& entry : records_) {
                // Climbs from each record's node towards the root: with "\a\b\c" open and "\a"
                // renamed, c leads to b and then to a, which matches, so the record is included.
                for (fuse_ino_t cur = entry.second->node; cur != 0 && cur != FUSE_ROOT_ID;) {
                    if (cur == top) {
                        moved.push_back(entry.second);
                        break;
                    }
                    auto n = nodes_.find(cur);
                    cur = n == nodes_.end() ? 0 : n->second.parent;
                }
            }
        }
    }
    // Always in the same order, so that two renames over nested names cannot deadlock.
    std::sort(moved.begin(), moved.end());
    // Declared after moved and so destroyed before it: each guard is unlocked while its record
    // still exists. The guards are held to the end of the method, so reads and writes wait through
    // the rename instead of meeting a closed record.
    std::vector<std::unique_lock<std::shared_mutex>> guards;
    std::vector<OpenRecord*> closed;
    for (auto& rec : moved) {
        guards.emplace_back(rec->guard);
        if (rec->open && !rec->broken) {
            closeRecordGuarded(rec.get());
            closed.push_back(rec.get());
        }
    }
    CBFileInfo info;
    info.path_ = oldPath;
    int code =
        callHandler([&] { fs_->handlers_.onRenameOrMoveFile(fs_, &info, newPath.c_str()); });
    if (code == 0) {
        // Done before the reopening, so that pathOf() yields the new paths. After a failed rename
        // the table is unchanged and the records are reopened under their old ones.
        moveName(parent, name, newParent, newName);
    }
    for (OpenRecord* rec : closed) {
        std::u16string path;
        int reopen = pathOf(rec->node, &path) ? 0 : static_cast<int>(ERROR_FILE_NOT_FOUND);
        if (reopen == 0) {
            reopen = openEvent(path, rec->desiredAccess, rec->attributes, &rec->info,
                               &rec->handle, false);
        }
        if (reopen != 0) {
            kitLog("reopening %s after a rename failed with %d", utf16ToUtf8(path).c_str(),
                   reopen);
            // The rename itself has succeeded or failed already and its result stands. Reads and
            // writes on this record are answered with EIO from now on, and its release sends no
            // second close.
            rec->broken = true;
        } else {
            rec->open = true;
        }
    }
    return code == 0 ? 0 : linuxErrnoFromWinError(code);
}

// Renames with POSIX replacement on top of a host rename that needs a free name. Without a target
// one step does it. With one, types and emptiness are checked first, then the target is moved
// aside, the source moved in and the set-aside entry deleted.
void Storage::opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned int flags) {
    if (badName(name) || badName(newName) || (flags & RENAME_EXCHANGE) != 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::u16string source, target;
    if (!childPath(parent, name, &source) || !childPath(newParent, newName, &target)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    EntryInfo targetInfo;
    int code = getInfo(target, &targetInfo);
    if (code != 0 && !isNotFound(code)) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    if (code != 0 || !targetInfo.exists) {
        fuse_reply_err(req, renameStep(parent, name, newParent, newName));
        return;
    }
    if (flags & RENAME_NOREPLACE) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    // Renaming an entry to itself succeeds with no effect and raises no rename event. Without this
    // return the entry would be set aside and then be missing as the source.
    if (source == target) {
        fuse_reply_err(req, 0);
        return;
    }
    EntryInfo sourceInfo;
    code = existingInfo(source, &sourceInfo);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    // The drive's rename never replaces; POSIX callers (editors, git, rsync) expect it to. The
    // target is set aside under a hidden name, the source takes its name, and only then is the
    // set-aside entry deleted, so that no step loses data.
    bool sourceDir = (sourceInfo.attributes & KIT_ATTR_DIRECTORY) != 0;
    bool targetDir = (targetInfo.attributes & KIT_ATTR_DIRECTORY) != 0;
    if (!sourceDir && targetDir) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (sourceDir && !targetDir) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    // As POSIX requires, only an empty folder may be replaced; this is checked before anything has
    // been moved.
    if (targetDir) {
        int rc = checkFolderEmpty(target);
        if (rc != 0) {
            fuse_reply_err(req, rc);
            return;
        }
    }
    std::string aside;
    std::u16string targetFolder;
    pathOf(newParent, &targetFolder);
    // Looks for a free name, for example ".kx-replaced-4711-3" for process 4711 and counter 3. The
    // counter is raised under the table lock, so simultaneous renames try different names. A name
    // that exists, or whose query fails, leads to the next number, 16 times at most.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t n;
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            n = ++asideCounter_;
        }
        std::string candidate = ".kx-replaced-" + std::to_string(getpid()) + "-" + std::to_string(n);
        EntryInfo probe;
        int probeCode = getInfo(joinPath(targetFolder, candidate), &probe);
        if (isNotFound(probeCode) || (probeCode == 0 && !probe.exists)) {
            aside = candidate;
            break;
        }
    }
    if (aside.empty()) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    // The set-aside name must be known to the table so that the target's records follow it.
    int rc = renameStep(newParent, newName, newParent, aside);
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    rc = renameStep(parent, name, newParent, newName);
    if (rc != 0) {
        // The target still exists under its set-aside name and is put back, after which the caller
        // gets the first error and not the result of the restoration.
        int back = renameStep(newParent, aside, newParent, newName);
        if (back != 0) {
            kitLog("restoring %s after a failed replace failed (errno %d)", newName, back);
        }
        fuse_reply_err(req, rc);
        return;
    }
    int removed = removeEntry(newParent, aside, targetDir);
    // The source already has its new name, so the rename counts as done and a leftover set-aside
    // entry is only logged.
    if (removed != 0) {
        kitLog("removing the replaced entry %s failed (errno %d)", aside.c_str(), removed);
    }
    fuse_reply_err(req, 0);
}

// Both events must succeed before anything is reported; the first failure is returned as the
// errno.
void Storage::opStatfs(fuse_req_t req) {
    uint64_t total = 0, free = 0;
    uint32_t id = 0;
    int code = callHandler([&] { fs_->handlers_.onGetVolumeSize(fs_, &total, &free); });
    if (code == 0) {
        code = callHandler([&] { fs_->handlers_.onGetVolumeId(fs_, &id); });
    }
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    struct statvfs st;
    memset(&st, 0, sizeof st);
    st.f_bsize = fs_->GetBytesPerSector();
    // f_blocks and the free counts are in units of f_frsize, so the host's figures count as
    // sectors: 2048 sectors of 512 bytes show as 1 MiB.
    st.f_frsize = fs_->GetBytesPerSector();
    st.f_blocks = total;
    st.f_bfree = free;
    // Equal to the free count, since no part is held back for root.
    st.f_bavail = free;
    st.f_fsid = id;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

}  // namespace kit
