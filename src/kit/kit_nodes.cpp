// The node table (node id to name and parent, kernel references, renames moving whole
// subtrees) and the registry of open records.
#include <fcntl.h>

#include <cerrno>

#include "kit/kit_convert.h"
#include "kit/kit_storage_internal.h"

namespace kit {

bool Storage::pathOf(fuse_ino_t ino, std::u16string* path) {
    std::vector<const std::string*> names;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        fuse_ino_t cur = ino;
        while (cur != FUSE_ROOT_ID) {
            auto it = nodes_.find(cur);
            if (it == nodes_.end() || it->second.parent == 0) {
                return false;
            }
            names.push_back(&it->second.name);
            cur = it->second.parent;
        }
        std::string utf8;
        for (auto r = names.rbegin(); r != names.rend(); ++r) {
            utf8 += '\\';
            utf8 += **r;
        }
        if (utf8.empty()) {
            utf8 = "\\";
        }
        *path = utf8ToUtf16(utf8);
    }
    return true;
}

bool Storage::requestNodePath(fuse_req_t req, fuse_ino_t ino, std::u16string* path) {
    bool gone;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = nodes_.find(ino);
        gone = it != nodes_.end() && !it->second.linked && !it->second.doomed;
    }
    if (gone) {
        fuse_reply_err(req, ESTALE);
        return false;
    }
    if (!pathOf(ino, path)) {
        fuse_reply_err(req, ENOENT);
        return false;
    }
    return true;
}

bool Storage::childPath(fuse_ino_t parent, const char* name, std::u16string* path) {
    std::u16string base;
    if (!pathOf(parent, &base)) {
        return false;
    }
    *path = joinPath(base, name);
    return true;
}

fuse_ino_t Storage::findNode(fuse_ino_t parent, const std::string& name) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = names_.find({parent, name});
    return it == names_.end() ? 0 : it->second;
}

// One more kernel reference to the node of the name, made as needed. `fresh`: the name was just
// created, so an older node that still carries it (kept by open files) is not that entry.
fuse_ino_t Storage::linkNode(fuse_ino_t parent, const std::string& name, bool fresh) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto key = std::make_pair(parent, name);
    auto it = names_.find(key);
    if (it != names_.end() && fresh) {
        nodes_[it->second].linked = false;
        names_.erase(it);
        it = names_.end();
    }
    if (it != names_.end()) {
        ++nodes_[it->second].lookups;
        return it->second;
    }
    fuse_ino_t ino = nextIno_++;
    Node node;
    node.parent = parent;
    node.name = name;
    node.lookups = 1;
    nodes_.emplace(ino, std::move(node));
    ++nodes_[parent].children;
    names_.emplace(key, ino);
    return ino;
}

void Storage::unlinkName(fuse_ino_t parent, const std::string& name) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = names_.find({parent, name});
    if (it == names_.end()) {
        return;
    }
    fuse_ino_t ino = it->second;
    names_.erase(it);
    nodes_[ino].linked = false;
    releaseNodeLocked(ino);
}

// A rename moves the node, so everything below it follows (paths are built from the parents).
void Storage::moveName(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                       const std::string& newName) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto target = names_.find({newParent, newName});
    if (target != names_.end()) {
        fuse_ino_t old = target->second;
        names_.erase(target);
        nodes_[old].linked = false;
        releaseNodeLocked(old);
    }
    auto it = names_.find({parent, name});
    if (it == names_.end()) {
        return;
    }
    fuse_ino_t ino = it->second;
    names_.erase(it);
    Node& node = nodes_[ino];
    if (node.parent != newParent) {
        --nodes_[node.parent].children;
        ++nodes_[newParent].children;
        fuse_ino_t oldParent = node.parent;
        node.parent = newParent;
        releaseNodeLocked(oldParent);
    }
    nodes_[ino].name = newName;
    names_.emplace(std::make_pair(newParent, newName), ino);
}

// Removes nodes nobody refers to any more (name, kernel, open records, children), walking up.
void Storage::releaseNodeLocked(fuse_ino_t ino) {
    while (ino != FUSE_ROOT_ID && ino != 0) {
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) {
            return;
        }
        Node& node = it->second;
        // A node that still has its name stays when the kernel forgets it, so that the name
        // keeps its node id, which is its inode number, for the life of the mount.
        if (node.linked || node.doomed || node.lookups > 0 || node.records > 0 ||
            node.children > 0) {
            return;
        }
        fuse_ino_t parent = node.parent;
        nodes_.erase(it);
        auto p = nodes_.find(parent);
        if (p == nodes_.end()) {
            return;
        }
        --p->second.children;
        ino = parent;
    }
}

void Storage::opForget(fuse_ino_t ino, uint64_t count) {
    if (dropLookups(ino, count)) {
        std::unique_lock<std::shared_mutex> names(namespace_);
        deleteDoomed(ino);
    }
}

bool Storage::dropLookups(fuse_ino_t ino, uint64_t count) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        return false;
    }
    Node& node = it->second;
    node.lookups = node.lookups > count ? node.lookups - count : 0;
    bool waitingEntryFree = node.doomed && node.lookups == 0 && node.records == 0;
    releaseNodeLocked(ino);
    return waitingEntryFree;
}

std::shared_ptr<OpenRecord> Storage::addRecord(fuse_ino_t ino, uint32_t access,
                                               uint32_t attributes, bool directory) {
    auto rec = std::make_shared<OpenRecord>();
    rec->node = ino;
    // Set before the registry holds the record: attributeRecord reads them from there.
    rec->desiredAccess = access;
    rec->attributes = attributes;
    rec->directory = directory;
    // Made inside the request of the open: its caller is the record's for good.
    currentRequestPid(&rec->caller.pid);
    std::lock_guard<std::mutex> lock(tableMutex_);
    records_.emplace(rec.get(), rec);
    auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        ++it->second.records;
    }
    return rec;
}

// An open record of the file that may set its attributes (FILE_WRITE_ATTRIBUTES), or null.
std::shared_ptr<OpenRecord> Storage::attributeRecord(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end() || it->second.records == 0) {
        return nullptr;
    }
    for (const auto& entry : records_) {
        const OpenRecord& rec = *entry.second;
        if (rec.node == ino && !rec.directory &&
            (rec.desiredAccess & KIT_ACCESS_WRITE_ATTRIBUTES) != 0) {
            return entry.second;
        }
    }
    return nullptr;
}

bool Storage::dropRecord(OpenRecord* rec) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    bool lastOfDoomed = false;
    auto it = nodes_.find(rec->node);
    if (it != nodes_.end()) {
        --it->second.records;
        lastOfDoomed = it->second.doomed && it->second.records == 0 && it->second.lookups == 0;
        releaseNodeLocked(rec->node);
    }
    records_.erase(rec);
    return lastOfDoomed;
}

void Storage::failOpen(fuse_req_t req, OpenRecord* rec, int code, bool opened) {
    if (opened) {
        // Exclusive: a chmod or utimens may have found the record and be using it.
        std::unique_lock<std::shared_mutex> guard(rec->guard);
        closeRecordGuarded(rec);
    }
    dropRecord(rec);
    fuse_reply_err(req, linuxErrnoFromWinError(code));
}

// As libfuse's auto_cache: the kernel keeps the file's pages across opens only while its size
// and modification time are what they were at the last open.
bool Storage::keepCache(fuse_ino_t ino, const EntryInfo& info, bool truncated) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        return false;
    }
    Node& node = it->second;
    bool keep = !truncated && node.stampValid && node.stampSize == info.endOfFile &&
                node.stampWrite == info.lastWriteTime;
    stampLocked(node, info, !truncated);
    return keep;
}

// A host's write times may be whole seconds (two on some Windows file systems): bytes of the
// same size written within that time after the stamp was taken carry the write time it holds.
// A stamp whose write time is that recent proves nothing, and the next open drops the pages.
void Storage::stampLocked(Node& node, const EntryInfo& info, bool valid) {
    constexpr uint64_t kWriteTimeGrain = 2 * 10000000ull;  // two seconds of 100 ns
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    node.stampValid = valid && info.lastWriteTime + kWriteTimeGrain <= unixTimeToFileTime(now);
    node.stampSize = info.endOfFile;
    node.stampWrite = info.lastWriteTime;
}

}  // namespace kit
