// The root folder and the tree operations that keep the three caches. Lock order as in KXFile.h:
// file-system mutex (held by every caller, owned by the engine), g_fileTreeMutex, folder mutexes
// (the root's first, a parent's before its child's), g_inodeCounterMutex, log mutex.
#include <cerrno>
#include <cstdint>

#include "KXFuse/KXFile.h"
#include "KXFuse/KXFileTreeInternal.h"
#include "common/KXFSException.h"
#include "common/log.h"
#include "platform/kx_errno.h"

namespace {

constexpr int kLineSpacePath = 60;
constexpr int kLineSpaceStat = 674;
constexpr int kLineDuplicateSpace = 683;
constexpr int kLineRootNotDir = 763;
constexpr int kLineDuplicateInode = 887;
constexpr int kLineNotEmpty = 924;
constexpr int kLineMoveKind = 948;
constexpr int kLineRealPathNode = 1030;
constexpr int kLineRealPathNoSpace = 1055;
constexpr int kLineRealPathRootAnchor = 1059;
constexpr int kLineRealPathPath = 1064;

constexpr uint32_t kRootInode = 1;

unsigned long long addressOf(const KXFile* node) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(node));
}

const std::string& spaceEntry(uint32_t spaceId, int line, const char* message) {
    auto it = g_spacePaths.find(spaceId);
    if (it == g_spacePaths.end()) {
        kxtree::fail(line, message, KX_EINTERNAL);
    }
    return it->second;
}

// Whether node lies in folder's subtree, following the parent links up to the root.
bool holds(const KXFile* folder, const KXFile* node) {
    uint32_t parent = node->parentInode();
    while (parent != kRootInode) {
        if (parent == folder->inode()) {
            return true;
        }
        const KXFile* up = kxtree::cachedNode(parent);
        if (up == nullptr) {
            return false;
        }
        parent = up->parentInode();
    }
    return false;
}

}  // namespace

KXRootFolder::KXRootFolder() : KXFolder(kRootInode, "/") {
    // The root is inode 1 whatever the counter stands at: a root made after another in the same
    // process (a file system built again) must still be the parent its space folders name.
    m_inode = kRootInode;
    setLoaded();
    setParentInode(kRootInode);
    setMode(kxtree::kFolderMode);
    setTimes(kxtree::nowSeconds());
}

KXRootFolder::~KXRootFolder() {
    try {
        clear();
    } catch (...) {
        // Only a broken invariant gets here; a destructor must not throw.
        reportException("KXRootFolder::clear");
    }
    int32_t live;
    {
        std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
        live = g_liveFileCount;
    }
    if (live != 1) {
        logMessage(LOG_ERR, "Memory leak detected: %d objects remain allocated after root folder freed.",
                   live - 1);
    }
}

bool KXRootFolder::addSpace(const std::string& holdingFolder, const std::string& name,
                            uint32_t spaceId) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    std::string holding = holdingFolder;
    if (holding.empty() || holding.back() != '/') {
        holding += '/';
    }
    if (!g_spacePaths.emplace(spaceId, holding).second) {
        return false;
    }
    std::string local = holding + name;
    KXStat st{};
    if (posix_stat(local.c_str(), &st) != 0) {
        int error = errno;
        g_spacePaths.erase(spaceId);
        kxtree::fail(kLineSpaceStat, local, error);
    }
    KXFile* folder = nullptr;
    try {
        folder = newFile(kRootInode, name, &st, true, spaceId, 0);
    } catch (...) {
        g_spacePaths.erase(spaceId);
        throw;
    }
    bool entered = g_filesByInode.emplace(folder->inode(), folder).second;
    kxtree::checkForLeaks();
    if (!entered) {
        g_spacePaths.erase(spaceId);
        delete folder;
        kxtree::fail(kLineDuplicateSpace, "Duplicate space ID in file cache", KX_EINTERNAL);
    }
    try {
        insertFile(folder);
    } catch (...) {
        deleteFile(folder);
        g_spacePaths.erase(spaceId);
        throw;
    }
    return true;
}

void KXRootFolder::removeSpace(uint32_t spaceId) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    // The root's list cannot change between the look-up and the removal: every change of it is
    // made under the tree mutex held here.
    if (KXFile* folder = getFileBySpaceId(spaceId)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        KXFolder::removeFile(folder->inode());
    }
    g_spacePaths.erase(spaceId);
}

KXFile* KXRootFolder::createFile(uint32_t parentInode, const std::string& name, const KXStat* st,
                                 bool isFolder, uint32_t spaceId, uint32_t fileId) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    return newFile(parentInode, name, st, isFolder, spaceId, fileId);
}

KXFile* KXRootFolder::newFile(uint32_t parentInode, const std::string& name, const KXStat* st,
                              bool isFolder, uint32_t spaceId, uint32_t fileId) {
    KXFile* node = isFolder ? new KXFolder(parentInode, name) : new KXFile(parentInode, name);
    if (st != nullptr) {
        node->setStat(*st);
    }
    node->setHasLocalCopy(st != nullptr);
    // A fresh node has no agent file id, so this cannot refuse.
    node->setKestrelixIds(spaceId, fileId);
    return node;
}

void KXRootFolder::addToCache(KXFolder* folder, KXFile* node) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    uint32_t inode = node->inode();
    bool entered = g_filesByInode.emplace(inode, node).second;
    kxtree::checkForLeaks();
    logMessage(LOG_DEBUG, "Tracing Added %llu %llx", static_cast<unsigned long long>(inode),
               addressOf(node));
    if (!entered) {
        // The entry belongs to the other node.
        delete node;
        kxtree::fail(kLineDuplicateInode, "Duplicate file ID", KX_EINTERNAL);
    }
    try {
        if (node->fileId() != 0) {
            // An id already entered keeps pointing to its node.
            g_inodesByFileId.emplace(node->fileId(), inode);
        }
        folder->insertFile(node);
    } catch (...) {
        logMessage(LOG_DEBUG, "Tracing execp removing %llu %llx",
                   static_cast<unsigned long long>(inode), addressOf(node));
        deleteFile(node);
        throw;
    }
}

void KXRootFolder::removeFile(KXFolder* parent, uint32_t inode) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    KXFile* node = kxtree::cachedNode(inode);
    if (node == nullptr) {
        // Callers have just looked the node up; one that is gone leaves nothing to remove.
        return;
    }
    if (node->isFolder()) {
        auto* folder = static_cast<KXFolder*>(node);
        if (folder->childCount() != 0) {
            std::string message = node->name() + ": ";
            folder->listFileNames(message);
            kxtree::fail(kLineNotEmpty, message, KX_ENOTEMPTY);
        }
    }
    parent->removeEntry(inode);
    logMessage(LOG_DEBUG, "Tracing removing %s (%llu) ", node->name().c_str(),
               static_cast<unsigned long long>(inode));
    deleteFile(node);
}

void KXRootFolder::deleteFile(KXFile* node) {
    uint32_t inode = node->inode();
    // Entries are erased only when they are this node's: an id or inode entered first by another
    // node stays with that node.
    node->dropFileId();
    auto byInode = g_filesByInode.find(inode);
    if (byInode != g_filesByInode.end() && byInode->second == node) {
        g_filesByInode.erase(byInode);
    }
    delete node;
    kxtree::checkForLeaks();
}

void KXRootFolder::moveFile(KXFolder* source, KXFolder* destination, KXFile* node) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    if (source == destination) {
        source->replaceFile(node);
        return;
    }
    KXFile* existing = destination->getFile(node->name());
    if (existing != nullptr && existing->isFolder() != node->isFolder()) {
        kxtree::fail(kLineMoveKind, node->name(), existing->isFolder() ? KX_EISDIR : KX_ENOTDIR);
    }
    // Replacing an entry that holds the node (moving 'x/a' onto its own ancestor 'x') would
    // delete the node with that entry's subtree: refused as a rename onto a non-empty folder,
    // with nothing changed.
    if (existing != nullptr && existing->isFolder() && holds(existing, node)) {
        kxtree::fail(kLineMoveKind, node->name(), KX_ENOTEMPTY);
    }
    // A node already listed in the destination must not delete itself; inserting it then fails
    // with EEXIST and nothing is lost.
    if (existing != nullptr && existing != node) {
        std::lock_guard<std::mutex> lock(destination->m_mutex);
        destination->KXFolder::removeFile(existing->inode());
    }
    if (destination->spaceId() != node->spaceId()) {
        node->setSpaceId(destination->spaceId());
    }
    destination->insertFile(node);
    source->removeEntry(node->inode());
}

void KXRootFolder::setKestrelixIds(KXFile* node, uint32_t spaceId, uint32_t fileId) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    node->setKestrelixIds(spaceId, fileId);
    if (fileId != 0) {
        g_inodesByFileId.emplace(fileId, node->inode());
    }
}

KXFile* KXRootFolder::findPath(const std::string& path) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    return walkPath(path, nullptr, kLineRootNotDir);
}

KXFile* KXRootFolder::findPath(const std::string& path, std::string& rest) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    return walkPath(path, &rest, kLineRootNotDir);
}

bool KXRootFolder::exists(KXFolder* folder, const std::string& path) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    return folder->KXFolder::findPath(path) != nullptr;
}

KXFile* KXRootFolder::getInode(uint32_t inode) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    return getInodeUnlocked(inode);
}

KXFile* KXRootFolder::getInodeUnlocked(uint32_t inode) {
    return inode == kRootInode ? this : kxtree::cachedNode(inode);
}

KXFile* KXRootFolder::getFileById(uint32_t fileId) {
    if (fileId == 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    auto it = g_inodesByFileId.find(fileId);
    return it == g_inodesByFileId.end() ? nullptr : kxtree::cachedNode(it->second);
}

void KXRootFolder::getPath(const KXFile* node, std::string& out) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    node->appendTreePath(out);
}

void KXRootFolder::realPath(const KXFile* node, std::string& out) {
    if (node->spaceId() == 0) {
        out = "/";
        return;
    }
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    out = spaceEntry(node->spaceId(), kLineRealPathNode, "realPath lookup by space id failed");
    node->appendTreePath(out);
}

void KXRootFolder::realPath(const std::string& path, std::string& out, const KXFile* anchor) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    std::string_view relative(path);
    if (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    uint32_t spaceId = 0;
    if (anchor != nullptr) {
        if (anchor->isRoot()) {
            kxtree::fail(kLineRealPathRootAnchor, std::string(relative), KX_ENOENT);
        }
        spaceId = anchor->spaceId();
    } else {
        // The root's list is read under the file-system mutex, which every caller holds.
        size_t index = 0;
        const KXFile* space = findFile(relative.substr(0, relative.find('/')), index);
        if (space == nullptr) {
            kxtree::fail(kLineRealPathNoSpace, std::string(relative), KX_ENOENT);
        }
        spaceId = space->spaceId();
    }
    out = spaceEntry(spaceId, kLineRealPathPath, "realPath lookup by space id failed");
    out += relative;
}

void KXRootFolder::spacePath(uint32_t spaceId, std::string& out) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    out = spaceEntry(spaceId, kLineSpacePath, "spacePath lookup by space id failed");
}

bool KXRootFolder::readDir(DirHandle& handle, int32_t offset, DirEntry& entry) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    if (offset == 0 || offset == 1) {
        uint32_t inode = offset == 0 ? handle.inode : handle.parentInode;
        entry.name = offset == 0 ? "." : "..";
        KXFile* node = getInodeUnlocked(inode);
        if (node != nullptr) {
            if (offset == 0) {
                handle.snapshot = node->isFolder() ? static_cast<KXFolder*>(node)->childInodes()
                                                   : std::vector<uint32_t>();
            }
            node->getStat(entry.stat);
        } else {
            if (offset == 0) {
                handle.snapshot.clear();
            }
            logMessage(LOG_DEBUG, "No file for inode: %d, offset %d", static_cast<int>(inode),
                       static_cast<int>(offset));
        }
        logMessage(LOG_DEBUG, "%s", entry.name.c_str());
        return true;
    }
    if (offset < 0) {
        return false;
    }
    size_t i = static_cast<size_t>(offset) - 2;
    if (i >= handle.snapshot.size()) {
        return false;
    }
    uint32_t inode = handle.snapshot[i];
    KXFile* node = getInodeUnlocked(inode);
    if (node == nullptr) {
        // Removed since the snapshot: the entry stays as the previous call left it.
        logMessage(LOG_DEBUG, "No file for inode: %d, offset %d", static_cast<int>(inode),
                   static_cast<int>(i));
        return true;
    }
    entry.name = node->name();
    node->getStat(entry.stat);
    logMessage(LOG_DEBUG, "%s", entry.name.c_str());
    return true;
}

void KXRootFolder::clear() {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    removeAllFiles();
    g_spacePaths.clear();
    g_inodesByFileId.clear();
}
