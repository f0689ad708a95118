// A host of the kit that passes every event through to a local folder: the kit's benchmark
// host (bench/kit) and, in the kit's tests, a host over real files.
#include "support/passthrough_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kit/kit_convert.h"
#include "kit/kit_errors.h"
#include "platform/text.h"

namespace kittest {

namespace {

// With source "/tmp/s", "\\a\\b.txt" becomes "/tmp/s/a/b.txt" and the root "\\" becomes "/tmp/s"
// itself, with no slash at the end. Replacing after the conversion is sound, as no byte of a
// multi-byte UTF-8 character equals a backslash.
std::string local(const std::string& source, const char16_t* path) {
    std::string p = utf16ToUtf8(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return source + (p == "/" ? "" : p);
}

// Takes errno by value, so call it straight after the failed call, before another one can
// overwrite errno. It never returns, so callers need no return after it.
[[noreturn]] void fail(int linuxErrno) {
    throw ECBFSConnectError(static_cast<int32_t>(kit::winErrorFromLinuxErrno(linuxErrno)));
}

uint64_t fileTime(const timespec& ts) { return kit::unixTimeToFileTime(ts); }

// Only the owner's write bit decides on read-only. A 0644 file gives 0x80, a 0444 file 1 and a
// 0555 folder 0x11; the result is never 0, which OnSetFileAttributes takes as "no change".
uint32_t attributesOf(const struct stat& st) {
    uint32_t a = S_ISDIR(st.st_mode) ? 0x10 : 0;
    if ((st.st_mode & S_IWUSR) == 0) {
        a |= 1;
    }
    return a != 0 ? a : 0x80;
}

struct Entry {
    std::u16string name;
    struct stat st;
};

// Belongs to the enumeration's context, from the first call of a listing to its close event.
// `next` is the entry to hand out next.
struct Listing {
    std::vector<Entry> entries;
    size_t next = 0;
};

// The descriptor of an open file lives in the context word (plus one, so that 0 is "none").
int fdOf(CBFileInfo* info) { return static_cast<int>(reinterpret_cast<intptr_t>(info->GetContext())) - 1; }

}  // namespace

// The handlers capture `source` by value, so the caller's string need not outlive this call. They
// leave the kit object's user data alone.
void installPassthrough(CallbackFileSystem& fs, const std::string& source) {
    // Sizes go out in the kit's sectors: 1000 blocks of 4096 bytes at 512 bytes per sector are
    // 8000. Free space is what an unprivileged user may take.
    fs.SetOnGetVolumeSize([source](CallbackFileSystem* s, uint64_t* total, uint64_t* free) {
        struct statvfs vs;
        if (statvfs(source.c_str(), &vs) != 0) {
            fail(errno);
        }
        *total = vs.f_blocks * vs.f_frsize / s->GetBytesPerSector();
        *free = vs.f_bavail * vs.f_frsize / s->GetBytesPerSector();
    });
    fs.SetOnGetVolumeLabel([source](CallbackFileSystem*, char16_t* label) { label[0] = 0; });
    fs.SetOnSetVolumeLabel([source](CallbackFileSystem*, const char16_t*) {});
    fs.SetOnGetVolumeId([source](CallbackFileSystem*, uint32_t* id) { *id = 1; });
    auto openOrCreate = [source](bool create) {
        return [create, source](CallbackFileSystem*, const char16_t* name, uint32_t access,
                        uint32_t attributes, uint32_t, CBFileInfo* info, CBHandleInfo*) {
            std::string path = local(source, name);
            // Folders get no descriptor: a create makes the folder, an open does nothing. Their
            // context stays empty, so fdOf gives -1 for them.
            if (attributes & 0x10) {
                if (create && mkdir(path.c_str(), 0755) != 0) {
                    fail(errno);
                }
                return;
            }
            // Compared as whole values, so an access with any further bit goes on to open the
            // file. Handlers that can do without a descriptor work by path.
            if (access == 0x10000 || access == 0x180) {
                return;  // delete and attribute opens need no descriptor
            }
            bool read = (access & 0x1) != 0;
            bool write = (access & 0x2) != 0;
            // Access 3 opens for both, 2 for writing, 1 for reading, and an access with neither
            // bit also opens for reading.
            int flags = (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
            if (create) {
                // O_EXCL makes a create fail on an existing name instead of opening that file.
                flags |= O_CREAT | O_EXCL;
            }
            // A file created with mode 0444 can still be written through this descriptor, since
            // the mode applies to later opens. O_CLOEXEC keeps the descriptor out of programs this
            // process starts.
            int fd = open(path.c_str(), flags | O_CLOEXEC, (attributes & 1) ? 0444 : 0644);
            if (fd < 0) {
                fail(errno);
            }
            info->SetContext(reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1));
        };
    };
    fs.SetOnCreateFile(openOrCreate(true));
    fs.SetOnOpenFile(openOrCreate(false));
    fs.SetOnCloseFile([source](CallbackFileSystem*, CBFileInfo* info, CBHandleInfo*) {
        int fd = fdOf(info);
        // Folders and opens without a descriptor arrive here with -1 and have nothing to close.
        if (fd >= 0) {
            close(fd);
        }
        info->SetContext(nullptr);
    });
    fs.SetOnGetFileInfo([source](CallbackFileSystem*, const char16_t* name, bool* exists,
                           uint64_t* creation, uint64_t* access, uint64_t* write,
                           uint64_t* change, int64_t* eof, int64_t* alloc, uint64_t* id,
                           uint32_t* attributes, uint32_t* links, char16_t*, uint32_t*, char16_t*,
                           uint32_t*) {
        // struct stat has no creation time, so the status-change time serves for both creation and
        // change. Blocks count 512 bytes each, so a sparse file can report less allocated than its
        // length.
        struct stat st;
        // lstat describes a symbolic link itself, not its target. Only ENOENT means "does not
        // exist"; other failures are raised as errors.
        if (lstat(local(source, name).c_str(), &st) != 0) {
            if (errno == ENOENT) {
                *exists = false;
                return;
            }
            fail(errno);
        }
        *exists = true;
        *creation = fileTime(st.st_ctim);
        *access = fileTime(st.st_atim);
        *write = fileTime(st.st_mtim);
        *change = fileTime(st.st_ctim);
        *eof = st.st_size;
        *alloc = st.st_blocks * 512;
        *id = st.st_ino;
        *attributes = attributesOf(st);
        *links = static_cast<uint32_t>(st.st_nlink);
    });
    fs.SetOnEnumerateDirectory(
        [source](CallbackFileSystem*, CBFileInfo* dir, CBHandleInfo*, CBDirectoryEnumerationInfo* e,
           const char16_t*, int32_t, bool restart, bool* found, char16_t* name,
           uint32_t* nameLength, char16_t*, uint32_t*, uint64_t* creation, uint64_t* access,
           uint64_t* write, uint64_t* change, int64_t* eof, int64_t* alloc, uint64_t* id,
           uint32_t* attributes) {
            Listing* listing = static_cast<Listing*>(e->GetContext());
            // The folder is read in one go at the first call or a restart, and later calls walk
            // that copy. Deleting a null listing is harmless.
            if (listing == nullptr || restart) {
                delete listing;
                listing = new Listing;
                // Handed to the context before the folder is opened, so the listing still has an
                // owner if the open fails and throws.
                e->SetContext(listing);
                std::string path = local(source, dir->GetPath());
                DIR* d = opendir(path.c_str());
                if (d == nullptr) {
                    fail(errno);
                }
                while (dirent* de = readdir(d)) {
                    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) {
                        continue;
                    }
                    Entry entry;
                    // An entry that vanished after readdir named it is skipped, so one deleted
                    // file does not fail the whole listing.
                    if (fstatat(dirfd(d), de->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
                        continue;
                    }
                    entry.name = utf8ToUtf16(de->d_name);
                    listing->entries.push_back(std::move(entry));
                }
                closedir(d);
            }
            *found = false;
            if (listing->next >= listing->entries.size()) {
                return;
            }
            const Entry& entry = listing->entries[listing->next++];
            std::copy(entry.name.begin(), entry.name.end(), name);
            *nameLength = static_cast<uint32_t>(entry.name.size());
            *creation = fileTime(entry.st.st_ctim);
            *access = fileTime(entry.st.st_atim);
            *write = fileTime(entry.st.st_mtim);
            *change = fileTime(entry.st.st_ctim);
            *eof = entry.st.st_size;
            *alloc = entry.st.st_blocks * 512;
            *id = entry.st.st_ino;
            *attributes = attributesOf(entry.st);
            *found = true;
        });
    fs.SetOnCloseDirectoryEnumeration(
        [source](CallbackFileSystem*, CBFileInfo*, CBDirectoryEnumerationInfo* e) {
            delete static_cast<Listing*>(e->GetContext());
            e->SetContext(nullptr);
        });
    fs.SetOnSetAllocationSize([source](CallbackFileSystem*, CBFileInfo*, int64_t) {});
    fs.SetOnSetEndOfFile([source](CallbackFileSystem*, CBFileInfo* info, int64_t size) {
        int fd = fdOf(info);
        // An open that got no descriptor is resized by path. With one, ftruncate needs it to be
        // open for writing.
        int rc = fd >= 0 ? ftruncate(fd, size) : truncate(local(source, info->GetPath()).c_str(), size);
        if (rc != 0) {
            fail(errno);
        }
    });
    fs.SetOnSetFileAttributes([source](CallbackFileSystem*, CBFileInfo* info, CBHandleInfo*,
                                 const uint64_t*, const uint64_t* access, const uint64_t* write,
                                 const uint64_t*, uint32_t attributes) {
        std::string path = local(source, info->GetPath());
        // Both times are set together or not at all; when either pointer is null, neither changes.
        if (access != nullptr && write != nullptr) {
            // Times before 1970 are negative on Linux.
            timespec times[2] = {kit::fileTimeToUnixTime(*access),
                                 kit::fileTimeToUnixTime(*write)};
            if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(errno);
            }
        }
        if (attributes != 0) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                fail(errno);
            }
            mode_t mode = st.st_mode & 07777;
            // Setting read-only clears all three write bits, so 0664 becomes 0444. Lifting it
            // gives write back to the owner alone, so 0444 becomes 0644. Other attribute bits are
            // ignored.
            mode = (attributes & 1) ? (mode & ~0222) : (mode | S_IWUSR);
            if (chmod(path.c_str(), mode) != 0) {
                fail(errno);
            }
        }
    });
    // Nothing is refused in advance; a folder that is not empty fails later, at rmdir in
    // OnDeleteFile.
    fs.SetOnCanFileBeDeleted(
        [source](CallbackFileSystem*, CBFileInfo*, CBHandleInfo*, bool* canDelete) { *canDelete = true; });
    fs.SetOnDeleteFile([source](CallbackFileSystem*, CBFileInfo* info) {
        std::string path = local(source, info->GetPath());
        struct stat st;
        // With lstat a link to a folder counts as a link and is unlinked, leaving the folder
        // alone.
        if (lstat(path.c_str(), &st) != 0) {
            fail(errno);
        }
        if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
            fail(errno);
        }
    });
    fs.SetOnRenameOrMoveFile([source](CallbackFileSystem*, CBFileInfo* info, const char16_t* to) {
        // RENAME_NOREPLACE makes the kernel refuse an existing target within the rename itself, so
        // no other process can slip a file in between a check and the move.
        if (renameat2(AT_FDCWD, local(source, info->GetPath()).c_str(), AT_FDCWD, local(source, to).c_str(),
                      RENAME_NOREPLACE) != 0) {
            fail(errno);
        }
    });
    fs.SetOnReadFile([source](CallbackFileSystem*, CBFileInfo* info, int64_t position, void* buffer,
                        uint32_t count, uint32_t* read) {
        // pread takes its own offset, so parallel reads on one descriptor do not disturb each
        // other.
        ssize_t n = pread(fdOf(info), buffer, count, position);
        if (n < 0) {
            fail(errno);
        }
        // No bytes for a non-empty request means the end of the file, which the kit is told as
        // error 38, as the memory host does. A request for 0 bytes succeeds with 0.
        if (n == 0 && count > 0) {
            throw ECBFSConnectError(38);
        }
        *read = static_cast<uint32_t>(n);
    });
    fs.SetOnWriteFile([source](CallbackFileSystem*, CBFileInfo* info, int64_t position,
                         const void* buffer, uint32_t count, uint32_t* written) {
        // A short write is not retried here; the number of bytes that went in is passed back.
        ssize_t n = pwrite(fdOf(info), buffer, count, position);
        if (n < 0) {
            fail(errno);
        }
        *written = static_cast<uint32_t>(n);
    });
    // fsync and close(2) reach the local file (a flush of the whole volume: nothing to do).
    fs.SetOnFlushBuffers([](CallbackFileSystem*, CBFileInfo* info) {
        int fd = info != nullptr ? fdOf(info) : -1;
        if (fd >= 0 && fsync(fd) != 0) {
            fail(errno);
        }
    });
    fs.SetOnQueryDirectoryEmpty(
        [source](CallbackFileSystem*, CBFileInfo*, const char16_t* name, bool* empty) {
            DIR* d = opendir(local(source, name).c_str());
            if (d == nullptr) {
                fail(errno);
            }
            *empty = true;
            // Stops at the first name other than "." and "..", so a large folder is not read to
            // its end.
            while (dirent* de = readdir(d)) {
                if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
                    *empty = false;
                    break;
                }
            }
            closedir(d);
        });
}

}  // namespace kittest
