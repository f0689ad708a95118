#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kx_errno.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// Translates the errno of a failed Linux call into the runtime's numbering, in place.
int failFromLinux() {
    errno = kxErrnoFromLinux(errno);
    return -1;
}

int failWith(int kxErrno) {
    errno = kxErrno;
    return -1;
}

// Undoes a step that made `path` after a later step failed, keeping that step's errno.
int failAfterRemoving(const char* path) {
    int saved = errno;
    unlink(path);
    errno = saved;
    return failFromLinux();
}

// For the functions that also report a Windows last error.
bool failWithLastError(int linuxErrno) {
    kxSetLastErrorFromLinux(linuxErrno);
    errno = kxErrnoFromLinux(linuxErrno);
    return false;
}

// Linux' stat of a path, following links, with the birth time where the file system has one.
struct LinuxStat {
    uint32_t dev;
    uint64_t ino;
    uint32_t mode;
    uint64_t nlink;
    uint64_t size;
    int64_t atime;
    int64_t mtime;
    int64_t birthOrChange;
};

bool linuxStat(const char* path, LinuxStat* out) {
    const int saved = errno;
    struct statx sx;
    if (statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        out->dev = static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
        out->ino = sx.stx_ino;
        out->mode = sx.stx_mode;
        out->nlink = sx.stx_nlink;
        out->size = sx.stx_size;
        out->atime = sx.stx_atime.tv_sec;
        out->mtime = sx.stx_mtime.tv_sec;
        out->birthOrChange =
            (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
        return true;
    }
    if (errno != ENOSYS) {
        return false;
    }
    // Sandboxes that filter statx still allow the classic call.
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    out->dev = static_cast<uint32_t>(st.st_dev);
    out->ino = st.st_ino;
    out->mode = st.st_mode;
    out->nlink = st.st_nlink;
    out->size = static_cast<uint64_t>(st.st_size);
    out->atime = st.st_atim.tv_sec;
    out->mtime = st.st_mtim.tv_sec;
    out->birthOrChange = st.st_ctim.tv_sec;
    errno = saved;
    return true;
}

// The attribute bits kept in the extended attribute: hidden and system, and for a folder also
// read-only (see applyReadOnly). 0 when there is none, the file system keeps none, or its text is
// not a number.
uint32_t storedAttributeBits(const char* path, bool folder) {
    char text[16];
    ssize_t n = getxattr(path, kAttributesXattr, text, sizeof(text) - 1);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    if (end == text || *end != '\0') {
        return 0;
    }
    const uint32_t kept = KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_SYSTEM |
                          (folder ? KX_FILE_ATTRIBUTE_READONLY : 0u);
    return static_cast<uint32_t>(value) & kept;
}

// The runtime's stat record of what linuxStat found; -1 with errno for what it does not report.
int recordFromLinux(const LinuxStat& ls, KXStat* st) {
    const bool folder = S_ISDIR(ls.mode);
    // FIFOs, sockets and devices are neither shown nor opened (opening a FIFO would block).
    if (!folder && !S_ISREG(ls.mode)) {
        return failWith(KX_EACCES);
    }
    if (!folder && ls.size > static_cast<uint64_t>(INT32_MAX)) {
        return failWith(KX_EOVERFLOW);
    }
    // Only the owner bits count, repeated for group and others as the runtime does. The Linux
    // type bits are never copied: S_IFIFO and S_IFCHR are the system's hidden and system bits.
    uint16_t owner = static_cast<uint16_t>(ls.mode & (S_IRUSR | S_IWUSR | S_IXUSR));
    *st = KXStat{};
    st->dev = ls.dev;
    st->ino = static_cast<uint16_t>(ls.ino);
    st->mode = static_cast<uint16_t>((folder ? KX_S_IFDIR : KX_S_IFREG) | owner | (owner >> 3) |
                                     (owner >> 6));
    st->nlink = static_cast<int16_t>(ls.nlink > INT16_MAX ? INT16_MAX : ls.nlink);
    st->size = folder ? 0 : static_cast<int32_t>(ls.size);
    st->atime = ls.atime;
    st->mtime = ls.mtime;
    st->ctime = ls.birthOrChange;
    return 0;
}

// GetFileAttributesW's word for the file at path whose Linux mode is linuxMode; errno stays.
uint32_t attributeWord(const char* path, uint32_t linuxMode) {
    const bool folder = S_ISDIR(linuxMode);
    uint32_t word = folder ? KX_FILE_ATTRIBUTE_DIRECTORY : KX_FILE_ATTRIBUTE_ARCHIVE;
    if ((linuxMode & S_IWUSR) == 0) {
        word |= KX_FILE_ATTRIBUTE_READONLY;
    }
    const int saved = errno;
    word |= storedAttributeBits(path, folder);
    errno = saved;
    if (word == 0) {
        word = KX_FILE_ATTRIBUTE_NORMAL;
    }
    return word;
}

int storeAttributeBits(const char* path, uint32_t bits) {
    if (bits == 0) {
        // Nothing stored means neither bit, so a file system without user xattrs needs nothing.
        if (removexattr(path, kAttributesXattr) != 0 && errno != ENODATA && errno != ENOTSUP) {
            return -1;
        }
        return 0;
    }
    char text[16];
    int len = snprintf(text, sizeof(text), "%u", bits);
    return setxattr(path, kAttributesXattr, text, static_cast<size_t>(len), 0);
}

// Read-only in the Windows sense: without the write bit every write bit goes, with it the owner's
// comes back; the other permission bits stay as they are.
//
// Not for a folder: Windows ignores a folder's read-only attribute for what may be created in it,
// while a Linux folder without write bits refuses every new entry. A folder keeps the attribute
// in the extended attribute instead and its write bits stay alone, so a program that marks a
// folder read-only can still save files into it. Without user xattrs the attribute is not kept.
int applyReadOnly(const char* path, uint32_t linuxMode, bool readOnly) {
    if (S_ISDIR(linuxMode)) {
        const int saved = errno;
        uint32_t bits = storedAttributeBits(path, true) &
                        ~static_cast<uint32_t>(KX_FILE_ATTRIBUTE_READONLY);
        if (readOnly) {
            bits |= KX_FILE_ATTRIBUTE_READONLY;
        }
        if (storeAttributeBits(path, bits) != 0 && errno != ENOTSUP) {
            return -1;
        }
        errno = saved;
        return 0;
    }
    mode_t perms = linuxMode & 07777;
    mode_t wanted = readOnly ? (perms & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH))
                             : (perms | S_IWUSR);
    if (wanted == perms) {
        return 0;
    }
    return chmod(path, wanted);
}

bool isOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Windows counts transfers in 32 bits and the runtime returns them as int.
size_t clampCount(size_t count) {
    return count > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : count;
}

// ReadFile and WriteFile know no reasons: a closed descriptor is EBADF, every other failure EIO.
template <typename Io>
int positionedIo(int fd, Io io) {
    if (!isOpen(fd)) {
        return failWith(KX_EBADF);
    }
    ssize_t n = io();
    if (n < 0) {
        return failWith(KX_EIO);
    }
    return static_cast<int>(n);
}

// A name that the drive could not show: not UTF-8, or holding its separator or stream mark.
bool isDriveName(const char* name) {
    if (strchr(name, '\\') != nullptr || strchr(name, ':') != nullptr) {
        return false;
    }
    return isValidUtf8(name);
}

}  // namespace

bool kxPathFits(const char* path) {
    if (path == nullptr) {
        errno = KX_EINVAL;
        return false;
    }
    if (utf16Length(path) > kMaxPathUnits) {
        errno = KX_ENAMETOOLONG;
        return false;
    }
    return true;
}

int kxStat(const char* path, KXStat* st) {
    if (!kxPathFits(path)) {
        return -1;
    }
    LinuxStat ls;
    if (!linuxStat(path, &ls)) {
        return failFromLinux();
    }
    return recordFromLinux(ls, st);
}

bool kxGetFileAttributes(const char* path, uint32_t* attributes) {
    if (!kxPathFits(path)) {
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        failFromLinux();
        return false;
    }
    *attributes = attributeWord(path, st.st_mode);
    return true;
}

int kxStatWithAttributes(const char* path, KXStat* st, uint32_t* attributes) {
    if (!kxPathFits(path)) {
        return -1;
    }
    LinuxStat ls;
    if (!linuxStat(path, &ls)) {
        return failFromLinux();
    }
    if (recordFromLinux(ls, st) != 0) {
        return -1;
    }
    *attributes = attributeWord(path, ls.mode);
    return 0;
}

bool kxSetFileAttributes(const char* path, uint32_t attributes) {
    if (!kxPathFits(path)) {
        return false;
    }
    const int saved = errno;
    const bool readOnly = (attributes & KX_FILE_ATTRIBUTE_READONLY) != 0;
    uint32_t bits = attributes & (KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_SYSTEM);
    struct stat st;
    if (stat(path, &st) != 0) {
        failFromLinux();
        return false;
    }
    if (readOnly && S_ISDIR(st.st_mode)) {
        bits |= KX_FILE_ATTRIBUTE_READONLY;  // a folder keeps it beside the other two
    }
    // Linux asks for write permission to change a user xattr, Windows lets a read-only file be
    // hidden: the write bit comes first when it is wanted anyway, goes last when it is not.
    if (!readOnly && applyReadOnly(path, st.st_mode, false) != 0) {
        failFromLinux();
        return false;
    }
    if (storeAttributeBits(path, bits) != 0) {
        bool stored = false;
        if (errno == EACCES && (st.st_mode & S_IWUSR) == 0 && readOnly) {
            // An owner may lift the read-only bit for a moment, as Windows needs no such thing.
            mode_t perms = st.st_mode & 07777;
            if (chmod(path, perms | S_IWUSR) == 0) {
                stored = storeAttributeBits(path, bits) == 0;
                int err = errno;
                chmod(path, perms);
                errno = err;
            }
        }
        if (!stored) {
            failFromLinux();
            return false;
        }
    }
    if (readOnly && applyReadOnly(path, st.st_mode, true) != 0) {
        failFromLinux();
        return false;
    }
    errno = saved;
    return true;
}

int kxChmod(const char* path, int mode) {
    if (!kxPathFits(path)) {
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0 || applyReadOnly(path, st.st_mode, (mode & KX_S_IWRITE) == 0) != 0) {
        return failFromLinux();
    }
    return 0;
}

int kxOpen(const char* path, int flags, int permissionMode) {
    if (!kxPathFits(path)) {
        return -1;
    }
    int linuxFlags = O_CLOEXEC;
    switch (flags & (KX_O_WRONLY | KX_O_RDWR)) {
        case KX_O_RDONLY:
            linuxFlags |= O_RDONLY;
            break;
        case KX_O_WRONLY:
            linuxFlags |= O_WRONLY;
            break;
        case KX_O_RDWR:
            linuxFlags |= O_RDWR;
            break;
        default:
            // Write-only together with read-write is no access mode; the runtime refuses it.
            return failWith(KX_EINVAL);
    }
    if (flags & KX_O_CREAT) {
        linuxFlags |= O_CREAT;
    }
    if (flags & KX_O_TRUNC) {
        linuxFlags |= O_TRUNC;
    }
    if (flags & KX_O_EXCL) {
        linuxFlags |= O_EXCL;
    }
    // A local copy is written only as itself: a symbolic link in a local folder (which the agent
    // never syncs, and which another user who may write there can plant) would send the bytes,
    // or a create's new file, wherever it points. So a create makes the file or opens the regular
    // file that stands there, and no open for writing follows a link.
    const bool writes = (linuxFlags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (writes) {
        linuxFlags |= O_NOFOLLOW;
    }
    // The runtime's permission mode only says whether a new file is writable; the umask narrows
    // the rest as it does for every program.
    mode_t perms = (permissionMode & KX_S_IWRITE) != 0 ? 0666 : 0444;
    // Only regular files are opened, as the runtime opens no folder. A FIFO would hold the
    // calling worker until a peer came, so the open itself never waits; the flag is lifted after.
    int fd = open(path, linuxFlags | O_NONBLOCK, perms);
    if (fd < 0) {
        // ENXIO: a FIFO without a reader, or a socket; EISDIR: a folder opened for writing;
        // ELOOP: a link where a file is written.
        return errno == ENXIO || errno == EISDIR || (writes && errno == ELOOP)
                   ? failWith(KX_EACCES)
                   : failFromLinux();
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failWith(KX_EACCES);
    }
    // F_SETFL sets only the status flags, so the open's own flags without O_NONBLOCK are what
    // reading them back and clearing the bit would give, one system call sooner.
    fcntl(fd, F_SETFL, linuxFlags);
    return fd;
}

int kxClose(int fd) {
    if (close(fd) != 0) {
        return failFromLinux();
    }
    return 0;
}

void kxCloseKeepingErrno(int fd) {
    const int saved = errno;
    kxClose(fd);
    errno = saved;
}

int kxDup(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return failFromLinux();
    }
    return copy;
}

bool kxHasName(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        failFromLinux();
        return false;
    }
    if (st.st_nlink == 0) {
        errno = KX_ENOENT;
        return false;
    }
    return true;
}

int kxFlushFile(int fd) {
    return fsync(fd) == 0 ? 0 : failFromLinux();
}

int kxPread(int fd, void* buffer, size_t count, int64_t offset) {
    return positionedIo(fd, [&] { return pread(fd, buffer, clampCount(count), offset); });
}

int kxPwrite(int fd, const void* data, size_t count, int64_t offset) {
    return positionedIo(fd, [&] { return pwrite(fd, data, clampCount(count), offset); });
}

int kxFtruncate(int fd, int64_t size) {
    if (size < 0) {
        return failWith(KX_EINVAL);
    }
    int status = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (status == -1 || (status & O_ACCMODE) == O_RDONLY) {
        return failWith(KX_EBADF);
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return failFromLinux();
    }
    return 0;
}

int kxMkdir(const char* path) {
    if (!kxPathFits(path)) {
        return -1;
    }
    return mkdir(path, 0777) == 0 ? 0 : failFromLinux();
}

int kxRmdir(const char* path) {
    if (!kxPathFits(path)) {
        return -1;
    }
    return rmdir(path) == 0 ? 0 : failFromLinux();
}

int kxUnlink(const char* path) {
    if (!kxPathFits(path)) {
        return -1;
    }
    // The runtime deletes neither a folder nor a read-only file; both are access errors there.
    struct stat st;
    if (lstat(path, &st) == 0 &&
        (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0))) {
        return failWith(KX_EACCES);
    }
    return unlink(path) == 0 ? 0 : failFromLinux();
}

namespace {

// Copies the file's bytes, its write bit, its hidden and system attributes and its times into a
// new file at `to`, which must not exist, and flushes it. On failure `to` is gone again and the
// Linux errno of the failed step is in errno.
bool copyFileForMove(const char* from, const char* to) {
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0) {
        int saved = errno;
        close(in);
        errno = saved;
        return false;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        int saved = errno;
        close(in);
        errno = saved;
        return false;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n && ok;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok) {
            break;
        }
    }
    char attributes[16];
    ssize_t attributeSize = fgetxattr(in, kAttributesXattr, attributes, sizeof(attributes));
    if (ok && attributeSize > 0) {
        // A target file system without user xattrs cannot keep hidden and system; the move goes on.
        fsetxattr(out, kAttributesXattr, attributes, static_cast<size_t>(attributeSize), 0);
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ok && fchmod(out, st.st_mode & 07777) == 0 && futimens(out, times) == 0 &&
         fsync(out) == 0;
    int saved = errno;
    ok = close(out) == 0 && ok;
    close(in);
    if (!ok) {
        unlink(to);
        errno = saved;
    }
    return ok;
}

// The runtime moves a file to another file system by copying it; a folder stays where it is
// (EXDEV), as it does there. The copy is made under a temporary name beside the target and put in
// place without replacing, so no half-written file ever carries the target's name and the source
// goes only once the target is complete.
int moveFileAcrossFileSystems(const char* oldPath, const char* newPath) {
    struct stat st;
    if (lstat(oldPath, &st) != 0) {
        return failFromLinux();
    }
    if (!S_ISREG(st.st_mode)) {
        return failWith(KX_EXDEV);
    }
    static std::atomic<unsigned> counter{0};
    std::string target(newPath);
    size_t slash = target.rfind('/');
    std::string temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                            ".kx-move-" + std::to_string(getpid()) + "-" +
                            std::to_string(counter.fetch_add(1));
    if (!copyFileForMove(oldPath, temporary.c_str())) {
        return failFromLinux();
    }
    if (link(temporary.c_str(), newPath) != 0) {
        return failAfterRemoving(temporary.c_str());
    }
    unlink(temporary.c_str());
    if (unlink(oldPath) != 0) {
        // The source could not go: take the copy back, so the file exists once, where it was.
        return failAfterRemoving(newPath);
    }
    return 0;
}

}  // namespace

int kxRenameWithoutNoReplace(const char* oldPath, const char* newPath) {
    if (!kxPathFits(oldPath) || !kxPathFits(newPath)) {
        return -1;
    }
    struct stat st;
    if (lstat(oldPath, &st) != 0) {
        return failFromLinux();
    }
    if (!S_ISDIR(st.st_mode)) {
        // link() refuses an existing name atomically; the old name goes only once the new exists.
        if (link(oldPath, newPath) != 0) {
            return failFromLinux();
        }
        if (unlink(oldPath) != 0) {
            return failAfterRemoving(newPath);
        }
        return 0;
    }
    const int saved = errno;
    struct stat target;
    if (lstat(newPath, &target) == 0) {
        return failWith(KX_EEXIST);
    }
    if (errno != ENOENT) {
        return failFromLinux();
    }
    if (rename(oldPath, newPath) != 0) {
        return failFromLinux();
    }
    // The free-name check failed with ENOENT on the way; success leaves errno as it was.
    errno = saved;
    return 0;
}

int kxRename(const char* oldPath, const char* newPath) {
    if (!kxPathFits(oldPath) || !kxPathFits(newPath)) {
        return -1;
    }
    const int saved = errno;
    if (renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno == EXDEV) {
        int rc = moveFileAcrossFileSystems(oldPath, newPath);
        if (rc == 0) {
            errno = saved;
        }
        return rc;
    }
    // EINVAL also stands for a folder moved into itself; the fallback gives that answer again.
    if (errno == EINVAL || errno == ENOSYS) {
        int rc = kxRenameWithoutNoReplace(oldPath, newPath);
        if (rc == 0) {
            errno = saved;
        }
        return rc;
    }
    return failFromLinux();
}

bool kxListDirectory(const char* path, std::vector<std::string>* names) {
    if (!kxPathFits(path)) {
        kxSetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return failWithLastError(errno);
    }
    const int saved = errno;
    names->clear();
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !isDriveName(name)) {
            continue;
        }
        names->emplace_back(name);
    }
    closedir(dir);
    errno = saved;
    return true;
}

bool kxDiskSpace(const char* path, uint64_t* freeToCaller, uint64_t* totalBytes) {
    if (!kxPathFits(path)) {
        kxSetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        return failWithLastError(errno);
    }
    *freeToCaller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    *totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return true;
}
