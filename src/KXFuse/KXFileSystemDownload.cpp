// Downloads: the request to the agent under the mutex, the wait for the local copy without it; and
// the small operations behind open-file handles (open and close counts, the stat after a write).
//
// Download flags of a file without a local copy (the client sets "requested" when the agent
// accepts a request; only a complete copy, seen by a wait or an event, clears it):
//
//   neither local nor requested --request accepted--> requested
//   neither local nor requested --request failed-->   unchanged (the wait times out)
//   requested --wait sees the listed size-->          local, not requested, node holds the
//                                                     copy's mode and size, its times unchanged
//   requested --event finds the listed size-->        local, not requested
//   requested --another download-->                   unchanged: nothing sent, the caller waits
//   requested --wait ran out, stream opened again-->  still requested, but the next download asks
//                                                     again: the agent may have lost the request
//
// The copy counts as complete when its size on disk equals the size the tree holds for the file,
// read again at every look, so a size an event changes during the wait is the one compared. An
// agent may write the copy in place, so a shorter one, whoever reports it, may still be written.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"
#include "common/log.h"
#include "common/posix.h"
#include "platform/clock.h"
#include "platform/kx_errno.h"

namespace {

// The sleep between two looks at the local copy, and how many looks pass between two readings of
// the clock: the deadline is seen at most about a second late, and the clock costs nothing.
constexpr std::chrono::milliseconds kPollInterval(1);
constexpr int kPollsPerClockCheck = 1000;

// Whole seconds since 1970, as the deadline counts them.
uint64_t clockSeconds() {
    return nowMicros() / 1000000u;
}

// The open or close count of a handle's file, with the file-system mutex held. The counts only
// feed auto-delete: their failure must neither fail the open or close nor show to its caller,
// whose errno may still be waiting to be read.
void countHandle(KXRootFolder* root, KXClient* client, uint32_t inode,
                 void (KXClient::*count)(KXFile*)) {
    const int saved = errno;
    try {
        if (KXFile* node = root->getInode(inode)) {
            (client->*count)(node);
        }
    } catch (...) {
    }
    errno = saved;
}

}  // namespace

bool downloadStands(const KXFile* node, const PendingDownloads& pending) {
    if (!node->isDownloadRequested()) {
        return false;
    }
    auto it = pending.find(node->fileId());
    return it == pending.end() || it->second;
}

bool copyComplete(const KXFile* node, const KXStat& local) {
    if (!node->isDownloadRequested()) {
        return true;
    }
    KXStat listed{};
    node->getStat(listed);
    return local.size == listed.size;
}

void takeCompleteCopy(KXFile* node, const KXStat& local, PendingDownloads& pending) {
    node->setStat(local);
    node->setHasLocalCopy(true);
    node->setDownloadRequested(false);
    pending.erase(node->fileId());
}

void KXFileSystem::download(KXFile* node) {
    if (node == nullptr) {
        throw KXFSException(kFileSystemSource, 1444, "download()", KX_ENOENT);
    }
    // A folder is never downloaded, and a request that stands is not sent a second time.
    if (node->isFolder() || node->hasLocalCopy() || downloadStands(node, m_downloads)) {
        return;
    }
    std::string path;
    m_root->getPath(node, path);
    // The client only logs a refused or unanswered request; the wait that follows reports it as a
    // time-out. A file without agent id is asked for again each time.
    if (m_client->download(node, stripSpaceName(path.c_str())) && node->fileId() != 0) {
        m_downloads[node->fileId()] = true;
    }
}

bool KXFileSystem::download(uint32_t inode) {
    std::unique_lock<std::mutex> lock(m_mutex);
    try {
        KXFile* node = m_root->getInode(inode);
        if (node == nullptr) {
            throw KXFSException(kFileSystemSource, 1525, "KXFileSystem::download() inode not found",
                                KX_ENOENT);
        }
        download(node);
        // Other requests go on while the agent writes the copy.
        lock.unlock();
        waitForDownload(inode);
        return true;
    } catch (...) {
        if (lock.owns_lock()) {
            lock.unlock();
        }
        reportFailure("KXFileSystem::download(%d)", static_cast<int>(inode));
        return false;
    }
}

void KXFileSystem::waitForDownload(uint32_t inode) {
    const uint64_t deadline = clockSeconds() + m_downloadTimeout.load();
    std::string localPath;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        KXFile* node = m_root->getInode(inode);
        if (node == nullptr) {
            throw KXFSException(kFileSystemSource, 1467, "KXFileSystem::waitForDownload()",
                                KX_ENOENT);
        }
        m_root->realPath(node, localPath);
    }

    int polls = 0;
    for (;;) {
        KXStat local{};
        if (posix_stat(localPath.c_str(), &local) == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            KXFile* node = m_root->getInode(inode);
            if (node == nullptr) {
                throw KXFSException(kFileSystemSource, 1479, "KXFileSystem::waitForDownload()",
                                    KX_ENOENT);
            }
            KXStat listed{};
            node->getStat(listed);
            if (local.size == listed.size) {
                // The agent gives a finished copy the server's times, which the tree lists
                // already, and may do so just after this look: the listed times stay, so that a
                // download changes no time a program sees.
                local.atime = listed.atime;
                local.mtime = listed.mtime;
                local.ctime = listed.ctime;
                takeCompleteCopy(node, local, m_downloads);
                return;
            }
            logMessage(LOG_DEBUG, "Download of %s, file size doesnt match %d != %d",
                       node->name().c_str(), local.size, listed.size);
        } else {
            const int error = errno;
            if (error != KX_ENOENT) {
                throw KXFSException(kFileSystemSource, 1493, localPath.c_str(), error);
            }
        }
        std::this_thread::sleep_for(kPollInterval);
        if (++polls == kPollsPerClockCheck) {
            polls = 0;
            if (clockSeconds() > deadline) {
                lapseDownload(inode);
                throw KXFSException(kFileSystemSource, 1507,
                                    "KXFileSystem::waitForDownload() timed out", KX_ETIMEDOUT);
            }
        }
    }
}

void KXFileSystem::lapseDownload(uint32_t inode) {
    // The copy may still come, so the file stays marked; only the request is sent again.
    std::lock_guard<std::mutex> lock(m_mutex);
    KXFile* node = m_root->getInode(inode);
    if (node == nullptr) {
        return;
    }
    auto it = m_downloads.find(node->fileId());
    if (it != m_downloads.end()) {
        it->second = false;
    }
}

void KXFileSystem::eventStreamConnected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first opening follows no break: what was asked for before it stands. A later one
    // follows a break, and a request sent before the break or during it may have been lost.
    if (!m_streamOpened) {
        m_streamOpened = true;
        return;
    }
    for (auto& download : m_downloads) {
        download.second = false;
    }
}

void KXFileSystem::openHandle(uint32_t inode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_openHandles[inode];
    countHandle(m_root, m_client, inode, &KXClient::openHandle);
}

void KXFileSystem::closeHandle(uint32_t inode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto open = m_openHandles.find(inode);
    if (open != m_openHandles.end() && --open->second == 0) {
        m_openHandles.erase(open);
    }
    countHandle(m_root, m_client, inode, &KXClient::closeHandle);
}

void KXFileSystem::pingFile(uint32_t inode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int saved = errno;
    try {
        if (m_root->getInode(inode) == nullptr) {
            throw KXFSException(kFileSystemSource, 1424, "KXFileSystem::pingFile", KX_ENOENT);
        }
    } catch (...) {
        // Only the log line is wanted: the file's removal while it was open is no failure of the
        // close that asks.
        reportFailure("KXFileSystem::pingFile(\"%d\")", static_cast<int>(inode));
        errno = saved;
    }
}

void KXFileSystem::writtenUpTo(uint32_t inode, int64_t end) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KXFile* node = m_root->getInode(inode);
    if (node == nullptr || end <= static_cast<int64_t>(node->size()) || end > INT32_MAX) {
        return;
    }
    KXStat st{};
    node->getStat(st);
    st.size = static_cast<int32_t>(end);
    node->setStat(st);
}

bool KXFileSystem::takeLocalStats(uint32_t inode) {
    std::string localPath;
    KXStat st{};
    return realPath(inode, localPath) && posix_stat(localPath.c_str(), &st) == 0 &&
           setStats(inode, st);
}

bool KXFileSystem::setStats(uint32_t inode, const KXStat& st) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // A file removed while it was open has nowhere to store its stat; that is no failure.
        if (KXFile* node = m_root->getInode(inode)) {
            node->setStat(st);
        }
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::setStats(\"%d\")", static_cast<int>(inode));
        return false;
    }
}
