// Local files on Linux, kept to the contracts the system was written against: the system's own
// stat record, the C runtime's open flags and errno numbers, Windows file attributes (read-only as
// the owner write bit, hidden and system in a user extended attribute) and a rename that never
// replaces. Paths are UTF-8 with '/', passed through unchanged; one whose UTF-16 form needs more
// than 259 units fails with KX_ENAMETOOLONG before any system call sees it.
//
// Every function that fails leaves a KX_ errno value in errno; the directory enumeration and the
// disk-space query also leave the Windows last error (win_error.h). None of them logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The stat record the tree, the engine, the operations and the host exchange. Field names avoid
// the st_ prefix: <sys/stat.h> defines st_atime and friends as macros.
struct KXStat {
    uint32_t dev;
    uint16_t ino;
    uint16_t mode;
    int16_t nlink;
    int16_t uid;
    int16_t gid;
    uint32_t rdev;
    int32_t size;
    int64_t atime;
    int64_t mtime;
    int64_t ctime;  // the file's creation time, as the Windows runtime reports it
};

// Mode bits of KXStat::mode.
enum : uint16_t {
    KX_S_IFDIR = 0x4000,
    KX_S_IFREG = 0x8000,
    KX_S_IFMT = 0xF000,
    KX_S_HIDDEN = 0x1000,
    KX_S_SYSTEM = 0x2000,
    KX_S_IREAD = 0x0100,
    KX_S_IWRITE = 0x0080,
    KX_S_IEXEC = 0x0040,
};

// Open-flag values of the runtime.
enum : int {
    KX_O_RDONLY = 0,
    KX_O_WRONLY = 0x0001,
    KX_O_RDWR = 0x0002,
    KX_O_APPEND = 0x0008,
    KX_O_RANDOM = 0x0010,
    KX_O_SEQUENTIAL = 0x0020,
    KX_O_TEMPORARY = 0x0040,
    KX_O_CREAT = 0x0100,
    KX_O_TRUNC = 0x0200,
    KX_O_EXCL = 0x0400,
    KX_O_WRITE_DATA = 0x1000,   // in open flags only: write-data access was asked for
    KX_O_APPEND_DATA = 0x2000,  // in open flags only: append-data access was asked for
    KX_O_BINARY = 0x8000,
};

// Windows file attribute bits, where a text prints the attribute word.
enum : uint32_t {
    KX_FILE_ATTRIBUTE_READONLY = 0x01,
    KX_FILE_ATTRIBUTE_HIDDEN = 0x02,
    KX_FILE_ATTRIBUTE_SYSTEM = 0x04,
    KX_FILE_ATTRIBUTE_DIRECTORY = 0x10,
    KX_FILE_ATTRIBUTE_ARCHIVE = 0x20,
    KX_FILE_ATTRIBUTE_NORMAL = 0x80,
};

// The longest path in UTF-16 units (260 with the terminator).
constexpr size_t kMaxPathUnits = 259;

// The extended attribute that holds the hidden (2) and system (4) bits as decimal text.
constexpr const char* kAttributesXattr = "user.kx.attributes";

// True when the path's UTF-16 form fits kMaxPathUnits; else false with errno KX_ENAMETOOLONG.
bool kxPathFits(const char* path);

// The runtime's stat: follows symbolic links and reports regular files and folders only (anything
// else fails with KX_EACCES). The mode holds the type bit and the owner's permission bits repeated
// for group and others, never the hidden and system bits; ctime is the birth time where the file
// system keeps one, else the inode change time. A file of 2 GiB or more fails with KX_EOVERFLOW
// rather than report a wrong size. A folder reports size 0, as Windows does.
int kxStat(const char* path, KXStat* st);

// GetFileAttributesW: 0x10 folder or 0x20 file, 1 when the owner write bit is clear (for a
// folder also when the extended attribute holds it), 2 and 4 from the extended attribute, 0x80
// when nothing else is set. False with errno when the path cannot be stat'ed; a file system
// without user extended attributes reports neither 2 nor 4.
bool kxGetFileAttributes(const char* path, uint32_t* attributes);

// kxStat and kxGetFileAttributes from one look at the path: the record and the attribute word
// that the two calls give when nothing changes the file in between. Fails as kxStat does.
int kxStatWithAttributes(const char* path, KXStat* st, uint32_t* attributes);

// SetFileAttributesW for the bits the system uses: read-only (1) through the write bits as
// kxChmod does, hidden and system in the extended attribute. False with errno on failure,
// including a file system that cannot store the hidden or system bit (or a folder's read-only).
bool kxSetFileAttributes(const char* path, uint32_t attributes);

// _wchmod: only the write bit (0x80) of the mode counts. Without it every write bit of the file is
// cleared (read-only); with it the owner's write bit is set. A folder's write bits stay alone:
// like Windows, a read-only folder still takes new entries, so its read-only attribute lives in
// the extended attribute (and is dropped where the file system keeps no user xattrs).
int kxChmod(const char* path, int mode);

// _wsopen with the runtime's open flags: the access mode, create, truncate and exclusive are
// translated, everything else is ignored. Append (8) deliberately does not become O_APPEND: the
// system writes only with positioned writes, which Linux would move to the end of an O_APPEND
// file. A created file is read-only when the permission mode lacks the write bit (0x80). The
// descriptor is close-on-exec. Only regular files open: a folder, FIFO, socket or device fails
// with KX_EACCES at once, never waiting for a peer. An open that writes or creates never follows
// a symbolic link in the last component of the path: it fails with KX_EACCES, and a create makes
// no file where the link points. Returns the descriptor or -1.
int kxOpen(const char* path, int flags, int permissionMode);

// Closes a descriptor that kxOpen returned; -1 with KX_EBADF when it is not open.
int kxClose(int fd);

// Closes a descriptor on a failure's way out: errno keeps the failure being reported.
void kxCloseKeepingErrno(int fd);

// _dup: a second descriptor of the same open file, close-on-exec like the first; -1 with KX_EBADF
// when the descriptor is not open.
int kxDup(int fd);

// True when the open file still has a name in a folder; false with KX_ENOENT once it has been
// removed, KX_EBADF when the descriptor is not open.
bool kxHasName(int fd);

// FlushFileBuffers: the descriptor's data and metadata reach the disk before it returns (fsync).
// -1 with KX_EBADF when the descriptor is not open, else the error of the sync.
int kxFlushFile(int fd);

// Positioned read and write at a 64-bit offset, independent of the descriptor's file position.
// Return the byte count, or -1 with KX_EBADF when the descriptor is not open and KX_EIO for every
// other failure (a write-only descriptor, a negative offset, a device error).
int kxPread(int fd, void* buffer, size_t count, int64_t offset);
int kxPwrite(int fd, const void* data, size_t count, int64_t offset);

// _chsize_s: KX_EINVAL for a negative size, KX_EBADF for a descriptor that is not open or not
// open for writing, else the error of the truncation.
int kxFtruncate(int fd, int64_t size);

int kxMkdir(const char* path);
int kxRmdir(const char* path);
// KX_EACCES for a folder and for a read-only file, which the runtime does not delete.
int kxUnlink(const char* path);

// Moves a file or folder and never replaces: KX_EEXIST when the new path exists. A file moves to
// another file system as a copy that is complete and flushed before it takes the new name and the
// old one goes; a folder does not (KX_EXDEV).
int kxRename(const char* oldPath, const char* newPath);

// The rename used where the file system does not know RENAME_NOREPLACE: a file is linked under
// the new name and then unlinked under the old one; a folder is renamed after a check that the
// new name is free, which leaves a narrow race with a creator of that name. Exposed for tests.
int kxRenameWithoutNoReplace(const char* oldPath, const char* newPath);

// The names in a folder, without "." and "..", in the order the file system returns them. Names
// that cannot exist on the drive are skipped: names that are not valid UTF-8 and names holding
// '\' (the drive's separator) or ':' (which names a stream there). False when the folder cannot
// be opened, with errno and the last error set; an error later in the listing ends it with the
// names read so far.
bool kxListDirectory(const char* path, std::vector<std::string>* names);

// GetDiskFreeSpaceExW: the bytes free to the caller (f_bavail) and the total bytes of the file
// system holding the path. False with errno and the last error set on failure.
bool kxDiskSpace(const char* path, uint64_t* freeToCaller, uint64_t* totalBytes);
