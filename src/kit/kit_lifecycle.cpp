// The storage's lifecycle: session, mount event, attach and detach, the end of the loop and the
// unmount event, teardown.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/kit_storage_internal.h"
#include "kit/kit_system.h"

namespace kit {

Storage::Storage(CallbackFileSystem* owner)
    : fs_(owner), uid_(getuid()), gid_(getgid()), cacheSeconds_(owner->cacheSeconds_) {
    Node root;
    root.lookups = 1;
    nodes_.emplace(FUSE_ROOT_ID, root);
}

Storage::~Storage() {
    try {
        destroy(true);
    } catch (...) {
    }
}

void Storage::mount() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (mountRan_ || sessionUsed_) {
            throw ECBFSConnectError(u"the storage is already mounted");
        }
        std::string product = processProduct();
        std::string options = "fsname=" + product + ",subtype=" + product + ",auto_unmount";
        const char* argv[] = {"kx-kit", "-o", options.c_str(), nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
        se_ = fuse_session_new(&args, &lowlevelOps(), sizeof(fuse_lowlevel_ops), this);
        fuse_opt_free_args(&args);
        if (se_ == nullptr) {
            throw ECBFSConnectError(KIT_ERROR_INTERNAL_ERROR, u"cannot create the FUSE session");
        }
        mountRan_ = true;
        unmountRan_ = false;
        cacheSeconds_ = fs_->cacheSeconds_;
        std::lock_guard<std::mutex> table(tableMutex_);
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

void Storage::attach(const char16_t* mountPoint, uint32_t flags) {
    char letter = driveLetterOf(mountPoint);
    if (letter == 0) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"a mount point is a drive letter");
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!mountRan_ || se_ == nullptr) {
        throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the storage is not mounted");
    }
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
    if (isMountPoint(folder)) {
        throw ECBFSConnectError(ERROR_ALREADY_EXISTS, u"the drive letter is in use");
    }
    if (fuse_session_mount(se_, folder.c_str()) != 0) {
        throw ECBFSConnectError(ERROR_GEN_FAILURE, u"cannot mount the storage");
    }
    sessionUsed_ = true;
    guard_ = startMountGuard(folder);
    folder_ = folder;
    mountPointText_ = mountPoint;
    mountFlags_ = flags;
    std::string type = "fuse." + processProduct();
    for (const MountEntry& e : readMountTable()) {
        if (e.mountPoint == folder && e.fsType == type) {
            connection_ = e.minor;
        }
    }
    readaheadRaised_ = false;
    // Before the first request, which may set an entry aside.
    std::vector<std::u16string> leftovers = aside_.open(processProduct(), letter);
    attached_ = true;
    loopStarted_ = true;
    loopEnded_ = false;
    readers_ = 0;
    detachedByUs_ = false;
    stopByUs_ = false;
    stopFromOutside_ = false;
    stopRequested_ = false;
    endedFromOutside_ = false;
    noticeStop_ = false;
    noticeThread_ = std::thread([this] { noticeLoop(); });
    {
        std::lock_guard<std::mutex> workers(workersMutex_);
        spawnClosed_ = false;
        readingEnded_ = false;
        busySince_ = 0;
        lastStart_ = 0;
        standbyAsleep_ = false;
        spawnWorkerLocked();  // the holder
        callStandbyLocked();
    }
    supervisor_ = std::thread([this] { supervise(); });
    openControl();
    registerAttached(this, folder_);
    startLeftovers(std::move(leftovers));
}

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
        detachedByUs_ = true;
    }
    // A busy mount is detached lazily: the letter is gone at once, the open files go on until
    // UnmountStorage ends the loop.
    int rc = unmountFolder(folder, false);
    if (rc == EBUSY) {
        rc = unmountFolder(folder, true);
    }
    if (rc != 0) {
        detachedByUs_ = false;
        throw ECBFSConnectError(static_cast<int32_t>(winErrorFromLinux(rc)),
                                utf8ToUtf16("cannot unmount the drive: " + std::string(strerror(rc))));
    }
    unregisterAttached(this);
    std::lock_guard<std::mutex> lock(stateMutex_);
    attached_ = false;
}

void Storage::stopFromOutside() {
    stopFromOutside_ = true;
    stopRequested_ = true;
    cancelReaders();
}

// The reading worker waits in a blocking read of the device, as libfuse's own loop does (one
// wake-up per request), with cancellation enabled only around that read. A stop needs no signal
// (the platform's signal thread owns signals): a cancelled reader leaves its read at once, the
// standby and idle workers are woken, a busy one finishes its request and then sees the stop.
void Storage::cancelReaders() {
    std::lock_guard<std::mutex> lock(workersMutex_);
    spawnClosed_ = true;
    for (auto& w : workers_) {
        pthread_cancel(w->thread.native_handle());
        w->cv.notify_all();
    }
}

// Ends the loop (if it still runs), joins it and closes the session. OnStorageUnmounted has run
// on the loop's last thread by then.
void Storage::endLoop() {
    std::thread supervisor;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!loopStarted_) {
            return;
        }
        loopStarted_ = false;
        supervisor = std::move(supervisor_);
    }
    stopByUs_ = true;
    stopRequested_ = true;
    cancelReaders();
    if (supervisor.joinable()) {
        if (supervisor.get_id() == std::this_thread::get_id()) {
            // Called from the unmount handler on the loop's last thread: it ends on its own.
            supervisor.detach();
        } else {
            supervisor.join();
        }
    }
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        noticeStop_ = true;
    }
    noticeCv_.notify_all();
    if (noticeThread_.joinable()) {
        noticeThread_.join();
    }
    closeControl();
    unregisterAttached(this);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (se_ != nullptr) {
            // Closes the device (a lazily detached mount with open files ends here) and removes
            // a mount that is still there.
            fuse_session_unmount(se_);
            fuse_session_destroy(se_);
            se_ = nullptr;
        }
        attached_ = false;
    }
    stopMountGuard(&guard_);
}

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
        if (code != 0) {
            kitLog("OnStorageUnmounted failed with %d", code);
        }
    }
}

void Storage::unmount() {
    bool started;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!mountRan_) {
            throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the storage is not mounted");
        }
        started = loopStarted_;
    }
    bool outside = endedFromOutside_ || stopFromOutside_;
    finish(started);
    if (outside) {
        throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the storage was unmounted from outside");
    }
}

void Storage::destroy(bool force) {
    bool started;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        started = loopStarted_;
    }
    if (started) {
        if (!force && attached_ && !loopEnded_) {
            int rc = unmountFolder(folder_, false);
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
    if (se_ != nullptr) {
        fuse_session_destroy(se_);
        se_ = nullptr;
    }
    mountRan_ = false;
    sessionUsed_ = false;
}

bool Storage::isMounted() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return mountRan_ && !unmountRan_;
}

int32_t Storage::countMountPoints() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return (attached_ && !loopEnded_) ? 1 : 0;
}

bool Storage::mountPoint(int32_t index, std::u16string* text, uint32_t* flags) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (index != 0 || !attached_ || loopEnded_) {
        return false;
    }
    *text = mountPointText_;
    *flags = mountFlags_;
    return true;
}

}  // namespace kit
