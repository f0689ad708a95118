// Directory handles: one open folder listing, read in steps from an offset over a snapshot of the
// folder's children.
#include <cerrno>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"

DirHandle* KXFileSystem::openDir(const char*) {
    errno = kNotImplementedErrno;
    return nullptr;
}

bool KXFileSystem::readDir(DirHandle*, int32_t& offset, DirEntry&) {
    errno = kNotImplementedErrno;
    offset = -1;
    return false;
}

void KXFileSystem::releaseDirHandle(DirHandle* handle) {
    delete handle;
}

DirHandle* KXFileSystem::newDirHandle(KXFolder*, const std::string&) {
    throwNotImplemented("newDirHandle");
}
