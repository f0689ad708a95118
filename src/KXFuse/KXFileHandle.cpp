// The per-open state of a file.
//
// Lifetime: the constructor counts the open (openHandle) and opens a local copy at once, unless
// the caller defers that; the descriptor of a server-only file, and a deferred one, is opened by
// the first read, write or truncate that needs it (a created file's by taking the create's own
// open, a reopened one's by taking the descriptor its open held before the rename);
// close takes a written copy's stat into the tree and closes the descriptor; the destructor counts
// the close (closeHandle), so the bookkeeping sees the file's final size and times.
#include "KXFuse/KXFileHandle.h"

#include <cerrno>
#include <string>

#include "KXFuse/KXFileSystem.h"
#include "common/log.h"
#include "common/posix.h"
#include "platform/kx_errno.h"

KXFileHandle::KXFileHandle(KXFileSystem& fileSystem, uint32_t inode, int openFlags,
                           bool localAtOpen, LocalOpen when)
    : m_fileSystem(fileSystem), m_inode(inode), m_openFlags(openFlags), m_localAtOpen(localAtOpen) {
    m_fileSystem.openHandle(m_inode);
    if (m_localAtOpen && when == LocalOpen::AtOnce) {
        // The open operation looks at the descriptor, not at this result.
        openLocal();
    }
}

KXFileHandle::~KXFileHandle() {
    m_fileSystem.closeHandle(m_inode);
    closeDescriptors();
}

void KXFileHandle::close() {
    if (m_modified) {
        updateStats();
        m_fileSystem.pingFile(m_inode);
    }
    closeDescriptors();
}

void KXFileHandle::closeDescriptors() {
    const int fd = m_descriptor.exchange(-1);
    if (fd >= 0) {
        kxClose(fd);
    }
    std::lock_guard<std::mutex> lock(m_openMutex);
    if (m_keptDescriptor >= 0) {
        kxClose(m_keptDescriptor);
        m_keptDescriptor = -1;
    }
}

int KXFileHandle::releaseDescriptor() {
    std::lock_guard<std::mutex> lock(m_openMutex);
    int fd = m_descriptor.exchange(-1);
    if (fd < 0) {
        fd = m_keptDescriptor;
        m_keptDescriptor = -1;
    }
    return fd;
}

int KXFileHandle::takeKeptDescriptor() {
    const int fd = m_keptDescriptor;
    m_keptDescriptor = -1;
    // A copy removed before the first use is not written or read unseen: the open fails as
    // opening the removed copy by its name would.
    if (!kxHasName(fd)) {
        kxCloseKeepingErrno(fd);
        return -1;
    }
    return fd;
}

bool KXFileHandle::download() {
    return m_fileSystem.download(m_inode);
}

bool KXFileHandle::mayRead() {
    return m_localAtOpen || m_mayDownload || m_fileSystem.isReadAllowed(m_inode);
}

bool KXFileHandle::openLocal() {
    if (m_descriptor >= 0) {
        return true;
    }
    // Two requests that both found no descriptor open: the second waits here and finds the first
    // one's descriptor, so none is opened twice and lost.
    std::lock_guard<std::mutex> lock(m_openMutex);
    if (m_descriptor >= 0) {
        return true;
    }
    std::string realPath;
    bool isLocal = false;
    if (!m_fileSystem.realPath(m_inode, realPath, &isLocal)) {
        return false;
    }
    if (!isLocal) {
        errno = KX_EACCES;
        return false;
    }
    const int fd = m_keptDescriptor >= 0 ? takeKeptDescriptor()
                                         : posix_open(realPath.c_str(), m_openFlags, 0);
    if (fd == -1) {
        logMessage(LOG_ERR, "open(\"%s\", %d) error: %d", realPath.c_str(), m_openFlags, errno);
        return false;
    }
    m_descriptor = fd;
    return true;
}

void KXFileHandle::updateStats() {
    if (m_modified) {
        m_fileSystem.takeLocalStats(m_inode);
    }
}
