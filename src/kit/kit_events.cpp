// Event calls: each raises one handler with the kit's records and turns what it reports into
// the kernel's replies.
#include <algorithm>
#include <cstring>

#include "kit/kit_convert.h"
#include "kit/kit_storage_internal.h"
#include "kit/kit_system.h"

namespace kit {

int Storage::getInfo(const std::u16string& path, EntryInfo* out) {
    *out = EntryInfo();
    uint32_t links = 1;
    char16_t shortName[16] = {};
    uint32_t shortLength = 0;
    char16_t realName[kNameLimit + 1] = {};
    uint32_t realLength = 0;
    return callHandler([&] {
        fs_->handlers_.onGetFileInfo(fs_, path.c_str(), &out->exists, &out->creationTime,
                                     &out->lastAccessTime, &out->lastWriteTime, &out->changeTime,
                                     &out->endOfFile, &out->allocationSize, &out->fileId,
                                     &out->attributes, &links, shortName, &shortLength, realName,
                                     &realLength);
    });
}

// As getInfo, with an entry that does not exist failing as ERROR_FILE_NOT_FOUND.
int Storage::existingInfo(const std::u16string& path, EntryInfo* out) {
    int code = getInfo(path, out);
    return (code == 0 && !out->exists) ? static_cast<int>(ERROR_FILE_NOT_FOUND) : code;
}

int Storage::openEvent(const std::u16string& path, uint32_t access, uint32_t attributes,
                       CBFileInfo* info, CBHandleInfo* handle, bool create) {
    info->path_ = path;
    const auto& handler = create ? fs_->handlers_.onCreateFile : fs_->handlers_.onOpenFile;
    return callHandler(
        [&] { handler(fs_, path.c_str(), access, attributes, KIT_SHARE_ALL, info, handle); });
}

// The close of an open record (its listing first), with its guard held exclusively.
void Storage::closeRecordGuarded(OpenRecord* rec) {
    if (!rec->open) {
        return;
    }
    if (rec->directory && rec->listed) {
        callHandler([&] {
            fs_->handlers_.onCloseDirectoryEnumeration(fs_, &rec->info, &rec->enumeration);
        });
        rec->listed = false;
    }
    closeEvent(&rec->info, &rec->handle);
    rec->open = false;
    // The host frees what it kept in the contexts at these events: a reopen (around a rename)
    // starts with empty ones but for what the host left in the handle's for it, and its first
    // listing is a new one, not a restart of the old.
    rec->info.SetContext(nullptr);
    if (!rec->handle.reopened_) {
        rec->handle.SetContext(nullptr);
    }
    rec->enumeration.SetContext(nullptr);
    rec->everListed = false;
}

// A release cannot fail: a failing close is logged.
void Storage::closeEvent(CBFileInfo* info, CBHandleInfo* handle) {
    int code = callHandler([&] { fs_->handlers_.onCloseFile(fs_, info, handle); });
    if (code != 0) {
        kitLog("OnCloseFile(%s) failed with %d", utf16ToUtf8(info->path_).c_str(), code);
    }
}

int Storage::enumerate(OpenRecord* rec, std::vector<ListedEntry>* out, size_t stopAfter) {
    out->clear();
    bool restart = rec->everListed;
    rec->listed = true;
    rec->everListed = true;
    for (int32_t index = 0;; ++index) {
        bool found = false;
        char16_t name[kNameLimit + 1] = {};
        uint32_t nameLength = 0;
        char16_t shortName[16] = {};
        uint32_t shortLength = 0;
        ListedEntry entry;
        EntryInfo& i = entry.info;
        int code = callHandler([&] {
            fs_->handlers_.onEnumerateDirectory(
                fs_, &rec->info, &rec->handle, &rec->enumeration, u"*", index,
                restart && index == 0, &found, name, &nameLength, shortName, &shortLength,
                &i.creationTime, &i.lastAccessTime, &i.lastWriteTime, &i.changeTime,
                &i.endOfFile, &i.allocationSize, &i.fileId, &i.attributes);
        });
        if (code == ERROR_FILE_NOT_FOUND || code == KIT_ERROR_NO_MORE_FILES) {
            return 0;
        }
        if (code != 0) {
            return code;
        }
        if (!found) {
            return 0;
        }
        std::u16string wide(name, std::min(nameLength, kNameLimit));
        entry.name = utf16ToUtf8(wide);
        // Names Linux cannot carry, or that would not come back as the same UTF-16 name, are
        // left out of the listing.
        if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
            entry.name.find('/') != std::string::npos || streamName(entry.name.c_str()) ||
            kitHiddenName(entry.name) ||
            entry.name.find('\0') != std::string::npos || utf8ToUtf16(entry.name) != wide) {
            continue;
        }
        i.exists = true;
        out->push_back(std::move(entry));
        if (out->size() >= stopAfter) {
            return 0;
        }
    }
}

int Storage::queryEmpty(CBFileInfo* info, CBHandleInfo* handle, const std::u16string& path,
                        bool* empty) {
    *empty = false;
    if (fs_->handlers_.onQueryDirectoryEmpty) {
        return callHandler(
            [&] { fs_->handlers_.onQueryDirectoryEmpty(fs_, info, path.c_str(), empty); });
    }
    // Without the event the kit asks for the first entry itself.
    OpenRecord probe;
    probe.info = *info;
    probe.handle = *handle;
    std::vector<ListedEntry> first;
    int code = enumerate(&probe, &first, 1);
    callHandler([&] {
        fs_->handlers_.onCloseDirectoryEnumeration(fs_, &probe.info, &probe.enumeration);
    });
    *empty = code == 0 && first.empty();
    return code;
}

void Storage::rememberAttributes(fuse_ino_t ino, uint32_t attributes) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        it->second.attributes = attributes;
    }
}

uint32_t Storage::knownAttributes(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    return it != nodes_.end() ? it->second.attributes : KIT_ATTR_NORMAL;
}

void Storage::fillStat(const EntryInfo& info, fuse_ino_t ino, struct stat* st) const {
    memset(st, 0, sizeof *st);
    // The host's file id where it gives one; else the node id, which a name keeps for the life
    // of the mount.
    st->st_ino = info.fileId != 0 ? info.fileId : ino;
    st->st_mode = modeFromAttributes(info.attributes);
    st->st_nlink = (info.attributes & KIT_ATTR_DIRECTORY) ? 2 : 1;
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_size = info.endOfFile;
    st->st_blksize = 4096;
    st->st_blocks = (info.allocationSize + 511) / 512;
    st->st_atim = fileTimeToUnixTime(info.lastAccessTime);
    st->st_mtim = fileTimeToUnixTime(info.lastWriteTime);
    st->st_ctim = fileTimeToUnixTime(info.changeTime);
}

void Storage::replyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name,
                         const EntryInfo& info, bool fresh, fuse_file_info* createFi) {
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = linkNode(parent, name, fresh);
    rememberAttributes(e.ino, info.attributes);
    e.attr_timeout = cacheSeconds_;
    e.entry_timeout = cacheSeconds_;
    fillStat(info, e.ino, &e.attr);
    if (createFi != nullptr) {
        OpenRecord* rec = recordOf(createFi);
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            ++nodes_[e.ino].records;
            rec->node = e.ino;
            stampLocked(nodes_[e.ino], info, true);
        }
        if (fuse_reply_create(req, &e, createFi) != 0) {
            // The creating request holds namespace_: the record ends here, not in opRelease.
            dropLookups(e.ino, 1);
            endRecord(rec);
        }
        return;
    }
    if (fuse_reply_entry(req, &e) != 0) {
        dropLookups(e.ino, 1);
    }
}

}  // namespace kit
