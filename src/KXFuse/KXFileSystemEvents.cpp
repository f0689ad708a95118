// Server events, click messages and the remaining slots of KXEventProcessor.
//
// An event is applied under the file-system mutex, so it never interleaves with a file-system
// request; the directory-change notifications it causes are collected meanwhile and handed to the
// host only after the mutex is released, so no call into the kit is made under it. A failure while
// an event is applied is reported and ends the event; what it had changed and queued stays.
//
// The agent's events name entries by a folder path within the space and a name. Both are checked
// before anything is looked at: a name that is empty, "." or "..", or holds a separator or a NUL,
// and a path with a "." or ".." component or a NUL, are refused, and so is a space whose local
// path is not absolute or climbs with "..", so that no event can place a node, a local path or a
// download outside its space's folder or on another entry.
#include <json/value.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXFileSystemInternal.h"
#include "KXFuse/KXHostServices.h"
#include "common/log.h"
#include "common/posix.h"
#include "platform/kx_errno.h"

namespace {

enum ChangeCode : int { kAdded = 0, kRemoved = 1, kModified = 2, kLocalCopyArrived = 3 };

// The throw site of a rename by event onto an entry of the other kind.
constexpr int kLineRenameKind = 2652;

// Whether a '/'-separated path has a ".." component, or with dotToo also a "." one.
bool hasComponent(const std::string& path, bool dotToo) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string component = path.substr(start, end - start);
        if (component == ".." || (dotToo && component == ".")) {
            return true;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return false;
}

// The event's file name and folder path, refused with a WARN line when they could lead out of the
// space's folder.
bool safeEntry(const char* kind, const std::string& path, const std::string& name) {
    if (!isSafeName(name)) {
        logMessage(LOG_WARN, "Server event %s refused: bad name \"%s\"", kind, name.c_str());
        return false;
    }
    if (hasComponent(path, true) || path.find('\0') != std::string::npos) {
        logMessage(LOG_WARN, "Server event %s refused: bad path \"%s\"", kind, path.c_str());
        return false;
    }
    return true;
}

// A space's local path with '/' for every '\', refused with a WARN line unless it is absolute,
// climbs nowhere and ends in a name.
bool safeSpacePath(const char* kind, std::string& path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (path.empty() || path[0] != '/' || hasComponent(path, false) || path.back() == '/') {
        logMessage(LOG_WARN, "Server event %s refused: bad local path \"%s\"", kind, path.c_str());
        return false;
    }
    return true;
}

// Whether the folder is the node or lies below it.
bool holds(KXRootFolder* root, const KXFile* node, const KXFile* folder) {
    for (const KXFile* f = folder; f != nullptr && !f->isRoot();
         f = root->getInode(f->parentInode())) {
        if (f == node) {
            return true;
        }
    }
    return false;
}

void appendNotification(KXRootFolder* root, std::vector<ChangeNotification>& queue, KXFile* node,
                        int code) {
    ChangeNotification notification;
    root->getPath(node, notification.path);
    notification.code = code;
    queue.push_back(std::move(notification));
}

// A file event's entry: its space, its name, the folder path in the tree ('/Team/docs') and the
// local path of the entry itself.
struct FileEvent {
    uint32_t spaceId = 0;
    std::string name;
    std::string folderPath;
    std::string localPath;
};

// One event being applied, under the file-system mutex; its notifications go to the queue, each
// with the node's tree path at the moment it is queued.
struct EventApplication {
    KXRootFolder* root;
    KXClient* client;
    std::vector<ChangeNotification>& queue;
    PendingDownloads& downloads;
    // The download request for a node, as a click makes it: asked for, not waited for.
    std::function<void(KXFile*)> requestDownload;

    void notify(KXFile* node, int code) { appendNotification(root, queue, node, code); }
    void apply(const Json::Value& event);
    KXFolder* folderAt(const std::string& folderPath);
    void fileUpdated(const Json::Value& event, const FileEvent& entry);
    void addFromDisk(const Json::Value& event, const FileEvent& entry, KXFolder* folder,
                     uint32_t fileId);
    void fileChanged(const Json::Value& event, const FileEvent& entry);
    void fileDeleted(const Json::Value& event, KXFile* space, const std::string& path,
                     const std::string& name);
    void menuDownload(KXFile* node);
    bool stillOnDisk(KXFile* node);
};

}  // namespace

void KXFileSystem::queueNotification(std::vector<ChangeNotification>& queue, KXFile* node,
                                     int code) {
    appendNotification(m_root, queue, node, code);
}

void KXFileSystem::processKXEvent(Json::Value& event) {
    std::vector<ChangeNotification> queue;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            EventApplication{m_root, m_client, queue, m_downloads,
                             [this](KXFile* node) { download(node); }}
                .apply(event);
        } catch (...) {
            const int saved = errno;
            reportException("processKXEvent()");
            errno = saved;
        }
    }
    for (const ChangeNotification& notification : queue) {
        notifyDirectoryChange(notification.path.c_str(), notification.code);
    }
}

void EventApplication::apply(const Json::Value& event) {
    // A missing member reads as null: 0, false or the empty text, except for the texts read with
    // asCString, which then fail the event.
    const std::string kind = event["event"].asCString();
    if (kind == "SpaceOverlayUpdate") {
        return;
    }
    static const char* const kKinds[] = {"FileUpdated", "FileChanged", "FileDeleted",
                                         "SpaceAdded",  "SpaceDeleted", "SpaceRenamed",
                                         "MenuAction",  "UpdateSettings"};
    bool known = false;
    for (const char* k : kKinds) {
        known = known || kind == k;
    }
    if (!known) {
        logMessage(LOG_WARN, "Unknown server event: '%s'", kind.c_str());
        return;
    }
    if (kind == "UpdateSettings") {
        if (event.isMember("loggingLevel")) {
            logSetLevel(static_cast<int>(event["loggingLevel"].asUInt()));
        }
        if (event.isMember("autoDelete")) {
            client->setAutoDelete(event["autoDelete"].asUInt());
        }
        return;
    }

    const uint32_t spaceId = event["spaceId"].asUInt();
    KXFile* space = root->getFileBySpaceId(spaceId);
    if (space == nullptr && kind != "SpaceAdded") {
        logMessage(LOG_WARN, "Server event: File space not found, id: \"%d\"",
                   static_cast<int>(spaceId));
        return;
    }

    if (kind == "SpaceAdded" || kind == "SpaceRenamed") {
        std::string local = event["path"].asString();
        if (!safeSpacePath(kind.c_str(), local)) {
            return;
        }
        if (kind == "SpaceRenamed") {
            notify(space, kRemoved);
            root->removeSpace(spaceId);
        }
        const size_t slash = local.rfind('/');
        if (root->addSpace(local.substr(0, slash + 1), local.substr(slash + 1), spaceId)) {
            notify(root->getFileBySpaceId(spaceId), kAdded);
        }
        return;
    }
    if (kind == "SpaceDeleted") {
        notify(space, kRemoved);
        root->removeSpace(spaceId);
        return;
    }
    if (kind == "MenuAction") {
        KXFile* node = root->getFileById(event["fileId"].asUInt());
        if (node == nullptr) {
            return;
        }
        const std::string action = event["action"].asCString();
        if (action == "Download") {
            menuDownload(node);
        } else if (action == "RemoveLocal") {
            client->deleteAutoDelete(node);
        } else {
            logMessage(LOG_WARN, "Unknown MenuAction: '%s'", action.c_str());
        }
        return;
    }

    // The file events name the entry by its folder's path within the space and its name.
    const std::string path = event["path"].asString();
    const std::string name = event["name"].asString();
    if (!safeEntry(kind.c_str(), path, name)) {
        return;
    }
    if (kind == "FileDeleted") {
        fileDeleted(event, space, path, name);
        return;
    }

    FileEvent entry;
    entry.spaceId = spaceId;
    entry.name = name;
    appendPathComponent(entry.folderPath, space->name());
    appendPathComponent(entry.folderPath, path);
    root->realPath(space, entry.localPath);
    appendPathComponent(entry.localPath, path);
    appendPathComponent(entry.localPath, name);
    if (kind == "FileUpdated") {
        fileUpdated(event, entry);
    } else {
        fileChanged(event, entry);
    }
}

// The folder a tree path names completely, or null.
KXFolder* EventApplication::folderAt(const std::string& folderPath) {
    std::string rest;
    KXFile* folder = root->findPath(folderPath, rest);
    if (folder == nullptr || !rest.empty() || !folder->isFolder()) {
        return nullptr;
    }
    return static_cast<KXFolder*>(folder);
}

void EventApplication::fileUpdated(const Json::Value& event, const FileEvent& entry) {
    const uint32_t fileId = event["fileId"].asUInt();
    KXFile* node = root->getFileById(fileId);
    if (node == nullptr) {
        // A file the agent has taken up since the drive made it is found by its name.
        KXFolder* folder = folderAt(entry.folderPath);
        node = folder != nullptr ? folder->getFile(entry.name) : nullptr;
        if (node == nullptr) {
            if (folder != nullptr && folder->isLoaded()) {
                addFromDisk(event, entry, folder, fileId);
            }
            return;
        }
        if (node->fileId() == 0) {
            root->setKestrelixIds(node, entry.spaceId, fileId);
        } else {
            logMessage(LOG_WARN, "(FileUpdated) File ID mismatch: \"%s\" local id: %d kx id: %d",
                       entry.name.c_str(), static_cast<int>(node->fileId()),
                       static_cast<int>(fileId));
        }
    }
    const bool cached = event["isCached"].asBool();
    KXStat local{};
    // A download in progress may write its copy in place, and the agent restarts it when the
    // server's file changes: while a download is pending the node keeps the listed record, so
    // that a partial copy is never taken for the file. The wait, or the agent's report of the
    // finished copy, marks it local. The local copy is looked for where the node's file is. An event the agent queued before
    // the drive renamed or moved the file names its former place, where nothing is any more: taken
    // from there, a file with a local copy would pass for one without, with the server's size,
    // and its next open would ask for a download over what the user wrote.
    std::string localPath;
    root->realPath(node, localPath);
    if (!node->isDownloadRequested() && posix_stat(localPath.c_str(), &local) == 0) {
        node->setHasLocalCopy(true);
        node->updateStat(local);
    } else {
        const uint32_t permissions = event["permissions"].asUInt();
        const uint64_t creationDate = event["creationDate"].asUInt64();
        const uint64_t size = event["size"].asUInt64();
        node->setAttributes(static_cast<int>(permissions), creationDate, size);
        node->setHasLocalCopy(false);
    }
    node->setCached(cached);
    // The agent reports a change of the file, which the stat need not show: the times are whole
    // seconds, so new bytes of the same size within the second look like the old ones. Whatever
    // the kernel holds of the file is dropped.
    notify(node, kModified);
}

// A name a loaded folder does not hold, which no load lists again: the agent has taken up an
// entry the tree lacks (dropped while the agent was behind a move of the drive's), and the tree
// follows the disk. Only the local copy tells the entry's kind; without one the event is left
// alone.
void EventApplication::addFromDisk(const Json::Value& event, const FileEvent& entry,
                                   KXFolder* folder, uint32_t fileId) {
    const bool cached = event["isCached"].asBool();
    KXStat local{};
    if (posix_stat(entry.localPath.c_str(), &local) != 0) {
        return;
    }
    KXFile* node = root->createFile(folder->inode(), entry.name, &local,
                                    (local.mode & KX_S_IFDIR) != 0, entry.spaceId, fileId);
    node->setCached(cached);
    root->addToCache(folder, node);
    notify(node, kAdded);
}

void EventApplication::fileChanged(const Json::Value& event, const FileEvent& entry) {
    const uint32_t fileId = event["fileId"].asUInt();
    const bool isDir = event["isDir"].asBool();
    KXFile* node = nullptr;
    KXFolder* folder = nullptr;
    if (!isDir) {
        node = root->getFileById(fileId);
        if (node != nullptr) {
            KXFile* parent = root->getInode(node->parentInode());
            if (parent != nullptr && parent->isFolder()) {
                folder = static_cast<KXFolder*>(parent);
            }
        }
    }
    if (folder == nullptr) {
        folder = folderAt(entry.folderPath);
        if (folder == nullptr) {
            return;
        }
    }
    if (node == nullptr) {
        node = folder->getFile(entry.name);
        if (node != nullptr) {
            if (node->fileId() == 0) {
                root->setKestrelixIds(node, entry.spaceId, fileId);
            } else if (!isDir) {
                logMessage(LOG_WARN,
                           "(FileChanged) File ID mismatch: \"%s\" local id: %d kx id: %d",
                           entry.name.c_str(), static_cast<int>(node->fileId()),
                           static_cast<int>(fileId));
            }
        }
    }

    if (!event["isVisible"].asBool()) {
        if (node != nullptr) {
            std::string shown = entry.folderPath;
            appendPathComponent(shown, entry.name);
            logMessage(LOG_DEBUG, "FileChanged event: File not visible: \"%s\"", shown.c_str());
            notify(node, kRemoved);
            node->removeFromParent();
        }
        return;
    }

    KXStat local{};
    const bool hasLocal = posix_stat(entry.localPath.c_str(), &local) == 0;
    const bool cached = event["isCached"].asBool();

    if (node == nullptr) {
        // A file shown again while its download is pending: the copy that stands there may still
        // be being written, and is taken only once it is complete.
        const bool pending = !isDir && fileId != 0 && downloads.count(fileId) != 0;
        const bool fromDisk = hasLocal && !pending;
        // The members are read before the node exists, so a bad one leaves nothing half made.
        uint32_t permissions = 0;
        uint64_t creationDate = 0;
        uint64_t size = 0;
        if (!fromDisk) {
            permissions = event["permissions"].asUInt();
            creationDate = event["creationDate"].asUInt64();
            size = event["size"].asUInt64();
        }
        node = root->createFile(folder->inode(), entry.name, fromDisk ? &local : nullptr, isDir,
                                  entry.spaceId, fileId);
        if (!fromDisk) {
            node->setAttributes(static_cast<int>(permissions), creationDate, size);
            node->setDownloadRequested(pending);
            if (hasLocal && copyComplete(node, local)) {
                takeCompleteCopy(node, local, downloads);
            }
        }
        root->addToCache(folder, node);
        notify(node, kAdded);
        return;
    }

    // Where the node would stand under the event's name in its own folder: another place than the
    // event's means the agent moved it, and the new name goes with the move, never into the old
    // folder, where it would replace an unrelated entry of that name.
    std::string renamedLocal;
    root->realPath(folder, renamedLocal);
    appendPathComponent(renamedLocal, entry.name);
    KXFolder* destination = folderAt(entry.folderPath);
    const bool moved = renamedLocal != entry.localPath && destination != folder;
    // A rename onto an entry of the other kind fails in the tree only after the node has left its
    // folder's list, which would leave it in no folder at all: refused first, with the tree's
    // errno, and nothing changed.
    KXFolder* target = moved ? destination : folder;
    KXFile* existing = target != nullptr ? target->getFile(entry.name) : nullptr;
    if (existing != nullptr && existing != node && existing->isFolder() != node->isFolder()) {
        throw KXFSException(kFileSystemSource, kLineRenameKind, entry.name.c_str(),
                            existing->isFolder() ? KX_EISDIR : KX_ENOTDIR);
    }
    if (!moved && entry.name != node->name()) {
        notify(node, kRemoved);
        node->setName(entry.name);
        root->moveFile(folder, folder, node);
        notify(node, kAdded);
    }
    if (hasLocal && node->hasLocalCopy()) {
        node->setStat(local);
        // A copy the kernel may hold pages of changed, whatever its whole-second stat says.
        notify(node, kModified);
    } else if (hasLocal) {
        // A copy still being written is left to the wait or to the agent's report of its end.
        if (copyComplete(node, local)) {
            takeCompleteCopy(node, local, downloads);
            notify(node, kLocalCopyArrived);
        }
    } else {
        node->setHasLocalCopy(false);
    }
    node->setCached(cached);

    if (moved) {
        std::string nodeLocal;
        root->realPath(node, nodeLocal);
        if (destination != nullptr && holds(root, node, destination)) {
            // An id that names a folder, sent as a file's, can name the folder itself or one
            // below it as the destination; moving there would make the folder its own ancestor.
            logMessage(LOG_WARN, "FileChanged event: move of \"%s\" into itself refused",
                       nodeLocal.c_str());
            return;
        }
        notify(node, kRemoved);
        if (destination != nullptr) {
            // The tree files the node by its name: a move it refuses leaves the node in its folder
            // under the name it is filed by.
            const std::string former = node->name();
            node->setName(entry.name);
            try {
                root->moveFile(folder, destination, node);
            } catch (...) {
                node->setName(former);
                throw;
            }
            notify(node, kAdded);
        } else {
            // The destination lists the file when it is loaded.
            node->removeFromParent();
        }
        logMessage(LOG_DEBUG, "FileChanged event: Folder move From: \"%s\" To: \"%s\"",
                   nodeLocal.c_str(), entry.localPath.c_str());
    }
}

// The user's "Download" in the agent: a file whose complete local copy is there is kept as
// downloaded; one without asks the agent for it. Marked local without a copy, it would read as
// missing and never be asked for.
void EventApplication::menuDownload(KXFile* node) {
    if (!node->hasLocalCopy()) {
        std::string real;
        root->realPath(node, real);
        KXStat local{};
        if (posix_stat(real.c_str(), &local) != 0 || !copyComplete(node, local)) {
            // A folder is not downloaded: it stays as it is.
            requestDownload(node);
            return;
        }
        takeCompleteCopy(node, local, downloads);
        notify(node, kLocalCopyArrived);
    }
    client->markDownloaded(node);
}

// A node whose local copy stands at the node's place: the agent, which names it deleted, has
// not caught up with the drive (a move it saw as a deletion while it scanned, a name made anew
// at once after its file went), and the tree keeps what is on disk.
bool EventApplication::stillOnDisk(KXFile* node) {
    if (!node->hasLocalCopy()) {
        return false;
    }
    std::string real;
    root->realPath(node, real);
    KXStat st{};
    return posix_stat(real.c_str(), &st) == 0 && ((st.mode & KX_S_IFDIR) != 0) == node->isFolder();
}

void EventApplication::fileDeleted(const Json::Value& event, KXFile* space,
                                   const std::string& path, const std::string& name) {
    const bool isDir = event["isDir"].asBool();
    const uint32_t fileId = isDir ? 0 : event["fileId"].asUInt();
    KXFile* node = isDir ? nullptr : root->getFileById(fileId);
    if (node == nullptr) {
        std::string treePath;
        appendPathComponent(treePath, space->name());
        appendPathComponent(treePath, path);
        appendPathComponent(treePath, name);
        std::string rest;
        node = root->findPath(treePath, rest);
        if (!rest.empty()) {
            node = nullptr;
        }
    }
    if (node == nullptr) {
        logMessage(LOG_WARN, "FileDeleted event: file not found: space id: %d, file %s/%s",
                   static_cast<int>(space->spaceId()), path.c_str(), name.c_str());
        return;
    }
    if (stillOnDisk(node)) {
        logMessage(LOG_DEBUG, "FileDeleted event: \"%s\" is still on disk, kept",
                   node->name().c_str());
        // The agent has let go of the id it named: the node waits, as a file made on the drive
        // does, for the agent to take it up again under an id of its own.
        if (fileId != 0 && node->fileId() == fileId) {
            node->clearFileId();
        }
        return;
    }
    logMessage(LOG_DEBUG, "FileDeleted event:   \"%s\"", node->name().c_str());
    notify(node, kRemoved);
    node->removeFromParent();
}

void KXFileSystem::processClickEvent(ClickMessage& message) {
    const uint32_t fileId = message.fileId();
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        KXFile* node = m_root->getFileById(fileId);
        if (node == nullptr) {
            logMessage(LOG_DEBUG, "processClickEvent: File not found");
            return;
        }
        logMessage(LOG_DEBUG, "processClickEvent: File found");
        if (!node->hasLocalCopy() && !downloadStands(node, m_downloads)) {
            // Any process may read a clicked file; the read waits for the copy asked for here.
            node->setClicked();
            download(node);
        }
    } catch (...) {
        const int saved = errno;
        reportFailure("KXFileSystem::processClickEvent(%u)", fileId);
        errno = saved;
    }
}

void KXFileSystem::checkAgentAlive() {
    checkAgentProcess();
}

KXFile* KXFileSystem::getFileById(uint32_t fileId) {
    return m_root->getFileById(fileId);
}

bool KXFileSystem::isFileOpen(uint32_t fileId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const KXFile* node = m_root->getFileById(fileId);
    return node != nullptr && m_openHandles.count(node->inode()) != 0;
}

bool KXFileSystem::checkCachedFile(uint32_t fileId, bool clearFlags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        KXFile* node = m_root->getFileById(fileId);
        if (node == nullptr) {
            return false;
        }
        const bool cached = node->isCached();
        if (clearFlags) {
            node->setCached(false);
            node->setHasLocalCopy(false);
        }
        return cached;
    } catch (...) {
        const int saved = errno;
        reportException("KXFileSystem::checkCachedFile()");
        errno = saved;
        return false;
    }
}
