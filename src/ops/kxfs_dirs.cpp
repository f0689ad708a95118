// The start-up operation, the folder listings, the namespace operations and the volume
// statistics.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KXFuse/KXFileSystem.h"
#include "common/log.h"
#include "common/posix.h"
#include "ops/MountSettings.h"
#include "ops/kxfs.h"
#include "ops/ops_frame.h"
#include "ops/ops_util.h"
#include "platform/files.h"
#include "platform/win_error.h"

namespace {

DirHandle* dirHandleOf(FuseFileInfo* fi) {
    return fi != nullptr ? static_cast<DirHandle*>(fi->fh) : nullptr;
}

// The trace lines print addresses with "%x", as the lines always have: their low 32 bits.
unsigned low32(const void* address) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

void* kxfs_init(FuseConnInfo* /*conn*/) {
    try {
        logInit(g_logFileSetting.empty() ? nullptr : g_logFileSetting.c_str(), g_logLevelSetting);
        g_fileSystem = new KXFileSystem(g_agentPipePath, g_agentDatabasePath, g_spacesFolder,
                                        g_autoDeleteTimeout);
    } catch (...) {
        // A drive without its file system would fail every request; better to end at once, so
        // whoever started the mount sees it fail.
        logMessage(LOG_ERR, "Shutting down after unhandled exception while stating up.");
        exit(1);
    }
    return nullptr;
}

int32_t kxfs_mkdir(const char* path, uint16_t mode) {
    static const char* const kName = "kxfs_mkdir";
    if (g_traceEnabled) {
        traceOp(kName, path, modeToString(mode).c_str());
    }
    if (!g_fileSystem->createDir(path, mode)) {
        return finish(kName, failStep(kName, 536));
    }
    return 0;
}

int32_t kxfs_rmdir(const char* path) {
    static const char* const kName = "kxfs_rmdir";
    if (g_traceEnabled) {
        traceOp(kName, path, nullptr);
    }
    if (!g_fileSystem->removeDir(path)) {
        return finish(kName, failStep(kName, 560));
    }
    return 0;
}

int32_t kxfs_unlink(const char* path) {
    static const char* const kName = "kxfs_unlink";
    if (g_traceEnabled) {
        traceOp(kName, path, nullptr);
    }
    if (!g_fileSystem->removeFile(path)) {
        return finish(kName, failStep(kName, 548));
    }
    return 0;
}

int32_t kxfs_rename(const char* oldPath, const char* newPath) {
    static const char* const kName = "kxfs_rename";
    if (g_traceEnabled) {
        traceOp(kName, oldPath, newPath);
    }
    if (!g_fileSystem->rename(oldPath, newPath)) {
        return finish(kName, failStep(kName, 723));
    }
    return 0;
}

int32_t kxfs_opendir(const char* path, FuseFileInfo* fi) {
    static const char* const kName = "kxfs_opendir";
    if (fi == nullptr) {
        return badContext(kName, path);
    }
    if (g_traceEnabled) {
        traceOp(kName, path, nullptr);
    }
    DirHandle* handle = g_fileSystem->openDir(path);
    if (handle == nullptr) {
        return finish(kName, failStep(kName, 456));
    }
    fi->fh = handle;
    logMessage(LOG_TRACE, "DIRID: %d, %x, %x", static_cast<int>(handle->inode), low32(handle),
               low32(fi));
    return 0;
}

int32_t kxfs_readdir(const char* path, void* buffer, FuseFillDir filler, int32_t offset,
                     FuseFileInfo* fi) {
    static const char* const kName = "kxfs_readdir";
    DirHandle* handle = dirHandleOf(fi);
    if (handle == nullptr) {
        return badContext(kName, path);
    }
    if (g_traceEnabled) {
        traceOp(kName, std::to_string(handle->inode).c_str(), nullptr);
    }
    logMessage(LOG_TRACE, "DIRID: %d, %x", static_cast<int>(handle->inode), low32(handle));
    // The offset is where the host resumes; offset 0 takes a fresh snapshot of the folder.
    DirEntry entry;
    while (g_fileSystem->readDir(handle, offset, entry)) {
        if (filler(buffer, entry.name.c_str(), &entry.stat, offset) != 0) {
            return 0;
        }
    }
    // readDir tells the end (offset 0) from a failure (offset -1).
    if (offset == 0) {
        return 0;
    }
    return finish(kName, failStep(kName, 486));
}

int32_t kxfs_releasedir(const char* path, FuseFileInfo* fi) {
    static const char* const kName = "kxfs_releasedir";
    DirHandle* handle = dirHandleOf(fi);
    if (handle == nullptr) {
        return badContext(kName, path);
    }
    logMessage(LOG_TRACE, "Realease DIRID: %d, %x, %x", static_cast<int>(handle->inode),
               low32(handle), low32(fi));
    if (g_traceEnabled) {
        traceOp(kName, std::to_string(handle->inode).c_str(), nullptr);
    }
    // The record keeps the stale address; the host discards the record after this call.
    g_fileSystem->releaseDirHandle(handle);
    return 0;
}

int32_t kxfs_statfs(const char* path, FuseStatvfs* st) {
    static const char* const kName = "kxfs_statfs";
    if (g_traceEnabled) {
        traceOp(kName, path, nullptr);
    }
    // The drive is the disk that holds the spaces, whatever path the request names.
    memset(st, 0, sizeof(*st));
    uint64_t freeToCaller = 0;
    uint64_t totalBytes = 0;
    if (!kxDiskSpace(g_spacesFolder.c_str(), &freeToCaller, &totalBytes)) {
        logMessage(LOG_ERR, "GetDiskFreeSpaceEx() Error: %d", static_cast<int>(kxGetLastError()));
        return 0;
    }
    st->f_bsize = 512;
    st->f_frsize = 512;
    st->f_blocks = totalBytes / 512;
    st->f_bfree = freeToCaller / 512;
    return 0;
}
