// File nodes: construction and numbering, the per-node setters, the stat record, paths built from
// a node, and the tree's globals. Lock order as in KXFile.h: file-system mutex, g_fileTreeMutex,
// folder mutexes (parent before child), g_inodeCounterMutex, log mutex.
#include "KXFuse/KXFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KXFuse/KXFileTreeInternal.h"
#include "common/KXFSException.h"
#include "common/log.h"
#include "platform/clock.h"
#include "platform/kx_errno.h"

// All globals of the tree live in this one file, so their construction order is fixed and they
// exist before any node.
uint32_t g_nextInode = 1;
int32_t g_liveFileCount = 0;
std::mutex g_inodeCounterMutex;

std::mutex g_fileTreeMutex;
std::map<uint32_t, KXFile*> g_filesByInode;
std::map<uint32_t, uint32_t> g_inodesByFileId;
std::map<uint32_t, std::string> g_spacePaths;

namespace {

constexpr int kLineRollover = 84;
constexpr int kLineResetIds = 272;
constexpr int kLineMkdir = 541;
constexpr int kLineStat = 544;

// The last number that may be handed out is one below this.
constexpr uint32_t kInodesExhausted = 0xFFFFFFFFu;

}  // namespace

namespace kxtree {

KXFile* cachedNode(uint32_t inode) {
    auto it = g_filesByInode.find(inode);
    return it == g_filesByInode.end() ? nullptr : it->second;
}

int64_t nowSeconds() { return static_cast<int64_t>(nowMicros() / 1000000u); }

void checkForLeaks() {
    int32_t live;
    {
        std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
        live = g_liveFileCount;
    }
    int32_t accounted = static_cast<int32_t>(g_filesByInode.size());
    if (live - 1 != accounted) {
        logMessage(LOG_ERR, "Possible memory leak detected: %d objects allocated, %d accounted for.",
                   live - 1, accounted);
    }
}

int compareNames(std::string_view a, std::string_view b) {
    size_t shorter = a.size() < b.size() ? a.size() : b.size();
    int byBytes = shorter == 0 ? 0 : memcmp(a.data(), b.data(), shorter);
    if (byBytes != 0) {
        return byBytes;
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

void fail(int line, const std::string& message, int error) {
    throw KXFSException(kSourceFile, line, message.c_str(), error);
}

}  // namespace kxtree

KXFile::KXFile(uint32_t parentInode, const std::string& name)
    : m_parentInode(parentInode), m_name(name) {
    std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
    if (m_name.empty()) {
        logMessage(LOG_ERR, "Bad name");
    }
    if (g_nextInode == kInodesExhausted) {
        // The counter stays exhausted: every later construction fails the same way.
        kxtree::fail(kLineRollover, "File ID rollover", KX_ENOSPC);
    }
    ++g_liveFileCount;
    m_inode = g_nextInode++;
    logMessage(LOG_DEBUG, "New inode (%d:%d): \"%s\"", static_cast<int>(m_parentInode),
               static_cast<int>(m_inode), m_name.c_str());
}

KXFile::~KXFile() {
    logMessage(LOG_DEBUG, "Free inode (%d): %s", static_cast<int>(m_inode), m_name.c_str());
    std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
    --g_liveFileCount;
}

void KXFile::setSpaceId(uint32_t spaceId) { m_spaceId = spaceId; }

void KXFile::setName(const std::string& name) {
    logMessage(LOG_DEBUG, "New inode name (%d): %s, old: %s", static_cast<int>(m_inode),
               name.c_str(), m_name.c_str());
    m_name = name;
}

void KXFile::setStat(const KXStat& st) {
    m_mode = st.mode;
    m_size = static_cast<uint32_t>(st.size);
    m_atime = st.atime;
    m_mtime = st.mtime;
    m_ctime = st.ctime;
}

bool KXFile::updateStat(const KXStat& st) {
    bool changed = false;
    auto apply = [&changed](auto& field, auto value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    apply(m_mode, static_cast<uint32_t>(st.mode));
    apply(m_size, static_cast<uint32_t>(st.size));
    apply(m_atime, st.atime);
    apply(m_mtime, st.mtime);
    apply(m_ctime, st.ctime);
    return changed;
}

bool KXFile::setAttributes(int mode, uint64_t timeMillis, uint64_t size) {
    return setAttributesAt(mode, static_cast<int64_t>(timeMillis / 1000u), size);
}

bool KXFile::setAttributesAt(int mode, int64_t seconds, uint64_t size) {
    KXStat st{};
    st.mode = static_cast<uint16_t>((m_mode & 0xF000u) | (static_cast<uint32_t>(mode) & 0x0FFFu));
    st.size = static_cast<int32_t>(static_cast<uint32_t>(size));
    st.atime = seconds;
    st.mtime = seconds;
    st.ctime = seconds;
    return updateStat(st);
}

void KXFile::setKestrelixIds(uint32_t spaceId, uint32_t fileId) {
    if (m_fileId != 0) {
        char message[kContextTextSize];
        snprintf(message, sizeof(message),
                 "setKestrelixIds(): resetting KX IDs not allowed, old (%d,%d) new (%d,%d)",
                 static_cast<int>(m_spaceId), static_cast<int>(m_fileId),
                 static_cast<int>(spaceId), static_cast<int>(fileId));
        kxtree::fail(kLineResetIds, message, KX_EINTERNAL);
    }
    m_spaceId = spaceId;
    m_fileId = fileId;
}

void KXFile::getStat(KXStat& st) const {
    st = KXStat{};
    st.ino = static_cast<uint16_t>(m_inode & 0xFFFFu);
    st.mode = static_cast<uint16_t>(m_mode);
    st.nlink = isFolder() ? 2 : 1;
    st.size = static_cast<int32_t>(m_size);
    st.atime = m_atime;
    st.mtime = m_mtime;
    st.ctime = m_ctime;
}

void KXFile::appendTreePath(std::string& out) const {
    if (m_parentInode != 1) {
        // A parent missing from the cache would be a broken invariant; the path then starts at
        // the nearest ancestor still known rather than failing a lookup.
        if (const KXFile* parent = kxtree::cachedNode(m_parentInode)) {
            parent->appendTreePath(out);
        }
    }
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += m_name;
}

void KXFile::createLocalPath(std::string& out) {
    if (m_hasLocalCopy) {
        KXRootFolder::spacePath(m_spaceId, out);
        appendTreePath(out);
        return;
    }
    // The recursion ends at the nearest ancestor with a local copy; a space folder always has one.
    // Should a space folder have lost it, its path is rebuilt from the space's holding folder.
    KXFile* parent = m_parentInode == 1 ? nullptr : kxtree::cachedNode(m_parentInode);
    if (parent != nullptr) {
        parent->createLocalPath(out);
    } else {
        KXRootFolder::spacePath(m_spaceId, out);
    }
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += m_name;

    if (posix_mkdir(out.c_str()) != 0) {
        int error = errno;
        if (error != KX_EEXIST) {
            kxtree::fail(kLineMkdir, out, error);
        }
    }
    KXStat st{};
    if (posix_stat(out.c_str(), &st) != 0) {
        kxtree::fail(kLineStat, out, errno);
    }
    setStat(st);
    m_hasLocalCopy = true;
}

void KXFile::removeFromParent() {
    if (m_parentInode == 1) {
        return;
    }
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    KXFile* parent = kxtree::cachedNode(m_parentInode);
    if (parent == nullptr || !parent->isFolder()) {
        return;
    }
    auto* folder = static_cast<KXFolder*>(parent);
    std::lock_guard<std::mutex> lock(folder->m_mutex);
    // Deletes this node: nothing of it may be touched afterwards.
    folder->removeFile(m_inode);
}

void KXFile::dropFileId() {
    // The entry may belong to another node that entered the same id first; it stays then.
    auto it = g_inodesByFileId.find(m_fileId);
    if (m_fileId != 0 && it != g_inodesByFileId.end() && it->second == m_inode) {
        g_inodesByFileId.erase(it);
    }
    m_fileId = 0;
}

void KXFile::clearFileId() {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    dropFileId();
}
