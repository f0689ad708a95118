// Folder nodes: the sorted child list and the operations on it. Lock order as in KXFile.h:
// file-system mutex, g_fileTreeMutex, folder mutexes (parent before child), g_inodeCounterMutex,
// log mutex. A walk down the tree holds each folder's mutex while it takes its child's.
#include <algorithm>
#include <cerrno>

#include "KXFuse/KXFile.h"
#include "KXFuse/KXFileTreeInternal.h"
#include "common/log.h"
#include "platform/kx_errno.h"

namespace {

// Passed to kxtree::fail as its line argument; being constants, they do not change when the throw
// sites move.
constexpr int kLineInsertExists = 356;
constexpr int kLineReplaceKind = 379;
constexpr int kLineRemoveMissing = 420;
constexpr int kLineNotDir = 485;

}  // namespace

KXFolder::KXFolder(uint32_t parentInode, const std::string& name) : KXFile(parentInode, name) {
    setMode(kxtree::kFolderMode);
}

// The child list holds inode numbers, not nodes, so destroying a folder frees none of its
// children; removeAllFiles has to run first.
KXFolder::~KXFolder() = default;

void KXFolder::setSpaceId(uint32_t spaceId) {
    // The early return also skips the subtree. That relies on children already carrying their
    // folder's id, which insertFile sees to whenever the id is not 0.
    if (spaceId == this->spaceId()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    KXFile::setSpaceId(spaceId);
    for (uint32_t inode : m_children) {
        KXFile* child = kxtree::cachedNode(inode);
        if (child == nullptr) {
            logMessage(LOG_ERR, "File missing from file cache when resetting space ID.");
            continue;
        }
        child->setSpaceId(spaceId);
    }
}

KXFile* KXFolder::findFile(const std::string& name, size_t& index) const {
    return findFile(std::string_view(name), index);
}

// Bisects the name-sorted list, resolving each inode to its name through the cache. On a miss,
// index is the place where the name would keep the list sorted. It takes no lock itself, because
// callers such as insertFile already hold m_mutex, which cannot be locked twice.
KXFile* KXFolder::findFile(std::string_view name, size_t& index) const {
    size_t low = 0;
    size_t high = m_children.size();
    while (low < high) {
        // The loop condition keeps high at 1 or more, so the subtraction cannot wrap. With four
        // children the first probe is (0 + 4 - 1) / 2 = 1.
        size_t middle = (low + high - 1) / 2;
        const KXFile* child = kxtree::cachedNode(m_children[middle]);
        // Every listed inode names a cached node; should one not, it sorts as the empty name so
        // that the bisection still ends.
        int order = kxtree::compareNames(
            name, child != nullptr ? std::string_view(child->name()) : std::string_view());
        if (order < 0) {
            high = middle;
        } else if (order > 0) {
            low = middle + 1;
        } else {
            index = middle;
            return const_cast<KXFile*>(child);
        }
    }
    index = low;
    return nullptr;
}

KXFile* KXFolder::getFile(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t index = 0;
    return findFile(name, index);
}

KXFile* KXFolder::getFileBySpaceId(uint32_t spaceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint32_t inode : m_children) {
        KXFile* child = kxtree::cachedNode(inode);
        if (child != nullptr && child->spaceId() == spaceId) {
            return child;
        }
    }
    return nullptr;
}

std::vector<uint32_t> KXFolder::childInodes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so a directory listing can go on with its snapshot while the folder changes.
    return m_children;
}

size_t KXFolder::childCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_children.size();
}

void KXFolder::touch() {
    int64_t now = kxtree::nowSeconds();
    m_mtime = now;
    m_ctime = now;
}

// The node must already be in g_filesByInode, as addToCache and addSpace arrange, because later
// searches read its name from there.
void KXFolder::insertFile(KXFile* node) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (node->parentInode() != inode()) {
        logMessage(LOG_DEBUG, "File \"%s\"  has new parent old inode %d New inode %d",
                   node->name().c_str(), static_cast<int>(node->parentInode()),
                   static_cast<int>(inode()));
    }
    node->setParentInode(inode());
    // Id 0 is not passed down, so a space folder put under a parent without a space keeps its own
    // id.
    if (spaceId() != 0) {
        // A folder passes the id down its whole subtree, under its own mutex: the child's mutex
        // is taken while this parent's is held, as the lock order allows.
        node->setSpaceId(spaceId());
    }
    size_t index = 0;
    if (findFile(node->name(), index) != nullptr) {
        kxtree::fail(kLineInsertExists, node->name(), KX_EEXIST);
    }
    m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(index), node->inode());
}

// Puts a node back in its sorted place after its name has changed within the same folder,
// replacing an entry that already has the new name.
void KXFolder::replaceFile(KXFile* node) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Searched by inode, since the new name may no longer fit the node's old position and would
    // mislead the bisection. With b, d, f and b renamed to e, erasing leaves d, f; findFile then
    // gives index 1, and the list becomes d, e, f.
    auto at = std::find(m_children.begin(), m_children.end(), node->inode());
    if (at == m_children.end()) {
        return;
    }
    m_children.erase(at);

    size_t index = 0;
    KXFile* existing = findFile(node->name(), index);
    if (existing != nullptr && existing->isFolder() != node->isFolder()) {
        // The node stays out of the list, which so keeps its order and distinct names.
        kxtree::fail(kLineReplaceKind, node->name(), existing->isFolder() ? KX_EISDIR : KX_ENOTDIR);
    }
    if (existing != nullptr) {
        // The slot is overwritten before the old node is deleted, so the list does not keep the
        // inode of a deleted node.
        m_children[index] = node->inode();
        if (existing->isFolder()) {
            static_cast<KXFolder*>(existing)->removeAllFiles();
        }
        KXRootFolder::deleteFile(existing);
    } else {
        m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(index), node->inode());
    }
    touch();
}

bool KXFolder::eraseChild(uint32_t inode) {
    auto at = std::find(m_children.begin(), m_children.end(), inode);
    if (at == m_children.end()) {
        return false;
    }
    m_children.erase(at);
    touch();
    return true;
}

// Drops only the listing; the node stays alive and cached. moveFile needs this once the node is
// listed in its new folder.
void KXFolder::removeEntry(uint32_t inode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    eraseChild(inode);
}

// Deletes the node with its whole subtree, unlike KXRootFolder::removeFile, which refuses a folder
// that has children. The caller holds this folder's m_mutex.
void KXFolder::removeFile(uint32_t inode) {
    KXFile* node = kxtree::cachedNode(inode);
    if (node == nullptr) {
        kxtree::fail(kLineRemoveMissing, "KXFolder::removeFile() NULL file", KX_EINTERNAL);
    }
    if (node->isFolder()) {
        static_cast<KXFolder*>(node)->removeAllFiles();
    }
    // Deleted also when it was not listed here.
    eraseChild(inode);
    KXRootFolder::deleteFile(node);
}

// Takes the tree mutex before the folder's, as the lock order demands. Rename uses it to drop a
// folder moved to another space, whose old node may still have children.
void KXFolder::removeFileLocked(KXFolder* folder, uint32_t inode) {
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    std::lock_guard<std::mutex> lock(folder->m_mutex);
    folder->removeFile(inode);
}

void KXFolder::removeAllFiles() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each pass erases the front entry, and an inode without a cached node makes removeFile throw,
    // so the loop cannot spin.
    while (!m_children.empty()) {
        removeFile(m_children.front());
    }
}

// Appends to whatever out already holds. A child missing from the cache still gets its separator,
// giving for example "a, , c".
std::string& KXFolder::listFileNames(std::string& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool first = true;
    for (uint32_t inode : m_children) {
        if (!first) {
            out += ", ";
        }
        first = false;
        if (const KXFile* child = kxtree::cachedNode(inode)) {
            out += child->name();
        }
    }
    return out;
}

KXFile* KXFolder::findPath(const std::string& path) { return walkPath(path, nullptr, kLineNotDir); }

KXFile* KXFolder::findPath(const std::string& path, std::string& rest) {
    return walkPath(path, &rest, kLineNotDir);
}

// Resolves one component and hands the remainder to the child folder. For "/a/x/y" where a exists
// without x, the root passes "x/y" to a, which returns itself with rest "x/y"; without rest the
// result is nullptr.
KXFile* KXFolder::walkPath(std::string_view path, std::string* rest, int notDirLine) {
    // Held until the walk returns, so a walk holds every folder's mutex on its way down.
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos) {
        // A path of slashes only, or an empty one, leaves an empty component. So "a/" ends in
        // folder a, which finds no child and returns itself with an empty rest.
        start = path.size();
    }
    size_t slash = path.find('/', start);
    size_t length = (slash == std::string_view::npos ? path.size() : slash) - start;
    size_t index = 0;
    KXFile* child = findFile(path.substr(start, length), index);

    if (child != nullptr && slash != std::string_view::npos) {
        if (!child->isFolder()) {
            // Only a component followed by a slash must be a folder; a file as the last component
            // is a normal result.
            kxtree::fail(notDirLine, std::string(path.substr(start)), KX_ENOTDIR);
        }
        return static_cast<KXFolder*>(child)->walkPath(path.substr(slash + 1), rest, kLineNotDir);
    }
    if (rest != nullptr) {
        if (child != nullptr) {
            rest->clear();
            return child;
        }
        rest->assign(path.substr(start));
        return this;
    }
    return child;
}
