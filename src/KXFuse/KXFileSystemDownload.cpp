// Downloads: the request to the agent under the mutex, the wait for the local copy without it.
#include <cerrno>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"

bool KXFileSystem::download(uint32_t) {
    errno = kNotImplementedErrno;
    return false;
}

void KXFileSystem::download(KXFile*) {
    throwNotImplemented("download");
}

void KXFileSystem::waitForDownload(uint32_t) {
    throwNotImplemented("waitForDownload");
}

void KXFileSystem::openHandle(uint32_t) {}

void KXFileSystem::closeHandle(uint32_t) {}

void KXFileSystem::pingFile(uint32_t) {}

bool KXFileSystem::setStats(uint32_t, const KXStat&) {
    errno = kNotImplementedErrno;
    return false;
}
