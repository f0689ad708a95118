// Directory handles: the state of one open folder listing, which the host reads in steps from an
// offset (0 ".", 1 "..", n the child at snapshot element n - 2). The snapshot of the folder's
// children is taken when offset 0 is read, so a listing read in several calls neither repeats nor
// skips entries while other operations change the folder; each entry is looked up by its inode
// when it is read.
#include <cerrno>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"
#include "platform/kx_errno.h"

DirHandle* KXFileSystem::openDir(const char* path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        KXFile* node = resolvePath(path);
        if (!node->isFolder()) {
            throw KXFSException(kFileSystemSource, 875, path, KX_ENOTDIR);
        }
        return newDirHandle(static_cast<KXFolder*>(node), path);
    } catch (...) {
        reportFailure("KXFileSystem::openDir(\"%s\")", path);
        return nullptr;
    }
}

bool KXFileSystem::readDir(DirHandle* handle, int32_t& offset, DirEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        if (m_root->readDir(*handle, offset, entry)) {
            ++offset;
            errno = 0;
            return true;
        }
        offset = 0;
        errno = 0;
        return false;
    } catch (...) {
        reportFailure("KXFileSystem::readDir");
        offset = -1;
        return false;
    }
}

void KXFileSystem::releaseDirHandle(DirHandle* handle) {
    delete handle;
}

DirHandle* KXFileSystem::newDirHandle(KXFolder* folder, const std::string& path) {
    if (!folder->isLoaded()) {
        loadFolder(folder, &path);
    }
    DirHandle* handle = new DirHandle();
    handle->parentInode = folder->parentInode();
    handle->inode = folder->inode();
    return handle;
}
