// Folder loading: a folder's children enter the tree the first time a lookup or a listing needs
// them. Two sources are merged: the folder's local copy, which holds every entry with a local copy
// (new local entries the agent does not know yet among them), and the agent database's listing,
// which holds every entry the agent knows, also those only on the server. The disk goes first, so
// a name in both becomes the disk's node carrying the agent's ids.
//
// Everything here runs under the file-system mutex of the operation that triggered the load,
// including the database query. A load that fails leaves the folder not loaded with whatever it
// had added; the next load skips names already present and ids already known.
#include <json/value.h>

#include <cerrno>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"
#include "common/log.h"
#include "common/posix.h"
#include "platform/kx_errno.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// The longest tree path whose folder is scanned.
constexpr size_t kMaxScanPathBytes = 258;
// The enumeration's pattern (the real path, '/' and "*") and the names it yields must fit the
// platform's 260-unit path buffer, terminator included.
constexpr size_t kPatternUnits = 260;
constexpr size_t kMaxNameBytes = 259;

void endWithSlash(std::string& path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
}

// A listed creation time (milliseconds since 1970; the database's number comes as a double) in
// whole seconds, rounded down, so that a time before 1970 stays in the second it falls in. False
// for a time that no 64-bit count of milliseconds holds.
bool creationSeconds(const Json::Value& date, int64_t& seconds) {
    if (date.type() != Json::realValue) {
        seconds = static_cast<int64_t>(date.asUInt64() / 1000u);
        return true;
    }
    const double millis = date.asDouble();
    // -2^63 and 2^64: the least a signed count holds and the first an unsigned one does not.
    if (!(millis >= -9223372036854775808.0 && millis < 18446744073709551616.0)) {
        return false;
    }
    seconds = static_cast<int64_t>(std::floor(millis / 1000.0));
    return true;
}

}  // namespace

void KXFileSystem::loadFolder(KXFolder* folder, const std::string* path) {
    if (folder->isLoaded()) {
        return;
    }
    std::string treePath;
    if (path != nullptr) {
        treePath = *path;
    } else {
        m_root->getPath(folder, treePath);
    }
    if (folder->hasLocalCopy()) {
        load(folder, treePath);
    }
    Json::Value listing = m_client->getFolderEntries(folder, stripSpaceName(treePath.c_str()));
    processKXLoadReply(folder, listing);
    folder->setLoaded();
}

void KXFileSystem::load(KXFolder* folder, const std::string& path) {
    if (path.size() > kMaxScanPathBytes) {
        throw KXFSException(kFileSystemSource, 780, path.c_str(), KX_ENAMETOOLONG);
    }
    std::string real;
    m_root->realPath(path, real, folder);
    endWithSlash(real);

    // A pattern that does not fit is refused as the enumeration would refuse a path it cannot
    // take: the folder gets no children from disk and its listing is still merged.
    std::vector<std::string> names;
    bool listed = false;
    uint32_t lastError = ERROR_FILENAME_EXCED_RANGE;
    if (utf16Length(real) + 1 < kPatternUnits) {
        listed = kxListDirectory(real.c_str(), &names);
        lastError = kxGetLastError();
    }
    if (!listed) {
        logMessage(LOG_WARN, "KXFolder::load() FindFirstFile(\"%s\") failed, errno: %d",
                   real.c_str(), static_cast<int>(lastError));
        return;
    }
    for (const std::string& name : names) {
        if (name.size() > kMaxNameBytes || name == "." || name == "..") {
            continue;
        }
        addFile(folder, real + name, name);
    }
}

void KXFileSystem::addFile(KXFolder* folder, const std::string& entryPath,
                           const std::string& name) {
    if (m_root->exists(folder, name)) {
        return;
    }
    KXStat st{};
    if (posix_stat(entryPath.c_str(), &st) != 0) {
        logMessage(LOG_WARN, "KXFolder::addFile() stat(\"%s\") failed, errno: %d",
                   entryPath.c_str(), errno);
        return;
    }
    KXFile* node = m_root->createFile(folder->inode(), name, &st, (st.mode & KX_S_IFDIR) != 0, 0, 0);
    m_root->addToCache(folder, node);
}

void KXFileSystem::processKXLoadReply(KXFolder* folder, const Json::Value& listing) {
    std::string real;
    m_root->realPath(folder, real);
    endWithSlash(real);
    const uint32_t spaceId = folder->spaceId();

    if (listing.empty()) {
        logMessage(LOG_DEBUG, "processKXLoadReply in folder \"%s\", No content.",
                   folder->name().c_str());
    }
    // One row can hold up the whole folder only by failing its load, which then fails at every
    // later lookup too: a row the tree cannot show is left out with a line naming it instead.
    // Of two rows of one name (the agent's database does not keep names distinct) the first is
    // the entry, also when its id is in the tree already.
    std::unordered_set<std::string> names;
    for (const Json::Value& element : listing) {
        const uint32_t fileId = element["fileId"].asUInt();
        const std::string name = element["name"].asString();
        const bool isTrashed = element["isTrashed"].asBool();
        logMessage(LOG_DEBUG, "processKXLoadReply in folder \"%s\", file name \"%s\"",
                   folder->name().c_str(), name.c_str());
        if (element["isVirtual"].asBool() || !element["isVisible"].asBool()) {
            continue;
        }
        if (!isSafeName(name)) {
            logMessage(LOG_WARN, "processKXLoadReply in folder \"%s\": row %u left out, bad name "
                       "\"%s\"", folder->name().c_str(), fileId, name.c_str());
            continue;
        }
        const bool nameTaken = !names.insert(name).second;
        if (m_root->getFileById(fileId) != nullptr) {
            continue;
        }
        if (nameTaken) {
            logMessage(LOG_WARN, "processKXLoadReply in folder \"%s\": row %u left out, an "
                       "earlier row has the name \"%s\"", folder->name().c_str(), fileId,
                       name.c_str());
            continue;
        }
        if (KXFile* existing = folder->getFile(name)) {
            m_root->setKestrelixIds(existing, spaceId, fileId);
            continue;
        }
        if (isTrashed) {
            continue;
        }
        const bool isDir = element["isDir"].asBool();
        KXStat st{};
        KXFile* node;
        if (posix_stat((real + name).c_str(), &st) == 0) {
            node = m_root->createFile(folder->inode(), name, &st, isDir, spaceId, fileId);
        } else {
            const int permissions = static_cast<int>(element["permissions"].asUInt());
            const uint64_t size = element["size"].asUInt64();
            int64_t seconds = 0;
            if (!creationSeconds(element["creationDate"], seconds)) {
                logMessage(LOG_WARN, "processKXLoadReply in folder \"%s\": row %u \"%s\" left "
                           "out, creation time %g out of range", folder->name().c_str(), fileId,
                           name.c_str(), element["creationDate"].asDouble());
                // Not the entry of its name: a later row of that name may be.
                names.erase(name);
                continue;
            }
            node = m_root->createFile(folder->inode(), name, nullptr, isDir, spaceId, fileId);
            node->setAttributesAt(permissions, seconds, size);
        }
        m_root->addToCache(folder, node);
    }
}
