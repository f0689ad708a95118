// The file-system object itself: construction and teardown, the failure pattern, path lookup
// with lazy loading, and the path helpers the whole engine uses.
#include "KXFuse/KXFileSystem.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "KXFuse/KXFileSystemInternal.h"
#include "common/KXFSException.h"
#include "common/log.h"
#include "platform/kx_errno.h"

// For use inside a catch block: reportException gets just the context text and takes the exception
// itself from the handler being run. errno is assigned last, after the formatting and logging that
// could change it.
void reportFailure(const char* format, ...) {
    char context[kContextTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(context, sizeof(context), format, args);
    va_end(args);
    errno = reportException(context);
}

void reportFailure(const KXFSException& e, const char* format, ...) {
    // A missing name is reported at DEBUG on every create's lookup; a line the level drops needs
    // no context text.
    if (!logLevelWritten(reportLevel(e))) {
        errno = e.error();
        return;
    }
    char context[kContextTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(context, sizeof(context), format, args);
    va_end(args);
    errno = reportException(context, e);
}

KXFileSystem::KXFileSystem(const std::string& agentPipePath, const std::string& agentDbPath,
                           const std::string& fuseDbFolder, int autoDeleteMinutes,
                           const KXClientTimings& timings) {
    // A unique_lock, because the failure paths below release the mutex before the constructor
    // ends.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_downloadTimeout = 4;
    m_root = new KXRootFolder();
    try {
        m_client = new KXClient(agentPipePath, agentDbPath, this,
                                static_cast<uint32_t>(autoDeleteMinutes), g_logLevel != 0,
                                timings);
    } catch (...) {
        lock.unlock();
        // No destructor runs for an object whose constructor throws, so the members are freed by
        // hand on both failure paths.
        delete m_root;
        m_root = nullptr;
        throw;
    }
    if (!m_client->initFuseDatabase(fuseDbFolder)) {
        // A client thread may be waiting for the mutex to hand over an event; the client's
        // destructor waits for its threads, so the mutex must be free first.
        lock.unlock();
        delete m_client;
        m_client = nullptr;
        delete m_root;
        m_root = nullptr;
        throw KXFSException(kFileSystemSource, 121, "Failed to initialize FUSE database",
                            KX_EINTERNAL);
    }
}

KXFileSystem::~KXFileSystem() {
    // The order matters: until the client is gone, its threads may still call back into this
    // object and use the tree under m_root.
    delete m_client;
    m_client = nullptr;
    delete m_root;
    m_root = nullptr;
}

bool KXFileSystem::getFile(const char* path, uint32_t& inode, bool* isLocal, bool* isFolder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        std::optional<KXFSException> missing;
        KXFile* node = resolvePath(path, &missing);
        if (node == nullptr) {
            reportFailure(*missing, "KXFileSystem::getFile(\"%s\")", path);
            return false;
        }
        inode = node->inode();
        if (isLocal != nullptr) {
            *isLocal = node->hasLocalCopy();
        }
        if (isFolder != nullptr) {
            *isFolder = node->isFolder();
        }
        return true;
    } catch (const KXFSException& e) {
        reportFailure(e, "KXFileSystem::getFile(\"%s\")", path);
        return false;
    } catch (...) {
        reportFailure("KXFileSystem::getFile(\"%s\")", path);
        return false;
    }
}

bool KXFileSystem::getStats(uint32_t inode, KXStat& st) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        KXFile* node = m_root->getInode(inode);
        if (node == nullptr) {
            // Thrown and caught within the same function, so that an unknown inode takes the same
            // logging and errno route as other failures.
            throw KXFSException(kFileSystemSource, 1632, "KXFileSystem::getStats()", KX_ENOENT);
        }
        node->getStat(st);
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::getStats(\"%d\")", static_cast<int>(inode));
        return false;
    }
}

bool KXFileSystem::realPath(const char* path, std::string& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // Asks the root directly instead of going through resolvePath, so the named file itself
        // needs no node.
        m_root->realPath(path, out, nullptr);
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::realPath(\"%s\")", path);
        return false;
    }
}

// Flag and path come from one hold of the mutex, so they describe the same state of the node.
// isLocal is filled before the path is built and may therefore have changed even when the result
// is false.
bool KXFileSystem::realPath(uint32_t inode, std::string& out, bool* isLocal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        KXFile* node = m_root->getInode(inode);
        if (node == nullptr) {
            throw KXFSException(kFileSystemSource, 1761, "", KX_ENOENT);
        }
        if (isLocal != nullptr) {
            *isLocal = node->hasLocalCopy();
        }
        m_root->realPath(node, out);
        return true;
    } catch (...) {
        reportFailure("KXFileSystem::realPath(\"%d\")", static_cast<int>(inode));
        return false;
    }
}

bool KXFileSystem::isReadAllowed(uint32_t inode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KXFile* node = m_root->getInode(inode);
    return node != nullptr && (node->isClicked() || node->isCached());
}

namespace {

// The failure of a path that names nothing: thrown, or handed to the caller that asked for it.
KXFile* missingOrThrow(KXFSException&& error, std::optional<KXFSException>* missing) {
    if (missing == nullptr) {
        throw std::move(error);
    }
    missing->emplace(std::move(error));
    return nullptr;
}

}  // namespace

KXFile* KXFileSystem::resolvePath(const std::string& path, std::optional<KXFSException>* missing) {
    const size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
    if (start == path.size()) {
        return m_root;
    }
    std::string rest;
    KXFile* node = m_root->findPath(path.substr(start), rest);
    if (node == nullptr) {
        return missingOrThrow(KXFSException(kFileSystemSource, 688, path.c_str(), KX_ENOENT),
                              missing);
    }
    if (rest.empty()) {
        return node;
    }
    if (!node->isFolder()) {
        throw KXFSException(kFileSystemSource, 692, path.c_str(), KX_ENOTDIR);
    }
    return loadPath(static_cast<KXFolder*>(node), path, rest, missing);
}

namespace {

// Intermediate components of a lookup become placeholder folders only below this length.
constexpr size_t kPlaceholderNameLimit = 255;

KXFile* missingFile(const std::string& name, const KXFolder* folder, const std::string& realPath,
                    std::optional<KXFSException>* missing) {
    logMessage(LOG_DEBUG, "Missing file: \"%s\" in folder \"%s\"", name.c_str(),
               folder->name().c_str());
    return missingOrThrow(KXFSException(kFileSystemSource, 675, realPath.c_str(), KX_ENOENT),
                          missing);
}

}  // namespace

KXFile* KXFileSystem::loadPath(KXFolder* folder, const std::string& path, const std::string& rest,
                               std::optional<KXFSException>* missing) {
    // Fails for the root as anchor: a first component that names no space ends the lookup here.
    std::string real;
    m_root->realPath(path, real, folder);

    size_t leafStart = 0;
    size_t lastSlash = rest.size() >= 2 ? rest.rfind('/', rest.size() - 2) : std::string::npos;
    KXFolder* current = folder;
    if (lastSlash != std::string::npos) {
        // The walk stopped at folder, so rest's first component is not among its children. A
        // loaded folder lists all of them: the path names nothing, and placeholders made here
        // would outlive the failed lookup as empty folders.
        if (folder->isLoaded()) {
            return missingFile(rest.substr(0, rest.find('/')), folder, real, missing);
        }
        size_t start = 0;
        while (start < lastSlash) {
            size_t end = rest.find('/', start);
            if (end - start >= kPlaceholderNameLimit) {
                throw KXFSException(kFileSystemSource, 656, rest.c_str() + start, KX_ENAMETOOLONG);
            }
            if (end > start) {
                KXFile* placeholder = m_root->createFile(
                    current->inode(), rest.substr(start, end - start), nullptr, true, 0, 0);
                m_root->addToCache(current, placeholder);
                current = static_cast<KXFolder*>(placeholder);
            }
            start = end + 1;
        }
        leafStart = lastSlash + 1;
    }

    if (!current->isLoaded()) {
        loadFolder(current, nullptr);
    }
    std::string leaf = rest.substr(leafStart);
    KXFile* node = current->getFile(leaf);
    if (node == nullptr) {
        return missingFile(leaf, current, real, missing);
    }
    return node;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> components;
    size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
    // For "/a//b/" start goes 1, 3, 4, 6: the slash found at 3 itself gives the empty component,
    // and reaching the size at 6 ends the loop before a trailing one is added.
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            components.push_back(path.substr(start));
            break;
        }
        components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return components;
}

std::string lastPathComponent(const std::vector<std::string>& components) {
    // back() on an empty vector is undefined, hence the test.
    return components.empty() ? std::string() : components.back();
}

// Drops one slash when both sides have one, adds one when neither has, and otherwise joins as is:
// "/a" + "b" and "/a/" + "b" both give "/a/b". An empty part still gets the separator, so "/a"
// becomes "/a/".
void appendPathComponent(std::string& base, const std::string& part) {
    bool baseEndsInSlash = !base.empty() && base.back() == '/';
    if (!part.empty() && part[0] == '/') {
        if (baseEndsInSlash) {
            base.pop_back();
        }
    } else if (!baseEndsInSlash) {
        base.push_back('/');
    }
    base += part;
}

// Skips an optional leading '/', then the first component, and returns the rest from its slash on.
// No copy is made, so the caller's text must outlive the result; path must not be null.
const char* stripSpaceName(const char* path) {
    const char* p = path;
    if (*p == '/') {
        ++p;
    }
    while (*p != '\0' && *p != '/') {
        ++p;
    }
    return *p == '/' ? p : "/";
}
