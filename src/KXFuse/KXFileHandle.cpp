// The per-open state of a file.
#include "KXFuse/KXFileHandle.h"

#include <cerrno>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"

KXFileHandle::KXFileHandle(KXFileSystem& fileSystem, uint32_t inode, int openFlags,
                           bool localAtOpen)
    : m_fileSystem(fileSystem), m_inode(inode), m_openFlags(openFlags), m_localAtOpen(localAtOpen) {}

KXFileHandle::~KXFileHandle() = default;

void KXFileHandle::close() {}

bool KXFileHandle::download() {
    return m_fileSystem.download(m_inode);
}

bool KXFileHandle::mayRead() {
    return m_localAtOpen || m_mayDownload || m_fileSystem.isReadAllowed(m_inode);
}

bool KXFileHandle::openLocal() {
    errno = kNotImplementedErrno;
    return false;
}

void KXFileHandle::updateStats() {}
