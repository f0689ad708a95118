// Create, remove and rename: changes of the drive's namespace, on the local copy or through the
// agent.
#include <cerrno>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"

bool KXFileSystem::createFile(const char*, bool, int, uint32_t&) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::createDir(const char*, int) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::removeFile(const char*) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::removeDir(const char*) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::rename(const char*, const char*) {
    errno = kNotImplementedErrno;
    return false;
}

void KXFileSystem::removeFileNode(KXFile*, KXFolder*) {
    throwNotImplemented("removeFileNode");
}

void KXFileSystem::removeFolderNode(KXFile*, KXFolder*) {
    throwNotImplemented("removeFolderNode");
}

void KXFileSystem::removeLocalDir(const std::string&) {
    throwNotImplemented("removeLocalDir");
}

bool KXFileSystem::rename(uint32_t, const std::string&, uint32_t, const std::string&) {
    errno = kNotImplementedErrno;
    return false;
}
