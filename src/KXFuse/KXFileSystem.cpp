// The file-system object itself: construction and teardown, the failure pattern, path lookup
// with lazy loading, and the path helpers the whole engine uses.
#include "KXFuse/KXFileSystem.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "KXFuse/KXFileSystemInternal.h"
#include "common/KXFSException.h"
#include "common/log.h"
#include "platform/kx_errno.h"

void reportFailure(const char* format, ...) {
    char context[kContextTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(context, sizeof(context), format, args);
    va_end(args);
    errno = reportException(context);
}

KXFileSystem::KXFileSystem(const std::string& agentPipePath, const std::string& agentDbPath,
                           const std::string& fuseDbFolder, int autoDeleteMinutes,
                           const KXClientTimings& timings) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_downloadTimeout = 4;
    m_root = new KXRootFolder();
    try {
        m_client = new KXClient(agentPipePath, agentDbPath, this,
                                static_cast<uint32_t>(autoDeleteMinutes), g_logLevel != 0,
                                timings);
    } catch (...) {
        lock.unlock();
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
    delete m_client;
    m_client = nullptr;
    delete m_root;
    m_root = nullptr;
}

bool KXFileSystem::getFile(const char*, uint32_t&, bool*, bool*) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::getStats(uint32_t, KXStat&) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::realPath(const char*, std::string&) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::realPath(uint32_t, std::string&, bool*) {
    errno = kNotImplementedErrno;
    return false;
}

bool KXFileSystem::isReadAllowed(uint32_t inode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KXFile* node = m_root->getInode(inode);
    return node != nullptr && (node->isClicked() || node->isCached());
}

KXFile* KXFileSystem::resolvePath(const std::string&) {
    throwNotImplemented("resolvePath");
}

KXFile* KXFileSystem::loadPath(KXFolder*, const std::string&, const std::string&) {
    throwNotImplemented("loadPath");
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> components;
    size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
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
    return components.empty() ? std::string() : components.back();
}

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
