// The FUSE requests: each becomes the events a Windows caller's request would raise.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/kit_convert.h"
#include "kit/kit_storage_internal.h"
#include "kit/kit_system.h"

namespace kit {

// A record whose reopen after a rename failed, or that is closed, answers EIO.
static bool recordServes(fuse_req_t req, const OpenRecord* rec) {
    if (rec->broken || !rec->open) {
        fuse_reply_err(req, EIO);
        return false;
    }
    return true;
}

// A descriptor open for writing only cannot read or map the file, so the page cache gains
// nothing from its writes: they go from the writer's memory to the host in one copy, as one
// request per write(2) of up to max_write, and fail at the write(2) that the host refused.
// The kernel drops the written range from the page cache first, so readers through other
// descriptors see the new data.
static void writeOnlyBypassesCache(fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) == O_WRONLY) {
        fi->direct_io = 1;
    }
}

void Storage::opInit(fuse_conn_info* conn) {
    // Large requests where the kernel allows (libfuse derives max_pages from max_write).
    conn->max_write = kMaxWrite;
    conn->max_readahead = kMaxWrite;
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        // Attributes with every listing, so that ls -l needs no lookup per entry.
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) {
        conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    }
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

// The drive path of a name in a request, or false with the request answered: EINVAL for a
// name the drive cannot carry, ENOENT for a parent the kit no longer knows.
bool Storage::requestPath(fuse_req_t req, fuse_ino_t parent, const char* name,
                          std::u16string* path) {
    if (badName(name)) {
        fuse_reply_err(req, EINVAL);
        return false;
    }
    if (!childPath(parent, name, path)) {
        fuse_reply_err(req, ENOENT);
        return false;
    }
    return true;
}

void Storage::opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (unseenName(name)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::shared_lock<std::shared_mutex> names(namespace_);
    std::u16string path;
    if (!requestPath(req, parent, name, &path)) {
        return;
    }
    EntryInfo info;
    int code = getInfo(path, &info);
    if (isNotFound(code) || (code == 0 && !info.exists)) {
        // A negative entry: the kernel remembers the name as missing for the cache time.
        fuse_entry_param e;
        memset(&e, 0, sizeof e);
        e.entry_timeout = cacheSeconds_;
        fuse_reply_entry(req, &e);
        return;
    }
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    replyEntry(req, parent, name, info, false, nullptr);
}

void Storage::opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    OpenRecord* rec = fi != nullptr ? recordOf(fi) : nullptr;
    if (rec != nullptr) {
        // Through the open (the kernel refreshing a file's size for a read): its record follows
        // every rename and keeps a file unlinked while open.
        std::shared_lock<std::shared_mutex> guard(rec->guard);
        if (!recordServes(req, rec)) {
            return;
        }
        replyAttr(req, ino, rec->info.path_);
        return;
    }
    std::shared_lock<std::shared_mutex> names(namespace_);
    std::u16string path;
    if (!requestNodePath(req, ino, &path)) {
        return;
    }
    replyAttr(req, ino, path);
}

void Storage::replyAttr(fuse_req_t req, fuse_ino_t ino, const std::u16string& path) {
    EntryInfo info;
    int code = existingInfo(path, &info);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    rememberAttributes(ino, info.attributes);
    struct stat st;
    fillStat(info, ino, &st);
    fuse_reply_attr(req, &st, cacheSeconds_);
}

void Storage::opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                        fuse_file_info* fi) {
    std::shared_lock<std::shared_mutex> names(namespace_);
    std::u16string path;
    if (!requestNodePath(req, ino, &path)) {
        return;
    }
    // Ownership has no counterpart on the drive: only the owner it reports is accepted.
    if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != uid_) ||
        ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != gid_)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    int code = 0;
    if (toSet & FUSE_SET_ATTR_SIZE) {
        OpenRecord* rec = fi != nullptr ? recordOf(fi) : nullptr;
        if (rec != nullptr) {
            std::shared_lock<std::shared_mutex> guard(rec->guard);
            if (!recordServes(req, rec)) {
                return;
            }
            code = callHandler(
                [&] { fs_->handlers_.onSetEndOfFile(fs_, &rec->info, attr->st_size); });
        } else {
            // Windows truncates through a handle: a short open for writing around the event.
            CBFileInfo info;
            CBHandleInfo handle;
            code = openEvent(path, KIT_ACCESS_WRITE, KIT_ATTR_NORMAL, &info, &handle, false);
            if (code == 0) {
                code = callHandler(
                    [&] { fs_->handlers_.onSetEndOfFile(fs_, &info, attr->st_size); });
                closeEvent(&info, &handle);
            }
        }
        if (code != 0) {
            fuse_reply_err(req, linuxErrnoFromWinError(code));
            return;
        }
    }
    const int timeBits = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                         FUSE_SET_ATTR_MTIME_NOW;
    if (toSet & (FUSE_SET_ATTR_MODE | timeBits)) {
        // The current entry is asked for only when something of it is kept: the hidden and
        // system bits across a chmod, or the time a utimens leaves out.
        const int accessBits = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW;
        const int writeBits = FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW;
        bool oneTime = ((toSet & accessBits) != 0) != ((toSet & writeBits) != 0);
        EntryInfo current;
        if ((toSet & FUSE_SET_ATTR_MODE) || oneTime) {
            code = existingInfo(path, &current);
        } else {
            current.exists = true;
            current.attributes = knownAttributes(ino);
        }
        if (code == 0) {
            uint32_t attributes = 0;
            if (toSet & FUSE_SET_ATTR_MODE) {
                mode_t mode = attr->st_mode & 07777;
                if (current.attributes & KIT_ATTR_DIRECTORY) {
                    mode |= S_IFDIR;
                }
                attributes = attributesFromMode(mode, current.attributes);
            }
            uint64_t accessTime = current.lastAccessTime;
            uint64_t writeTime = current.lastWriteTime;
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
                accessTime = unixTimeToFileTime(now);
            } else if (toSet & FUSE_SET_ATTR_ATIME) {
                accessTime = unixTimeToFileTime(attr->st_atim);
            }
            if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
                writeTime = unixTimeToFileTime(now);
            } else if (toSet & FUSE_SET_ATTR_MTIME) {
                writeTime = unixTimeToFileTime(attr->st_mtim);
            }
            bool times = (toSet & timeBits) != 0;
            auto setAttributes = [&](CBFileInfo* info, CBHandleInfo* handle) {
                return callHandler([&] {
                    fs_->handlers_.onSetFileAttributes(fs_, info, handle, nullptr,
                                                       times ? &accessTime : nullptr,
                                                       times ? &writeTime : nullptr, nullptr,
                                                       attributes);
                });
            };
            // A Windows caller sets them through the handle it has: through the open the
            // request came with, else through an open of the file that may set attributes
            // (touch's, which would otherwise cost the host a second open per file), else a
            // short open.
            OpenRecord* rec = fi != nullptr ? recordOf(fi) : nullptr;
            std::shared_ptr<OpenRecord> found;
            if (rec == nullptr) {
                found = attributeRecord(ino);
                rec = found.get();
            }
            std::shared_lock<std::shared_mutex> guard;
            if (rec != nullptr) {
                guard = std::shared_lock<std::shared_mutex>(rec->guard);
                if (rec->broken || !rec->open) {
                    if (fi != nullptr) {
                        fuse_reply_err(req, EIO);
                        return;
                    }
                    guard.unlock();
                    rec = nullptr;
                }
            }
            if (rec != nullptr) {
                code = setAttributes(&rec->info, &rec->handle);
            } else {
                CBFileInfo info;
                CBHandleInfo handle;
                code = openEvent(path, KIT_ACCESS_ATTRIBUTES, current.attributes, &info,
                                 &handle, false);
                if (code == 0) {
                    code = setAttributes(&info, &handle);
                    closeEvent(&info, &handle);
                }
            }
        }
        if (code != 0) {
            fuse_reply_err(req, linuxErrnoFromWinError(code));
            return;
        }
    }
    replyAttr(req, ino, path);
}

void Storage::opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // Only once the kernel has taken the init reply, which would cut the window back.
    if (!readaheadRaised_.exchange(true)) {
        raiseReadahead(connection_);
    }
    // The name holds from its path to the open record, which a rename then takes along.
    std::shared_lock<std::shared_mutex> names(namespace_);
    std::u16string path;
    if (!requestNodePath(req, ino, &path)) {
        return;
    }
    // Fresh attributes: the open event gets the file's attributes, and the page cache is kept
    // only while size and modification time are unchanged.
    EntryInfo info;
    int code = existingInfo(path, &info);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    std::shared_ptr<OpenRecord> rec =
        addRecord(ino, accessFromOpenFlags(fi->flags), info.attributes, false);
    // A chmod or utimens of the file may find the record from now on: it waits for the open.
    std::unique_lock<std::shared_mutex> opening(rec->guard);
    {
        OpenCallerScope caller(&rec->caller);
        code = openEvent(path, rec->desiredAccess, rec->attributes, &rec->info, &rec->handle,
                         false);
    }
    if (code != 0) {
        opening.unlock();
        failOpen(req, rec.get(), code, false);
        return;
    }
    rec->open = true;
    opening.unlock();
    names.unlock();
    bool truncated = (fi->flags & O_TRUNC) != 0;
    if (truncated) {
        code = callHandler([&] { fs_->handlers_.onSetEndOfFile(fs_, &rec->info, 0); });
        if (code != 0) {
            failOpen(req, rec.get(), code, true);
            return;
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(rec.get());
    fi->keep_cache = keepCache(ino, info, truncated) ? 1 : 0;
    writeOnlyBypassesCache(fi);
    // Without a flush event a close(2) need not wait for a round trip; with one, the flush of
    // the close reports a record that a rename broke.
    fi->noflush = fs_->handlers_.onFlushBuffers ? 0 : 1;
    if (fuse_reply_open(req, fi) != 0) {
        opRelease(nullptr, fi);
    }
}

void Storage::opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                       fuse_file_info* fi) {
    std::unique_lock<std::shared_mutex> names(namespace_);
    std::u16string path;
    if (!requestPath(req, parent, name, &path)) {
        return;
    }
    std::shared_ptr<OpenRecord> rec =
        addRecord(0, accessFromOpenFlags(fi->flags),
                  (mode & 0222) ? KIT_ATTR_NORMAL : KIT_ATTR_READONLY, false);
    int code = 0;
    {
        OpenCallerScope caller(&rec->caller);
        code = openEvent(path, rec->desiredAccess, rec->attributes, &rec->info, &rec->handle, true);
    }
    if (code != 0) {
        failOpen(req, rec.get(), code, false);
        return;
    }
    rec->open = true;
    EntryInfo info;
    code = existingInfo(path, &info);
    if (code != 0) {
        failOpen(req, rec.get(), code, true);
        return;
    }
    // The record gets its node (and counts on it) in replyEntry.
    fi->fh = reinterpret_cast<uint64_t>(rec.get());
    writeOnlyBypassesCache(fi);
    fi->noflush = fs_->handlers_.onFlushBuffers ? 0 : 1;
    replyEntry(req, parent, name, info, true, fi);
}

void Storage::opRead(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
    OpenRecord* rec = recordOf(fi);
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    if (!recordServes(req, rec)) {
        return;
    }
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    uint32_t got = 0;
    int code = callHandler([&] {
        fs_->handlers_.onReadFile(fs_, &rec->info, off, buffer.data(),
                                  static_cast<uint32_t>(size), &got);
    });
    if (code == KIT_ERROR_HANDLE_EOF) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    fuse_reply_buf(req, buffer.data(), std::min<size_t>(got, size));
}

void Storage::opWrite(fuse_req_t req, const char* buf, size_t size, off_t off,
                      fuse_file_info* fi) {
    OpenRecord* rec = recordOf(fi);
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    if (!recordServes(req, rec)) {
        return;
    }
    uint32_t written = 0;
    int code = callHandler([&] {
        fs_->handlers_.onWriteFile(fs_, &rec->info, off, buf, static_cast<uint32_t>(size),
                                   &written);
    });
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    fuse_reply_write(req, std::min<size_t>(written, size));
}

void Storage::opFlush(fuse_req_t req, fuse_file_info* fi, bool sync) {
    OpenRecord* rec = recordOf(fi);
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    if (!recordServes(req, rec)) {
        return;
    }
    // A Windows close flushes nothing: the event is FlushFileBuffers, which is fsync(2). Raised
    // at every close(2) it would make a host that syncs there pay a disk commit per file.
    int code = 0;
    if (sync && fs_->handlers_.onFlushBuffers) {
        code = callHandler([&] { fs_->handlers_.onFlushBuffers(fs_, &rec->info); });
    }
    fuse_reply_err(req, code == 0 ? 0 : linuxErrnoFromWinError(code));
}

// Also ends a record whose open could not be answered (req null).
void Storage::opRelease(fuse_req_t req, fuse_file_info* fi) {
    OpenRecord* rec = recordOf(fi);
    std::shared_ptr<OpenRecord> keep;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = records_.find(rec);
        if (it != records_.end()) {
            keep = it->second;
        }
    }
    fuse_ino_t node = 0;
    bool lastOfDoomed = false;
    if (keep) {
        // Shared: an unlink, which decides from the open records whether the entry waits,
        // never runs beside the end of one.
        std::shared_lock<std::shared_mutex> names(namespace_);
        node = rec->node;
        lastOfDoomed = endRecord(rec);
    }
    if (req != nullptr) {
        fuse_reply_err(req, 0);
    }
    if (lastOfDoomed) {
        std::unique_lock<std::shared_mutex> names(namespace_);
        deleteDoomed(node);
    }
}

bool Storage::endRecord(OpenRecord* rec) {
    std::unique_lock<std::shared_mutex> guard(rec->guard);
    closeRecordGuarded(rec);
    guard.unlock();
    return dropRecord(rec);
}

void Storage::opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::shared_lock<std::shared_mutex> names(namespace_);
    std::u16string path;
    if (!requestNodePath(req, ino, &path)) {
        return;
    }
    std::shared_ptr<OpenRecord> rec = addRecord(ino, KIT_ACCESS_READ, KIT_ATTR_DIRECTORY, true);
    int code = openEvent(path, rec->desiredAccess, rec->attributes, &rec->info, &rec->handle,
                         false);
    if (code != 0) {
        failOpen(req, rec.get(), code, false);
        return;
    }
    rec->open = true;
    names.unlock();
    fi->fh = reinterpret_cast<uint64_t>(rec.get());
    if (fuse_reply_open(req, fi) != 0) {
        opRelease(nullptr, fi);
    }
}

void Storage::opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                        fuse_file_info* fi, bool plus) {
    OpenRecord* rec = recordOf(fi);
    std::shared_lock<std::shared_mutex> guard(rec->guard);
    if (!recordServes(req, rec)) {
        return;
    }
    std::lock_guard<std::mutex> listing(rec->listingMutex);
    if (off == 0 || !rec->snapshotValid) {
        // A listing from the start (again, after rewinddir) asks the host anew, with restart.
        int code = enumerate(rec, &rec->snapshot, SIZE_MAX);
        if (code != 0) {
            rec->snapshotValid = false;
            fuse_reply_err(req, linuxErrnoFromWinError(code));
            return;
        }
        rec->snapshotValid = true;
    }
    std::vector<char> out(size);
    size_t used = 0;
    const size_t total = rec->snapshot.size() + 2;
    for (size_t index = static_cast<size_t>(off); index < total; ++index) {
        const char* name;
        struct stat st;
        bool dot = index < 2;
        if (dot) {
            name = index == 0 ? "." : "..";
            memset(&st, 0, sizeof st);
            st.st_ino = ino;
            st.st_mode = S_IFDIR;
        } else {
            name = rec->snapshot[index - 2].name.c_str();
        }
        char* dest = out.data() + used;
        size_t room = size - used;
        size_t need;
        if (plus) {
            need = fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0);
            if (need > room) {
                break;
            }
            fuse_entry_param e;
            memset(&e, 0, sizeof e);
            if (dot) {
                e.attr = st;
            } else {
                // The kernel takes a reference to every entry it receives: count it only now
                // that the entry fits.
                const ListedEntry& entry = rec->snapshot[index - 2];
                e.ino = linkNode(ino, entry.name, false);
                rememberAttributes(e.ino, entry.info.attributes);
                e.attr_timeout = cacheSeconds_;
                e.entry_timeout = cacheSeconds_;
                fillStat(entry.info, e.ino, &e.attr);
            }
            fuse_add_direntry_plus(req, dest, room, name, &e, static_cast<off_t>(index + 1));
        } else {
            if (!dot) {
                const ListedEntry& entry = rec->snapshot[index - 2];
                fuse_ino_t known = findNode(ino, entry.name);
                fillStat(entry.info, known != 0 ? known : kUnknownIno, &st);
            }
            need = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
            if (need > room) {
                break;
            }
            fuse_add_direntry(req, dest, room, name, &st, static_cast<off_t>(index + 1));
        }
        used += need;
    }
    fuse_reply_buf(req, out.data(), used);
}

void Storage::opReleasedir(fuse_req_t req, fuse_file_info* fi) { opRelease(req, fi); }

void Storage::opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    std::unique_lock<std::shared_mutex> names(namespace_);
    std::u16string path;
    if (!requestPath(req, parent, name, &path)) {
        return;
    }
    CBFileInfo info;
    CBHandleInfo handle;
    int code = openEvent(path, KIT_ACCESS_READ, KIT_ATTR_DIRECTORY, &info, &handle, true);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    closeEvent(&info, &handle);
    EntryInfo entry;
    code = existingInfo(path, &entry);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    replyEntry(req, parent, name, entry, true, nullptr);
}

// Windows deletes through a handle: a short open with DELETE access, the questions and the
// close; the delete event follows when they agree. 0 or a Linux errno.
// `decided`: the questions were answered when the delete was decided (the unlink or the replace
// of a file still open), and what its descriptors did since does not undo that decision. A file
// they made read-only is made writable through the handle instead, as a forced delete does,
// since the host deletes no read-only file.
int Storage::askDelete(const std::u16string& path, bool directory, bool decided,
                       CBFileInfo* info, CBHandleInfo* handle) {
    const uint32_t access = decided ? KIT_ACCESS_DELETE | KIT_ACCESS_WRITE_ATTRIBUTES
                                    : KIT_ACCESS_DELETE;
    int code = openEvent(path, access, directory ? KIT_ATTR_DIRECTORY : KIT_ATTR_NORMAL, info,
                         handle, false);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    if (decided) {
        EntryInfo current;
        code = existingInfo(path, &current);
        if (code == 0 && (current.attributes & KIT_ATTR_READONLY) != 0) {
            uint32_t writable = current.attributes & ~static_cast<uint32_t>(KIT_ATTR_READONLY);
            writable = writable != 0 ? writable : static_cast<uint32_t>(KIT_ATTR_NORMAL);
            code = callHandler([&] {
                fs_->handlers_.onSetFileAttributes(fs_, info, handle, nullptr, nullptr, nullptr,
                                                   nullptr, writable);
            });
        }
        closeEvent(info, handle);
        return code != 0 ? linuxErrnoFromWinError(code) : 0;
    }
    if (directory) {
        bool empty = false;
        code = queryEmpty(info, handle, path, &empty);
        if (code != 0 || !empty) {
            closeEvent(info, handle);
            return code != 0 ? linuxErrnoFromWinError(code) : ENOTEMPTY;
        }
    }
    bool canDelete = true;
    code = callHandler([&] { fs_->handlers_.onCanFileBeDeleted(fs_, info, handle, &canDelete); });
    closeEvent(info, handle);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    return canDelete ? 0 : EACCES;
}

// The delete sequence at once: 0 or a Linux errno.
int Storage::deleteAt(const std::u16string& path, bool directory, bool decided) {
    CBFileInfo info;
    CBHandleInfo handle;
    int rc = askDelete(path, directory, decided, &info, &handle);
    if (rc != 0) {
        return rc;
    }
    int code = callHandler([&] { fs_->handlers_.onDeleteFile(fs_, &info); });
    return code != 0 ? linuxErrnoFromWinError(code) : 0;
}

// With namespace_ held exclusively. A file that is still open is not deleted at once: its
// descriptors must go on reading, writing, stating and truncating it until the last close,
// while its name is free for a new file at once. Its entry is renamed to a hidden name in the
// same folder (the records follow, as for every rename) and deleted at the last close. The
// rename reaches the host, which a deferred delete under the old name would avoid, but only the
// rename keeps both the open file and a new file of its name apart at the host.
int Storage::removeEntry(fuse_ino_t parent, const std::string& name, bool directory,
                         bool keepWhileKnown) {
    std::u16string path;
    if (!childPath(parent, name.c_str(), &path)) {
        return ENOENT;
    }
    CBFileInfo info;
    CBHandleInfo handle;
    int rc = askDelete(path, directory, false, &info, &handle);
    if (rc != 0) {
        return rc;
    }
    fuse_ino_t ino = findNode(parent, name);
    bool waits = false;
    if (!directory && ino != 0) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const Node& node = nodes_[ino];
        waits = node.records > 0 || (keepWhileKnown && node.lookups > 0);
    }
    if (waits) {
        std::string hidden = name;
        if (!kitHiddenName(name)) {
            hidden = hiddenName(parent, kDeletedPrefix);
            if (hidden.empty()) {
                return EEXIST;
            }
            rc = renameStep(parent, name, parent, hidden);
            if (rc != 0) {
                return rc;
            }
        }
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = names_.find({parent, hidden});
        if (it != names_.end() && it->second == ino) {
            names_.erase(it);
        }
        nodes_[ino].linked = false;
        nodes_[ino].doomed = true;
        return 0;
    }
    int code = callHandler([&] { fs_->handlers_.onDeleteFile(fs_, &info); });
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    aside_.removed(path);
    unlinkName(parent, name);
    return 0;
}

// The entry of a file unlinked while open, once its last record has closed (namespace_ held
// exclusively, or the loop ended).
void Storage::deleteDoomed(fuse_ino_t ino) {
    std::u16string path;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = nodes_.find(ino);
        if (it == nodes_.end() || !it->second.doomed || it->second.records > 0 ||
            (it->second.lookups > 0 && !loopEnded_)) {
            return;
        }
    }
    if (pathOf(ino, &path)) {
        int rc = deleteAt(path, false, true);
        if (rc != 0) {
            kitLog("deleting %s after its last close failed (errno %d)",
                   utf16ToUtf8(path).c_str(), rc);
        } else {
            aside_.removed(path);
        }
    }
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = nodes_.find(ino);
    if (it != nodes_.end()) {
        it->second.doomed = false;
        releaseNodeLocked(ino);
    }
}

void Storage::deleteDoomedLeft() {
    std::vector<fuse_ino_t> doomed;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (const auto& entry : nodes_) {
            if (entry.second.doomed && entry.second.records == 0) {
                doomed.push_back(entry.first);
            }
        }
    }
    for (fuse_ino_t ino : doomed) {
        deleteDoomed(ino);
    }
}

// A name of the kit's own in the folder that the host does not have ("" after 16 tries).
std::string Storage::hiddenName(fuse_ino_t folder, const char* prefix) {
    std::u16string folderPath;
    if (!pathOf(folder, &folderPath)) {
        return "";
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t n;
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            n = ++asideCounter_;
        }
        std::string candidate = prefix + std::to_string(getpid()) + "-" + std::to_string(n);
        EntryInfo probe;
        int probeCode = getInfo(joinPath(folderPath, candidate), &probe);
        if (isNotFound(probeCode) || (probeCode == 0 && !probe.exists)) {
            return candidate;
        }
    }
    return "";
}

void Storage::opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    if (badName(name)) {
        fuse_reply_err(req, unseenName(name) ? ENOENT : EINVAL);
        return;
    }
    std::unique_lock<std::shared_mutex> names(namespace_);
    fuse_reply_err(req, removeEntry(parent, name, directory, false));
}

int Storage::checkFolderEmpty(const std::u16string& path) {
    CBFileInfo info;
    CBHandleInfo handle;
    int code = openEvent(path, KIT_ACCESS_READ, KIT_ATTR_DIRECTORY, &info, &handle, false);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    bool empty = false;
    code = queryEmpty(&info, &handle, path, &empty);
    closeEvent(&info, &handle);
    if (code != 0) {
        return linuxErrnoFromWinError(code);
    }
    return empty ? 0 : ENOTEMPTY;
}

// One rename event with the open records of the name and below it closed around it (the
// host's records follow the path) and reopened under their new paths.
int Storage::renameStep(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                        const std::string& newName) {
    std::u16string oldPath, newPath;
    if (!childPath(parent, name.c_str(), &oldPath) ||
        !childPath(newParent, newName.c_str(), &newPath)) {
        return ENOENT;
    }
    std::vector<std::shared_ptr<OpenRecord>> moved;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = names_.find({parent, name});
        if (it != names_.end()) {
            fuse_ino_t top = it->second;
            for (auto& entry : records_) {
                for (fuse_ino_t cur = entry.second->node; cur != 0 && cur != FUSE_ROOT_ID;) {
                    if (cur == top) {
                        moved.push_back(entry.second);
                        break;
                    }
                    auto n = nodes_.find(cur);
                    cur = n == nodes_.end() ? 0 : n->second.parent;
                }
            }
        }
    }
    // Always in the same order, so that two renames over nested names cannot deadlock.
    std::sort(moved.begin(), moved.end());
    std::vector<std::unique_lock<std::shared_mutex>> guards;
    std::vector<OpenRecord*> closed;
    for (auto& rec : moved) {
        guards.emplace_back(rec->guard);
        if (rec->open && !rec->broken) {
            rec->handle.reopened_ = true;
            closeRecordGuarded(rec.get());
            closed.push_back(rec.get());
        }
    }
    // Recorded before it is set aside, so that a process that dies leaves a record of it.
    bool setAside = kitHiddenName(newName) && !kitHiddenName(name);
    if (setAside) {
        aside_.add(newPath);
    }
    CBFileInfo info;
    info.path_ = oldPath;
    int code =
        callHandler([&] { fs_->handlers_.onRenameOrMoveFile(fs_, &info, newPath.c_str()); });
    if (code == 0) {
        moveName(parent, name, newParent, newName);
        aside_.renamed(oldPath, newPath, kitHiddenName(newName));
    } else if (setAside) {
        aside_.removed(newPath);
    }
    for (OpenRecord* rec : closed) {
        std::u16string path;
        int reopen = pathOf(rec->node, &path) ? 0 : static_cast<int>(ERROR_FILE_NOT_FOUND);
        if (reopen == 0) {
            // The reopen serves the record's own open, not the rename.
            OpenCallerScope caller(&rec->caller);
            reopen = openEvent(path, rec->desiredAccess, rec->attributes, &rec->info,
                               &rec->handle, false);
        }
        rec->handle.reopened_ = false;
        if (reopen != 0) {
            kitLog("reopening %s after a rename failed with %d", utf16ToUtf8(path).c_str(),
                   reopen);
            rec->broken = true;
        } else {
            rec->open = true;
        }
    }
    return code == 0 ? 0 : linuxErrnoFromWinError(code);
}

void Storage::opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned int flags) {
    if (badName(name) || badName(newName) || (flags & RENAME_EXCHANGE) != 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // Exclusive for the whole rename: no request meets the target missing between the steps of
    // a replace, and no other rename moves a path between this one's event and its reopens.
    std::unique_lock<std::shared_mutex> names(namespace_);
    std::u16string source, target;
    if (!childPath(parent, name, &source) || !childPath(newParent, newName, &target)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    EntryInfo targetInfo;
    int code = getInfo(target, &targetInfo);
    if (code != 0 && !isNotFound(code)) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    if (code != 0 || !targetInfo.exists) {
        fuse_reply_err(req, renameStep(parent, name, newParent, newName));
        return;
    }
    if (flags & RENAME_NOREPLACE) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    if (source == target) {
        fuse_reply_err(req, 0);
        return;
    }
    EntryInfo sourceInfo;
    code = existingInfo(source, &sourceInfo);
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    // The drive's rename never replaces; POSIX callers (editors, git, rsync) expect it to. The
    // target is set aside under a hidden name, the source takes its name, and only then is the
    // set-aside entry deleted, so that no step loses data.
    bool sourceDir = (sourceInfo.attributes & KIT_ATTR_DIRECTORY) != 0;
    bool targetDir = (targetInfo.attributes & KIT_ATTR_DIRECTORY) != 0;
    if (!sourceDir && targetDir) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (sourceDir && !targetDir) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (targetDir) {
        int rc = checkFolderEmpty(target);
        if (rc != 0) {
            fuse_reply_err(req, rc);
            return;
        }
    }
    std::string aside = hiddenName(newParent, kReplacedPrefix);
    if (aside.empty()) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    // The set-aside name must be known to the table so that the target's records follow it.
    int rc = renameStep(newParent, newName, newParent, aside);
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    auto restoreTarget = [&] {
        int back = renameStep(newParent, aside, newParent, newName);
        if (back != 0) {
            kitLog("restoring %s after a failed replace failed (errno %d)", newName, back);
        }
    };
    rc = renameStep(parent, name, newParent, newName);
    if (rc != 0) {
        restoreTarget();
        fuse_reply_err(req, rc);
        return;
    }
    // A target still open waits under its set-aside name until its last close.
    int removed = removeEntry(newParent, aside, targetDir, true);
    if (removed != 0) {
        // A replace that answered success would leave the target's entry hidden for good (a
        // folder holding more than its listing showed, a file that may not be deleted): the
        // source goes back and the target takes its name again.
        kitLog("removing the replaced entry %s failed (errno %d): the rename is undone",
               aside.c_str(), removed);
        int back = renameStep(newParent, newName, parent, name);
        if (back != 0) {
            kitLog("moving %s back after a failed replace failed (errno %d)", name, back);
        } else {
            restoreTarget();
        }
        fuse_reply_err(req, targetDir ? ENOTEMPTY : removed);
        return;
    }
    fuse_reply_err(req, 0);
}

void Storage::opStatfs(fuse_req_t req) {
    uint64_t total = 0, free = 0;
    uint32_t id = 0;
    int code = callHandler([&] { fs_->handlers_.onGetVolumeSize(fs_, &total, &free); });
    if (code == 0) {
        code = callHandler([&] { fs_->handlers_.onGetVolumeId(fs_, &id); });
    }
    if (code != 0) {
        fuse_reply_err(req, linuxErrnoFromWinError(code));
        return;
    }
    struct statvfs st;
    memset(&st, 0, sizeof st);
    st.f_bsize = fs_->GetBytesPerSector();
    st.f_frsize = fs_->GetBytesPerSector();
    st.f_blocks = total;
    st.f_bfree = free;
    st.f_bavail = free;
    st.f_fsid = id;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

}  // namespace kit
