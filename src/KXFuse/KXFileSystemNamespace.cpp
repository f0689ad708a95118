// Create, remove and rename: changes of the drive's namespace, on the local copy where the node
// has one and through the agent where it exists only on the server. The walks use the tree as it
// stands, without loading: the host's lookups before these requests have loaded the folders.
//
// Space folders change only through the agent's events, so nothing is made, removed or renamed
// at the top level here: a space folder (a child of the root) is refused like creation there.
#include <cerrno>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"
#include "common/log.h"
#include "common/posix.h"
#include "platform/files.h"
#include "platform/kx_errno.h"

namespace {

[[noreturn]] void fail(int line, const std::string& message, int error) {
    throw KXFSException(kFileSystemSource, line, message.c_str(), error);
}

// For a failed platform or agent call: its errno, read before anything else can change it.
[[noreturn]] void failWithErrno(int line, const std::string& message) {
    int error = errno;
    fail(line, message, error);
}

// The folder a new entry named by a one-component rest goes into, or the throw at `line`.
KXFolder* parentForNewEntry(KXFile* deepest, const std::string& rest, std::string& name,
                            int line, const char* path) {
    std::vector<std::string> components = splitPath(rest);
    name = lastPathComponent(components);
    if (!deepest->isFolder() || components.size() != 1 || name.empty()) {
        fail(line, path, KX_ENOENT);
    }
    return static_cast<KXFolder*>(deepest);
}

// A descriptor of a local file, closed on the way out unless it is handed over.
class LocalDescriptor {
public:
    explicit LocalDescriptor(int fd) : m_fd(fd) {}
    ~LocalDescriptor() {
        if (m_fd >= 0) {
            kxCloseKeepingErrno(m_fd);
        }
    }
    LocalDescriptor(const LocalDescriptor&) = delete;
    LocalDescriptor& operator=(const LocalDescriptor&) = delete;

    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// The walk of a path through the tree as it stands. The walk always yields a node; should it not,
// the operation fails at `line` with `error`.
KXFile* walk(KXRootFolder* root, const char* path, std::string& rest, int line, int error) {
    KXFile* node = root->findPath(path, rest);
    if (node == nullptr) {
        fail(line, path, error);
    }
    return node;
}

}  // namespace

// The node's parent folder, or the throw at `line` (888: a node whose parent left the tree).
static KXFolder* parentFolderOf(KXRootFolder* root, KXFile* node, KXFolder* given, int line) {
    if (given != nullptr) {
        return given;
    }
    KXFile* parent = root->getInode(node->parentInode());
    if (parent == nullptr) {
        fail(line, "", KX_EINTERNAL);
    }
    if (!parent->isFolder()) {
        fail(line, parent->name(), KX_EINTERNAL);
    }
    return static_cast<KXFolder*>(parent);
}

// The parent's real path with the name appended, making the parent's local folder (and the
// missing ones above it) when it has none.
static std::string realPathForNewEntry(KXRootFolder* root, KXFolder* parent,
                                       const std::string& name) {
    std::string real;
    if (parent->hasLocalCopy()) {
        root->realPath(parent, real);
    } else {
        parent->createLocalPath(real);
    }
    appendPathComponent(real, name);
    return real;
}

// The folder of a file whose local copy was removed behind the drive's back, or null for any
// other node. Such a node is stale: the host's lookup answered that the name does not exist (the
// local copy cannot be looked at), and the agent drops the name once it sees the copy gone, so a
// create of the name makes a new file in its place rather than reopening a copy that is not there.
KXFolder* KXFileSystem::takeBackStaleName(KXFile* node) {
    if (node->isFolder() || !node->hasLocalCopy()) {
        return nullptr;
    }
    std::string real;
    m_root->realPath(node, real);
    KXStat st{};
    if (posix_stat(real.c_str(), &st) == 0 || errno != KX_ENOENT) {
        return nullptr;
    }
    logMessage(LOG_DEBUG, "createFile: the local copy \"%s\" is gone, the name is made anew",
               real.c_str());
    return parentFolderOf(m_root, node, nullptr, 1866);
}

bool KXFileSystem::createFile(const char* path, bool exclusive, int mode, uint32_t& inode,
                              int openFlags, int* descriptor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (descriptor != nullptr) {
        *descriptor = -1;
    }
    try {
        std::string rest;
        KXFile* node = walk(m_root, path, rest, 1854, KX_ENOENT);
        if (node->isRoot()) {
            fail(1857, path, KX_EACCES);
        }
        std::string name;
        KXFolder* parent = nullptr;
        if (rest.empty()) {
            parent = takeBackStaleName(node);
            if (parent == nullptr) {
                if (exclusive) {
                    fail(1861, path, KX_EEXIST);
                }
                if (node->isFolder()) {
                    fail(1864, path, KX_EISDIR);
                }
                inode = node->inode();
                return true;
            }
            name = node->name();
            m_root->removeFile(parent, node->inode());
        } else {
            parent = parentForNewEntry(node, rest, name, 1870, path);
        }
        std::string real = realPathForNewEntry(m_root, parent, name);
        const int access = descriptor != nullptr ? openFlags & (KX_O_WRONLY | KX_O_RDWR)
                                                 : KX_O_WRONLY;
        LocalDescriptor fd(posix_open(real.c_str(), access | KX_O_CREAT, mode));
        if (fd.get() < 0) {
            failWithErrno(1885, real);
        }
        KXStat st{};
        if (posix_stat(real.c_str(), &st) != 0) {
            failWithErrno(1892, real);
        }
        KXFile* file = m_root->createFile(parent->inode(), name, &st, false, 0, 0);
        m_root->addToCache(parent, file);
        inode = file->inode();
        if (descriptor != nullptr) {
            *descriptor = fd.release();
        }
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::createFile(\"%s\")", path);
        return false;
    }
}

bool KXFileSystem::createDir(const char* path, int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        std::string rest;
        KXFile* node = walk(m_root, path, rest, 1923, KX_ENOENT);
        if (rest.empty()) {
            fail(1926, path, KX_EEXIST);
        }
        if (node->isRoot()) {
            fail(1929, path, KX_EACCES);
        }
        std::string name;
        KXFolder* parent = parentForNewEntry(node, rest, name, 1935, path);
        std::string real = realPathForNewEntry(m_root, parent, name);
        if (posix_mkdir(real.c_str()) != 0) {
            failWithErrno(1949, real);
        }
        KXStat st{};
        if (posix_stat(real.c_str(), &st) != 0) {
            failWithErrno(1955, real);
        }
        KXFile* folder = m_root->createFile(parent->inode(), name, &st, true, 0, 0);
        m_root->addToCache(parent, folder);
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::createDir(\"%s\")", path);
        return false;
    }
}

bool KXFileSystem::removeFile(const char* path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        std::string rest;
        KXFile* node = walk(m_root, path, rest, 1035, KX_EINTERNAL);
        if (!rest.empty()) {
            return true;
        }
        if (node->isRoot() || node->parentInode() == m_root->inode()) {
            fail(1037, path, KX_EACCES);
        }
        removeFileNode(node, nullptr);
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::removeFile(\"%s\")", path);
        return false;
    }
}

bool KXFileSystem::removeDir(const char* path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        std::string rest;
        KXFile* node = walk(m_root, path, rest, 1161, KX_EINTERNAL);
        if (!rest.empty()) {
            logMessage(LOG_WARN, "KXFileSystem::removeDir: %s is not in the tree", path);
            return true;
        }
        if (node->isRoot() || node->parentInode() == m_root->inode()) {
            fail(1163, path, KX_EACCES);
        }
        removeFolderNode(node, nullptr);
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::removeDir(\"%s\")", path);
        return false;
    }
}

void KXFileSystem::removeFileNode(KXFile* node, KXFolder* parent) {
    KXFolder* folder = parentFolderOf(m_root, node, parent, 977);
    std::string treePath;
    m_root->getPath(node, treePath);
    if (node->hasLocalCopy()) {
        std::string real;
        m_root->realPath(node, real);
        // A local copy that is gone already leaves only the node to drop.
        if (posix_unlink(real.c_str()) != 0 && errno != KX_ENOENT) {
            failWithErrno(986, real);
        }
    } else if (!m_client->remove(node, stripSpaceName(treePath.c_str()))) {
        failWithErrno(991, treePath);
    }
    m_root->removeFile(folder, node->inode());
}

void KXFileSystem::removeFolderNode(KXFile* node, KXFolder* parent) {
    if (!node->isFolder()) {
        fail(1098, node->name(), KX_ENOTDIR);
    }
    // The tree's children only: a folder the host lists was loaded when its handle was made.
    if (static_cast<KXFolder*>(node)->childCount() != 0) {
        fail(1102, node->name(), KX_ENOTEMPTY);
    }
    KXFolder* folder = parentFolderOf(m_root, node, parent, 1107);
    if (node->hasLocalCopy()) {
        std::string real;
        m_root->realPath(node, real);
        removeLocalDir(real);
    } else {
        std::string treePath;
        m_root->getPath(node, treePath);
        if (!m_client->remove(node, stripSpaceName(treePath.c_str()))) {
            failWithErrno(1117, treePath);
        }
    }
    m_root->removeFile(folder, node->inode());
}

void KXFileSystem::removeLocalDir(const std::string& realPath) {
    // A local folder that still holds entries fails here with the platform's ENOTEMPTY.
    if (posix_rmdir(realPath.c_str()) != 0 && errno != KX_ENOENT) {
        failWithErrno(1090, realPath);
    }
}

bool KXFileSystem::rename(const char* fromPath, const char* toPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t parentInode = 0;
    uint32_t destinationInode = 0;
    std::string name;
    std::string destinationName;
    try {
        std::string rest;
        KXFile* source = m_root->findPath(fromPath, rest);
        if (source == nullptr || !rest.empty()) {
            fail(1387, fromPath, KX_ENOENT);
        }
        if (source->isRoot()) {
            fail(1389, fromPath, KX_EACCES);
        }
        KXFile* destination = walk(m_root, toPath, rest, 1391, KX_ENOENT);
        if (rest.empty()) {
            destinationInode = destination->parentInode();
            destinationName = destination->name();
        } else {
            std::vector<std::string> components = splitPath(rest);
            if (components.size() != 1) {
                fail(1399, "Expected parent folder for destination to exist.", KX_EINTERNAL);
            }
            destinationInode = destination->inode();
            destinationName = components[0];
        }
        // Copies: the move renames and may delete the source node.
        parentInode = source->parentInode();
        name = source->name();
    } catch (...) {
        reportFailure("KXFileSystem::rename(\"%s\", \"%s\")", fromPath, toPath);
        return false;
    }
    return rename(parentInode, name, destinationInode, destinationName);
}

bool KXFileSystem::rename(uint32_t parentInode, const std::string& name,
                          uint32_t destinationInode, const std::string& destinationName) {
    try {
        KXFile* parentNode = m_root->getInode(parentInode);
        if (parentNode == nullptr || !parentNode->isFolder()) {
            fail(1240, "File's parent was missing or not a folder.", KX_EINTERNAL);
        }
        KXFile* destinationNode = m_root->getInode(destinationInode);
        if (destinationNode == nullptr || !destinationNode->isFolder()) {
            fail(1244, "File's destination folder was missing or not a folder.", KX_EINTERNAL);
        }
        KXFolder* parent = static_cast<KXFolder*>(parentNode);
        KXFolder* destination = static_cast<KXFolder*>(destinationNode);
        KXFile* source = parent->getFile(name);
        if (source == nullptr) {
            fail(1249, name, KX_ENOENT);
        }
        if (parent->isRoot()) {
            fail(1251, name, KX_EACCES);
        }
        if (destination->isRoot()) {
            fail(1252, destinationName, KX_EACCES);
        }
        if (source->isFolder()) {
            for (KXFile* up = destination; !up->isRoot();) {
                if (up == source) {
                    fail(1261, "Destination of rename is sub path of source", KX_EINVAL);
                }
                up = m_root->getInode(up->parentInode());
                if (up == nullptr) {
                    fail(1257, "Parent folder inode lookup failed.", KX_EINTERNAL);
                }
            }
        }

        KXFile* target = destination->getFile(destinationName);
        std::string targetReal;
        if (target != nullptr) {
            if (target->isFolder() != source->isFolder()) {
                if (target->isFolder()) {
                    fail(1272, destinationName, KX_EISDIR);
                }
                fail(1274, name, KX_ENOTDIR);
            }
            if (target->isFolder() && static_cast<KXFolder*>(target)->childCount() != 0) {
                fail(1278, destinationName, KX_ENOTEMPTY);
            }
            m_root->realPath(target, targetReal);
        } else {
            m_root->realPath(destination, targetReal);
            appendPathComponent(targetReal, destinationName);
        }

        std::string sourceTree;
        m_root->getPath(source, sourceTree);
        std::string destinationTree;
        m_root->getPath(destination, destinationTree);
        appendPathComponent(destinationTree, destinationName);
        std::string sourceReal;
        m_root->realPath(source, sourceReal);
        const bool sameSpace = source->spaceId() == destination->spaceId();

        if (!source->hasLocalCopy()) {
            if (!sameSpace) {
                logMessage(LOG_WARN,
                           "Moving a non local file to another space is not supported,  %s moved "
                           "to: %s",
                           sourceReal.c_str(), targetReal.c_str());
                errno = KX_ENOTSUP;
                return false;
            }
            if (!m_client->rename(source, stripSpaceName(sourceTree.c_str()), destination,
                                  stripSpaceName(destinationTree.c_str()))) {
                failWithErrno(1306, sourceTree);
            }
        } else {
            if (!sameSpace && source->isFolder() &&
                !m_client->hasOnlyLocalFiles(source, stripSpaceName(sourceTree.c_str()))) {
                logMessage(LOG_WARN,
                           "Moving a folder containing non local file to another space is not "
                           "supported,  %s moved to: %s",
                           sourceReal.c_str(), targetReal.c_str());
                errno = KX_ENOTSUP;
                return false;
            }
            if (!destination->hasLocalCopy()) {
                std::string made;
                KXRootFolder::getSpacePath(destination->spaceId(), made);
                destination->createLocalPath(made);
            }
            // Never replaces: a move onto an existing local name fails here, the tree unchanged.
            if (posix_rename(sourceReal.c_str(), targetReal.c_str()) == -1) {
                failWithErrno(1325, "Rename file/folder failed.");
            }
        }

        if (sameSpace) {
            // The agent reports the entry again under its new name through its events.
            source->setName(destinationName);
            source->clearFileId();
            m_root->moveFile(parent, destination, source);
            return true;
        }
        // Another space: a new node of that space (new inode, no agent id); a moved folder is
        // loaded from disk and the agent database when it is next needed.
        KXStat st{};
        if (posix_stat(targetReal.c_str(), &st) != 0) {
            failWithErrno(1340, targetReal);
        }
        KXFile* moved = m_root->createFile(destination->inode(), destinationName, &st,
                                           source->isFolder(), destination->spaceId(), 0);
        m_root->addToCache(destination, moved);
        if (source->isFolder()) {
            KXFolder::removeFileLocked(parent, source->inode());
        } else {
            m_root->removeFile(parent, source->inode());
        }
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::rename(\"%s\", \"%s\")", name.c_str(),
                      destinationName.c_str());
        return false;
    }
}
