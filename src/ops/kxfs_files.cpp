// The operations on files. Each call into KXFileSystem takes the file-system mutex for its own
// duration; reads, writes, truncations and flushes of a local copy go to the handle's descriptor
// outside any lock, and the download wait runs without the mutex.
#include <cerrno>
#include <string>

#include "KXFuse/KXFileHandle.h"
#include "KXFuse/KXFileSystem.h"
#include "common/log.h"
#include "common/posix.h"
#include "ops/kxfs.h"
#include "ops/ops_frame.h"
#include "ops/ops_util.h"
#include "platform/kx_errno.h"

KXFileSystem* g_fileSystem = nullptr;

namespace {

KXFileHandle* handleOf(FuseFileInfo* fi) {
    return fi != nullptr ? static_cast<KXFileHandle*>(fi->fh) : nullptr;
}

void traceHandle(const char* name, const KXFileHandle* handle) {
    if (g_traceEnabled) {
        traceOp(name, handle->path().c_str(), handleToString(handle).c_str());
    }
}

// A handle whose descriptor is not open yet opens its local copy now; false with errno (EACCES
// while the file has no local copy).
bool ensureDescriptor(KXFileHandle* handle) {
    return handle->descriptor() >= 0 || (handle->openLocal() && handle->descriptor() >= 0);
}

// The descriptor that the release before a rename left in the record for this reopen, or -1.
int takeKeptDescriptor(FuseFileInfo* fi) {
    if (!fi->reopening) {
        return -1;
    }
    const int fd = fi->keptDescriptor;
    fi->reopening = false;
    fi->keptDescriptor = -1;
    return fd;
}

void dropKeptDescriptor(FuseFileInfo* fi) {
    const int fd = takeKeptDescriptor(fi);
    if (fd >= 0) {
        kxCloseKeepingErrno(fd);
    }
}

}  // namespace

int32_t kxfs_getattr(const char* path, KXStat* st) {
    static const char* const kName = "kxfs_getattr";
    if (g_traceEnabled) {
        traceOp(kName, path, nullptr);
    }
    uint32_t inode = 0;
    bool local = false;
    if (!g_fileSystem->getFile(path, inode, &local)) {
        return finish(kName, failStep(kName, 384));
    }
    if (local) {
        // The local copy knows the hidden and system bits and the times the tree may not have.
        std::string real;
        if (!g_fileSystem->realPath(path, real)) {
            return finish(kName, failStep(kName, 389));
        }
        if (posix_stat(real.c_str(), st) != 0) {
            return finish(kName, failStep(kName, 391));
        }
    } else if (!g_fileSystem->getStats(inode, *st)) {
        return finish(kName, failStep(kName, 393));
    }
    return 0;
}

int32_t kxfs_access(const char* path, int32_t mask) {
    static const char* const kName = "kxfs_access";
    if (g_traceEnabled) {
        traceOp(kName, path, std::to_string(mask).c_str());
    }
    uint32_t inode = 0;
    KXStat st{};
    if (!g_fileSystem->getFile(path, inode) || !g_fileSystem->getStats(inode, st)) {
        return finish(kName, failStep(kName, 430));
    }
    struct Need {
        int32_t maskBit;
        uint16_t modeBit;
    };
    static const Need kNeeds[] = {{1, KX_S_IEXEC}, {2, KX_S_IWRITE}, {4, KX_S_IREAD}};
    for (const Need& need : kNeeds) {
        if ((mask & need.maskBit) != 0 && (st.mode & need.modeBit) == 0) {
            return finish(kName, -KX_EACCES);
        }
    }
    return 0;
}

int32_t kxfs_open(const char* path, FuseFileInfo* fi) {
    static const char* const kName = "kxfs_open";
    if (fi == nullptr) {
        return badContext(kName, path);
    }
    if (g_traceEnabled) {
        traceOp(kName, path, openFlagsToString(fi->flags).c_str());
    }
    uint32_t inode = 0;
    bool local = false;
    int32_t result = 0;
    KXFileHandle* handle = nullptr;
    if (!g_fileSystem->getFile(path, inode, &local)) {
        dropKeptDescriptor(fi);
        result = failStep(kName, 1321);
    } else {
        const int kept = takeKeptDescriptor(fi);
        handle = new KXFileHandle(*g_fileSystem, inode, fi->flags, local,
                                  kept >= 0 ? KXFileHandle::LocalOpen::OnFirstUse
                                            : KXFileHandle::LocalOpen::AtOnce);
        if (kept >= 0) {
            handle->keepDescriptor(kept);
            handle->openLocal();
        }
        // The local open reports through errno, which the host query may change.
        const int openError = errno;
        // Only a read of a file without local copy asks the flag (a local one reads its open
        // copy): a local open spares the look at the caller's image unless its trace line is on.
        if (!local || g_traceEnabled) {
            handle->setMayDownload(allowDownload(inode));
        }
        handle->setPath(path);
        fi->fh = handle;
        if (local && handle->descriptor() < 0) {
            errno = openError;
            result = failStep(kName, 1321);
        } else if ((fi->flags & (KX_O_WRONLY | KX_O_RDWR)) != 0 && !local &&
                   (!g_fileSystem->download(inode) || !ensureDescriptor(handle))) {
            // A write must go to a complete local copy, whoever writes. The copy is opened now,
            // with the rights this open was granted: a chmod before the first write must not
            // take them away.
            result = failStep(kName, 1321);
        }
    }
    if (result == 0) {
        if (g_traceEnabled) {
            logMessage(LOG_TRACE, "%s() : %s", kName, handleToString(handle).c_str());
        }
        return 0;
    }
    if (handle != nullptr) {
        handle->close();
        delete handle;
        fi->fh = nullptr;
    }
    return finish(kName, result);
}

int32_t kxfs_read(const char* path, char* buffer, uint32_t size, int32_t offset,
                  FuseFileInfo* fi) {
    static const char* const kName = "kxfs_read";
    KXFileHandle* handle = handleOf(fi);
    if (handle == nullptr) {
        return badContext(kName, path);
    }
    traceHandle(kName, handle);
    if (!handle->mayRead()) {
        // A shell process browsing past a server-only file must not download it.
        logMessage(LOG_TRACE, "Blocking read for file \"%s\" for %s", handle->path().c_str(),
                   callerName());
        return finish(kName, -KX_EACCES);
    }
    if (handle->descriptor() < 0) {
        if (!handle->isLocalAtOpen()) {
            logMessage(LOG_TRACE, "Fetching file \"%s\" for %s", handle->path().c_str(),
                       callerName());
            if (!handle->download()) {
                return finish(kName, failStep(kName, 1365));
            }
        }
        if (!ensureDescriptor(handle)) {
            return finish(kName, failStep(kName, 1359));
        }
    }
    const int n = posix_pread(handle->descriptor(), buffer, size, offset);
    if (n < 0) {
        return finish(kName, failStep(kName, 1362));
    }
    return n;
}

int32_t kxfs_write(const char* path, const char* data, uint32_t size, int32_t offset,
                   FuseFileInfo* fi) {
    static const char* const kName = "kxfs_write";
    KXFileHandle* handle = handleOf(fi);
    if (handle == nullptr) {
        return badContext(kName, path);
    }
    traceHandle(kName, handle);
    if (!ensureDescriptor(handle)) {
        return finish(kName, failStep(kName, 1385));
    }
    const int n = posix_pwrite(handle->descriptor(), data, size, offset);
    if (n < 0) {
        return finish(kName, failStep(kName, 1387));
    }
    // Closing the handle then takes the new size and times into the tree; a listing meanwhile
    // shows the size written so far.
    handle->setModified();
    g_fileSystem->writtenUpTo(handle->inode(), static_cast<int64_t>(offset) + n);
    return n;
}

int32_t kxfs_create(const char* path, uint16_t mode, FuseFileInfo* fi) {
    static const char* const kName = "kxfs_create";
    if (fi == nullptr) {
        return badContext(kName, path);
    }
    if (g_traceEnabled) {
        traceOp(kName, path, modeToString(mode).c_str());
    }
    uint32_t inode = 0;
    int descriptor = -1;
    if (!g_fileSystem->createFile(path, (fi->flags & KX_O_EXCL) != 0, mode, inode, fi->flags,
                                  &descriptor)) {
        return finish(kName, failStep(kName, 1251));
    }
    // The handle writes through the open that made the copy: a file created without write bits
    // could not be opened for writing again, yet its creator may write it. A name that existed
    // already comes without a descriptor: reopening it must neither create nor refuse it, and a
    // failed local open would be no error here, so its copy is opened by the first read, write
    // or truncation.
    auto* handle = new KXFileHandle(*g_fileSystem, inode, fi->flags & ~(KX_O_CREAT | KX_O_EXCL),
                                    true, KXFileHandle::LocalOpen::OnFirstUse);
    if (descriptor >= 0) {
        handle->keepDescriptor(descriptor);
    }
    handle->setPath(path);
    fi->fh = handle;
    return 0;
}

int32_t kxfs_flush(const char* path, FuseFileInfo* fi) {
    static const char* const kName = "kxfs_flush";
    KXFileHandle* handle = handleOf(fi);
    if (handle == nullptr) {
        return badContext(kName, path);
    }
    traceHandle(kName, handle);
    // The request is fsync(2) or fdatasync(2): a program that syncs counts on the data being on
    // the disk when the answer comes, so the local copy is synced, not merely its descriptor
    // duplicated and closed.
    if (handle->descriptor() >= 0 && kxFlushFile(handle->descriptor()) != 0) {
        return finish(kName, failStep(kName, 1431));
    }
    return 0;
}

int32_t kxfs_ftruncate(const char* path, int32_t size, FuseFileInfo* fi) {
    static const char* const kName = "kxfs_ftruncate";
    KXFileHandle* handle = handleOf(fi);
    if (handle == nullptr) {
        return badContext(kName, path);
    }
    traceHandle(kName, handle);
    if (!ensureDescriptor(handle)) {
        return finish(kName, failStep(kName, 659));
    }
    if (posix_ftruncate(handle->descriptor(), size) != 0) {
        return finish(kName, failStep(kName, 661));
    }
    // The next listing reports the new size at once, not only after the close: a copy of the
    // folder meanwhile would otherwise read up to the old one.
    handle->setModified();
    handle->updateStats();
    return 0;
}

int32_t kxfs_chmod(const char* path, uint16_t mode) {
    static const char* const kName = "kxfs_chmod";
    if (g_traceEnabled) {
        traceOp(kName, path, modeToString(mode).c_str());
    }
    uint32_t inode = 0;
    bool local = false;
    if (!g_fileSystem->getFile(path, inode, &local)) {
        return finish(kName, failStep(kName, 677));
    }
    if (!local) {
        // Attributes of a server-only file are not the agent's to keep.
        return 0;
    }
    std::string real;
    if (!g_fileSystem->realPath(path, real)) {
        return finish(kName, failStep(kName, 680));
    }
    if (posix_chmod(real.c_str(), mode) != 0) {
        return finish(kName, failStep(kName, 683));
    }
    // The next listing shows the new read-only bit.
    g_fileSystem->takeLocalStats(inode);
    return 0;
}

int32_t kxfs_utimens(const char* path, const FuseTimespec times[2]) {
    static const char* const kName = "kxfs_utimens";
    if (g_traceEnabled) {
        traceOp(kName, path, nullptr);
    }
    uint32_t inode = 0;
    bool local = false;
    if (!g_fileSystem->getFile(path, inode, &local)) {
        return finish(kName, failStep(kName, 702));
    }
    if (local) {
        std::string real;
        if (!g_fileSystem->realPath(path, real)) {
            return finish(kName, failStep(kName, 705));
        }
        if (posix_utime(real.c_str(), times) != 0) {
            return finish(kName, failStep(kName, 708));
        }
    }
    return 0;
}

int32_t kxfs_release(const char* path, FuseFileInfo* fi) {
    static const char* const kName = "kxfs_release";
    KXFileHandle* handle = handleOf(fi);
    if (handle == nullptr) {
        return badContext(kName, path);
    }
    fi->fh = nullptr;
    traceHandle(kName, handle);
    if (fi->reopening) {
        fi->keptDescriptor = handle->releaseDescriptor();
    }
    // close takes a written file's size and times into the tree before the destructor's
    // bookkeeping of the close runs.
    handle->close();
    delete handle;
    errno = 0;
    return 0;
}
