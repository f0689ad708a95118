#include "support/memory_host.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kittest {

namespace {

// Nodes start at this fixed time and move on by 10000000 units of 100 ns, one second, per change,
// so tests see predictable times without reading a clock.
constexpr uint64_t kBaseTime = 133000000000000000ULL;  // a FILETIME in 2022
// The largest file the host keeps (ERROR_FILE_TOO_LARGE beyond).
constexpr int64_t kMaxFileSize = 1LL << 40;

// "\\a\\b.txt" gives "\\a", while "\\a" has its slash at 0 and gives the root "\\" instead of an
// empty string. The root is its own parent, which children() has to allow for.
std::u16string parentOf(const std::u16string& path) {
    size_t slash = path.find_last_of(u'\\');
    return slash == 0 ? std::u16string(u"\\") : path.substr(0, slash);
}

std::u16string leafOf(const std::u16string& path) {
    return path.substr(path.find_last_of(u'\\') + 1);
}

// Counts the handlers running at once, for the parallelism test.
struct Active {
    Active(std::atomic<int>& active, std::atomic<int>& max) : a(active) {
        int now = ++a;
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with 2 stored and
        // two handlers bringing 3 and 4, if the 4 lands first the 3 then sees 4 and leaves the
        // loop, so the maximum never goes down.
        int seen = max.load();
        while (now > seen && !max.compare_exchange_weak(seen, now)) {
        }
    }
    // Runs on a throw as well, so a handler that leaves with an error is no longer counted as
    // active.
    ~Active() { --a; }
    std::atomic<int>& a;
};

// Allocated by a successful open and freed by OnCloseFile. Handlers take the path from the kit's
// info object and not from here, so a rename has nothing to update in it.
struct OpenState {
    std::u16string path;
};

}  // namespace

// The root must exist from the start: a create looks its parent up in the tree, and for "\\a" that
// parent is "\\".
MemoryHost::MemoryHost() { tree_[u"\\"] = make(true); }

// Draws on nextId_, so callers hold mutex_, except the constructor, which runs before anything can
// share the host. The first id is 1001, which keeps 0 free to mean "no id".
MemNode MemoryHost::make(bool directory) {
    MemNode n;
    n.directory = directory;
    n.attributes = directory ? 0x10 : 0x80;
    n.creationTime = n.accessTime = n.writeTime = kBaseTime;
    n.id = ++nextId_;
    return n;
}

// Works whether or not reportFileIds is on, so a test can learn an id that the kit is not being
// told.
uint64_t MemoryHost::fileId(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    MemNode* n = find(path);
    return n != nullptr ? n->id : 0;
}

size_t MemoryHost::treeSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.size();
}

// The cast is right only while the user data is the MemoryHost pointer that install() stored;
// setting other user data on the same kit object would break the handlers that come through here.
MemoryHost* MemoryHost::self(CallbackFileSystem* sender) {
    return static_cast<MemoryHost*>(sender->GetUserData());
}

void MemoryHost::record(const std::string& name, const std::u16string& path, uint32_t access,
                        uint32_t attributes, const std::u16string& extra, int64_t position) {
    // `mounted` rises only at the end of the mount handler, so an event logged while it is still 0
    // came before the mount was announced. The mount event itself is exempt, as it is logged just
    // before that rise.
    if (mounted == 0 && name != "OnStorageMounted") {
        requestBeforeMount = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(
        SeenEvent{name, path, std::this_thread::get_id(), access, attributes, extra, position});
}

void MemoryHost::maybeFail(const std::string& name, const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first fault with uses left that matches wins, in the order they were planted, and a path
    // of "*" matches any path. The use is taken off before the throw, so a count of 2 fails two
    // events and lets the third through. Spent faults stay in the list and are passed over.
    for (Fault& f : faults_) {
        if (f.remaining > 0 && f.event == name && (f.path == u"*" || f.path == path)) {
            --f.remaining;
            if (f.foreign) {
                throw std::runtime_error("not a kit error");
            }
            throw ECBFSConnectError(f.code);
        }
    }
}

// Returns a pointer into tree_, so the caller must hold mutex_ for as long as it uses the result.
MemNode* MemoryHost::find(const std::u16string& path) {
    // As the real host, a ':' in the last name starts a stream name: "\\f:x" is stream x of f.
    std::u16string file = path;
    // The search starts at the last backslash, so a colon in an earlier folder name does not cut
    // the path.
    size_t colon = file.find(u':', file.find_last_of(u'\\'));
    if (colon != std::u16string::npos) {
        file.resize(colon);
    }
    auto it = tree_.find(file);
    return it == tree_.end() ? nullptr : &it->second;
}

std::vector<std::u16string> MemoryHost::children(const std::u16string& folder) {
    std::vector<std::u16string> out;
    for (auto& entry : tree_) {
        // The root is left out by name because parentOf gives it itself as parent, which would
        // list it as its own child. Only direct children match: "\\a\\b\\c" has the parent
        // "\\a\\b" and is not a child of "\\a".
        if (entry.first != u"\\" && parentOf(entry.first) == folder) {
            out.push_back(entry.first);
        }
    }
    return out;
}

void MemoryHost::addFolder(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    tree_[path] = make(true);
}

// Replaces a node already at the path, and the new one gets a new id, so to the kit it is a
// different file under the old name. setContent keeps the id of an existing node.
void MemoryHost::addFile(const std::u16string& path, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    MemNode n = make(false);
    n.data = content;
    tree_[path] = n;
}

void MemoryHost::addHugeFile(const std::u16string& path, int64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    MemNode n = make(false);
    // Any size from 0 up marks the file as virtual: reads then compute its bytes and `data` stays
    // empty.
    n.virtualSize = size;
    tree_[path] = n;
}

void MemoryHost::setContent(const std::u16string& path, const std::string& content, bool touch) {
    std::lock_guard<std::mutex> lock(mutex_);
    MemNode& n = tree_[path];
    n.data = content;
    // Without `touch` the content changes under an unchanged write time, so the times give the kit
    // no hint of the change.
    if (touch) {
        n.writeTime += 10000000;
    }
}

void MemoryHost::setWriteTime(const std::u16string& path, uint64_t fileTime) {
    std::lock_guard<std::mutex> lock(mutex_);
    tree_[path].writeTime = fileTime;
}

void MemoryHost::remove(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erases this one entry; entries below a removed folder stay in the tree.
    tree_.erase(path);
}

bool MemoryHost::exists(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return find(path) != nullptr;
}

std::string MemoryHost::content(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    MemNode* n = find(path);
    return n != nullptr ? n->data : std::string();
}

void MemoryHost::failEvent(const std::string& event, const std::u16string& path, int32_t code,
                           int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(Fault{event, path, code, count, false});
}

// Planted with a million uses, in effect for good. The code 0 is not used, since maybeFail throws
// a std::runtime_error for a foreign fault.
void MemoryHost::throwForeign(const std::string& event, const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(Fault{event, path, 0, 1000000, true});
}

void MemoryHost::refuseDelete(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.insert(path);
}

// One path at a time: a second call replaces the first. Reads that are already past the check in
// OnReadFile are not stopped.
void MemoryHost::holdReads(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(holdMutex_);
    heldPath_ = path;
    holding_ = true;
}

bool MemoryHost::waitReadHeld(int timeoutMs, int count) {
    std::unique_lock<std::mutex> lock(holdMutex_);
    return holdCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return heldNow_ >= count; });
}

void MemoryHost::releaseReads() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    holding_ = false;
    // Wakes all waiters, since several reads may be held and waitReadHeld sleeps on the same
    // condition variable.
    holdCv_.notify_all();
}

// Returns a copy, so the caller can walk it while handlers go on logging.
std::vector<SeenEvent> MemoryHost::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

void MemoryHost::clearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// Names match exactly, so a listing logged as "OnEnumerateDirectory(restart)" is not counted under
// "OnEnumerateDirectory", nor "OnReadFile done" under "OnReadFile".
int MemoryHost::count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(), [&](const SeenEvent& e) { return e.name == name; }));
}

int MemoryHost::count(const std::string& name, const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const SeenEvent& e) {
        return e.name == name && e.path == path;
    }));
}

std::u16string MemoryHost::callerOf(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = callers_.find(path);
    return it == callers_.end() ? std::u16string() : it->second;
}

void MemoryHost::install(CallbackFileSystem& fs) {
    fs.SetUserData(this);
    fs.SetOnStorageMounted([](CallbackFileSystem* s) {
        MemoryHost* h = self(s);
        h->mountThread = std::this_thread::get_id();
        h->record("OnStorageMounted", u"");
        ++h->mounted;
    });
    fs.SetOnStorageUnmounted([](CallbackFileSystem* s) {
        MemoryHost* h = self(s);
        h->record("OnStorageUnmounted", u"");
        ++h->unmounted;
    });
    fs.SetOnGetVolumeSize([](CallbackFileSystem* s, uint64_t* total, uint64_t* free) {
        self(s)->record("OnGetVolumeSize", u"");
        *total = 2000000;
        *free = 500000;
    });
    fs.SetOnGetVolumeLabel([](CallbackFileSystem*, char16_t* label) { label[0] = 0; });
    fs.SetOnSetVolumeLabel([](CallbackFileSystem*, const char16_t*) {});
    fs.SetOnGetVolumeId([](CallbackFileSystem*, uint32_t* id) { *id = 0x1234; });
    auto openOrCreate = [](bool create) {
        return [create](CallbackFileSystem* s, const char16_t* name, uint32_t access,
                        uint32_t attributes, uint32_t, CBFileInfo* info, CBHandleInfo*) {
            MemoryHost* h = self(s);
            Active active(h->active_, h->maxParallel);
            std::u16string path = name;
            h->record(create ? "OnCreateFile" : "OnOpenFile", path, access, attributes);
            h->maybeFail(create ? "OnCreateFile" : "OnOpenFile", path);
            char16_t caller[1024];
            uint32_t length = 1024;
            std::u16string image;
            if (s->GetCallerProcessName(caller, &length)) {
                image.assign(caller, length);
            }
            std::lock_guard<std::mutex> lock(h->mutex_);
            h->callers_[path] = image;
            MemNode* n = h->find(path);
            if (create) {
                if (n != nullptr) {
                    throw ECBFSConnectError(183);
                }
                MemNode* parent = h->find(parentOf(path));
                if (parent == nullptr || !parent->directory) {
                    throw ECBFSConnectError(3);
                }
                MemNode fresh = h->make((attributes & 0x10) != 0);
                if (!fresh.directory && (attributes & 0x7) != 0) {
                    fresh.attributes = attributes & 0x7;
                }
                h->tree_[path] = fresh;
            } else if (n == nullptr) {
                throw ECBFSConnectError(2);
            }
            info->SetContext(new OpenState{path});
            ++h->opens;
        };
    };
    fs.SetOnCreateFile(openOrCreate(true));
    fs.SetOnOpenFile(openOrCreate(false));
    fs.SetOnCloseFile([](CallbackFileSystem* s, CBFileInfo* info, CBHandleInfo*) {
        MemoryHost* h = self(s);
        h->record("OnCloseFile", info->GetPath());
        delete static_cast<OpenState*>(info->GetContext());
        info->SetContext(nullptr);
        ++h->closes;
        h->maybeFail("OnCloseFile", info->GetPath());
    });
    fs.SetOnGetFileInfo([](CallbackFileSystem* s, const char16_t* name, bool* exists,
                           uint64_t* creation, uint64_t* access, uint64_t* write,
                           uint64_t* change, int64_t* eof, int64_t* alloc, uint64_t* id,
                           uint32_t* attributes, uint32_t* links, char16_t*, uint32_t*, char16_t*,
                           uint32_t*) {
        MemoryHost* h = self(s);
        Active active(h->active_, h->maxParallel);
        h->record("OnGetFileInfo", name);
        h->maybeFail("OnGetFileInfo", name);
        std::lock_guard<std::mutex> lock(h->mutex_);
        MemNode* n = h->find(name);
        *exists = n != nullptr;
        if (n == nullptr) {
            return;
        }
        *creation = n->creationTime;
        *access = n->accessTime;
        *write = n->writeTime;
        *change = n->writeTime;
        *eof = n->virtualSize >= 0 ? n->virtualSize : static_cast<int64_t>(n->data.size());
        *alloc = *eof;
        *id = h->reportIds_ ? n->id : 0;
        *attributes = n->attributes;
        *links = 1;
    });
    fs.SetOnEnumerateDirectory(
        [](CallbackFileSystem* s, CBFileInfo* dir, CBHandleInfo*, CBDirectoryEnumerationInfo* e,
           const char16_t* mask, int32_t, bool restart, bool* found, char16_t* name,
           uint32_t* nameLength, char16_t*, uint32_t*, uint64_t* creation, uint64_t* access,
           uint64_t* write, uint64_t* change, int64_t* eof, int64_t* alloc, uint64_t* id,
           uint32_t* attributes) {
            MemoryHost* h = self(s);
            Active active(h->active_, h->maxParallel);
            h->record(restart ? "OnEnumerateDirectory(restart)" : "OnEnumerateDirectory",
                      dir->GetPath(), 0, 0, mask);
            h->maybeFail("OnEnumerateDirectory", dir->GetPath());
            std::lock_guard<std::mutex> lock(h->mutex_);
            Listing* listing = static_cast<Listing*>(e->GetContext());
            if (listing != nullptr && !h->listings_[listing]) {
                // The real host would read freed memory here.
                h->events_.push_back(SeenEvent{"OnEnumerateDirectory(closed context)",
                                               dir->GetPath(), std::this_thread::get_id(), 0, 0, u"", -1});
                listing = nullptr;
            }
            if (listing == nullptr || restart) {
                if (listing != nullptr) {
                    h->listings_[listing] = false;
                }
                h->listingStore_.push_back(std::make_unique<Listing>());
                listing = h->listingStore_.back().get();
                h->listings_[listing] = true;
                for (const std::u16string& child : h->children(dir->GetPath())) {
                    listing->entries.emplace_back(leafOf(child), h->tree_[child]);
                }
                e->SetContext(listing);
            }
            *found = false;
            if (listing->next >= listing->entries.size()) {
                return;
            }
            const auto& entry = listing->entries[listing->next++];
            std::copy(entry.first.begin(), entry.first.end(), name);
            *nameLength = static_cast<uint32_t>(entry.first.size());
            *creation = entry.second.creationTime;
            *access = entry.second.accessTime;
            *write = entry.second.writeTime;
            *change = entry.second.writeTime;
            *eof = static_cast<int64_t>(entry.second.data.size());
            *alloc = *eof;
            *id = h->reportIds_ ? entry.second.id : 0;
            *attributes = entry.second.attributes;
            *found = true;
        });
    fs.SetOnCloseDirectoryEnumeration(
        [](CallbackFileSystem* s, CBFileInfo* dir, CBDirectoryEnumerationInfo* e) {
            MemoryHost* h = self(s);
            h->record("OnCloseDirectoryEnumeration", dir->GetPath());
            // As the real host: the listing is freed and the context left as it was.
            std::lock_guard<std::mutex> lock(h->mutex_);
            const void* listing = e->GetContext();
            if (listing != nullptr && !h->listings_[listing]) {
                h->events_.push_back(SeenEvent{"OnCloseDirectoryEnumeration(closed context)",
                                               dir->GetPath(), std::this_thread::get_id(), 0, 0, u"", -1});
            }
            h->listings_[listing] = false;
        });
    fs.SetOnSetAllocationSize([](CallbackFileSystem*, CBFileInfo*, int64_t) {});
    fs.SetOnSetEndOfFile([](CallbackFileSystem* s, CBFileInfo* info, int64_t size) {
        MemoryHost* h = self(s);
        h->record("OnSetEndOfFile", info->GetPath(), 0, static_cast<uint32_t>(size));
        h->maybeFail("OnSetEndOfFile", info->GetPath());
        if (size > kMaxFileSize) {
            throw ECBFSConnectError(223);
        }
        std::lock_guard<std::mutex> lock(h->mutex_);
        MemNode* n = h->find(info->GetPath());
        if (n == nullptr) {
            throw ECBFSConnectError(2);
        }
        n->data.resize(static_cast<size_t>(size));
        n->writeTime += 10000000;
    });
    fs.SetOnSetFileAttributes([](CallbackFileSystem* s, CBFileInfo* info, CBHandleInfo*,
                                 const uint64_t*, const uint64_t* access, const uint64_t* write,
                                 const uint64_t*, uint32_t attributes) {
        MemoryHost* h = self(s);
        h->record("OnSetFileAttributes", info->GetPath(), 0, attributes);
        h->maybeFail("OnSetFileAttributes", info->GetPath());
        std::lock_guard<std::mutex> lock(h->mutex_);
        MemNode* n = h->find(info->GetPath());
        if (n == nullptr) {
            throw ECBFSConnectError(2);
        }
        if (access != nullptr) {
            n->accessTime = *access;
        }
        if (write != nullptr) {
            n->writeTime = *write;
        }
        if (attributes != 0) {
            n->attributes = attributes;
        }
    });
    fs.SetOnCanFileBeDeleted(
        [](CallbackFileSystem* s, CBFileInfo* info, CBHandleInfo*, bool* canDelete) {
            MemoryHost* h = self(s);
            h->record("OnCanFileBeDeleted", info->GetPath());
            std::lock_guard<std::mutex> lock(h->mutex_);
            *canDelete = h->refused_.count(info->GetPath()) == 0 && h->refused_.count(u"*") == 0;
        });
    fs.SetOnDeleteFile([](CallbackFileSystem* s, CBFileInfo* info) {
        MemoryHost* h = self(s);
        h->record("OnDeleteFile", info->GetPath());
        h->maybeFail("OnDeleteFile", info->GetPath());
        std::lock_guard<std::mutex> lock(h->mutex_);
        if (h->tree_.erase(info->GetPath()) == 0) {
            throw ECBFSConnectError(2);
        }
    });
    fs.SetOnRenameOrMoveFile([](CallbackFileSystem* s, CBFileInfo* info, const char16_t* to) {
        MemoryHost* h = self(s);
        std::u16string from = info->GetPath();
        std::u16string target = to;
        h->record("OnRenameOrMoveFile", from, 0, 0, target);
        h->maybeFail("OnRenameOrMoveFile", from);
        std::lock_guard<std::mutex> lock(h->mutex_);
        // As the engine's: a move onto an existing name fails and changes nothing.
        if (h->find(target) != nullptr) {
            throw ECBFSConnectError(183);
        }
        if (h->find(from) == nullptr) {
            throw ECBFSConnectError(2);
        }
        std::map<std::u16string, MemNode> moved;
        for (auto it = h->tree_.begin(); it != h->tree_.end();) {
            const std::u16string& key = it->first;
            if (key == from || (key.size() > from.size() && key.compare(0, from.size(), from) == 0 &&
                                key[from.size()] == u'\\')) {
                moved[target + key.substr(from.size())] = it->second;
                it = h->tree_.erase(it);
            } else {
                ++it;
            }
        }
        h->tree_.insert(moved.begin(), moved.end());
    });
    fs.SetOnReadFile([](CallbackFileSystem* s, CBFileInfo* info, int64_t position, void* buffer,
                        uint32_t count, uint32_t* read) {
        MemoryHost* h = self(s);
        Active active(h->active_, h->maxParallel);
        std::u16string path = info->GetPath();
        h->record("OnReadFile", path, 0, count, u"", position);
        {
            std::unique_lock<std::mutex> lock(h->holdMutex_);
            if (h->holding_ && h->heldPath_ == path) {
                ++h->heldNow_;
                h->holdCv_.notify_all();
                h->holdCv_.wait_for(lock, std::chrono::seconds(20), [&] { return !h->holding_; });
                --h->heldNow_;
            }
        }
        h->maybeFail("OnReadFile", path);
        std::lock_guard<std::mutex> lock(h->mutex_);
        MemNode* n = h->find(path);
        if (n == nullptr) {
            throw ECBFSConnectError(2);
        }
        int64_t size = n->virtualSize >= 0 ? n->virtualSize : static_cast<int64_t>(n->data.size());
        if (position >= size) {
            throw ECBFSConnectError(38);
        }
        size_t take = static_cast<size_t>(std::min<int64_t>(count, size - position));
        if (n->virtualSize >= 0) {
            for (size_t i = 0; i < take; ++i) {
                static_cast<char*>(buffer)[i] = static_cast<char>((position + static_cast<int64_t>(i)) & 0xFF);
            }
        } else {
            memcpy(buffer, n->data.data() + position, take);
        }
        *read = static_cast<uint32_t>(take);
        h->events_.push_back(SeenEvent{"OnReadFile done", path, std::this_thread::get_id(), 0,
                                       static_cast<uint32_t>(take), u"", position});
    });
    fs.SetOnWriteFile([](CallbackFileSystem* s, CBFileInfo* info, int64_t position,
                         const void* buffer, uint32_t count, uint32_t* written) {
        MemoryHost* h = self(s);
        h->record("OnWriteFile", info->GetPath(), 0, count, u"", position);
        h->maybeFail("OnWriteFile", info->GetPath());
        if (position + count > kMaxFileSize) {
            throw ECBFSConnectError(223);
        }
        std::lock_guard<std::mutex> lock(h->mutex_);
        MemNode* n = h->find(info->GetPath());
        if (n == nullptr) {
            throw ECBFSConnectError(2);
        }
        if (n->virtualSize >= 0) {
            n->virtualSize = std::max<int64_t>(n->virtualSize, position + count);
            *written = count;
            return;
        }
        size_t end = static_cast<size_t>(position) + count;
        if (n->data.size() < end) {
            n->data.resize(end);
        }
        memcpy(&n->data[static_cast<size_t>(position)], buffer, count);
        n->writeTime += 10000000;
        *written = count;
    });
    fs.SetOnQueryDirectoryEmpty(
        [](CallbackFileSystem* s, CBFileInfo*, const char16_t* name, bool* empty) {
            MemoryHost* h = self(s);
            h->record("OnQueryDirectoryEmpty", name);
            std::lock_guard<std::mutex> lock(h->mutex_);
            *empty = h->children(name).empty();
        });
    fs.SetOnFlushBuffers([](CallbackFileSystem* s, CBFileInfo* info) {
        std::u16string path = info != nullptr ? info->GetPath() : u"";
        self(s)->record("OnFlushBuffers", path);
        self(s)->maybeFail("OnFlushBuffers", path);
    });
}

}  // namespace kittest
