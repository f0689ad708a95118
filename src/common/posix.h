// POSIX-style file functions on UTF-8 paths and runtime descriptors, with the system's own stat
// record and the runtime's errno and open-flag numbering. Every function that fails returns -1 and
// leaves a KX_ errno value in errno; paths whose UTF-16 form exceeds 259 units fail with
// KX_ENAMETOOLONG before any system call sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

int posix_open(const char* path, int flags, int mode);
int posix_pread(int fd, void* buffer, size_t count, int32_t offset);
int posix_pwrite(int fd, const void* data, size_t count, int32_t offset);
int posix_ftruncate(int fd, int32_t size);
int posix_stat(const char* path, KXStat* st);
int posix_chmod(const char* path, int mode);
int posix_mkdir(const char* path);
int posix_rmdir(const char* path);
int posix_unlink(const char* path);
int posix_rename(const char* oldPath, const char* newPath);
// Leaves the file's times as they are and returns 0.
int posix_utime(const char* path, const void* times);

// Sets or clears the hidden and system attributes of the file at a UTF-16 path; logs one WARN
// line when they change.
void applyHiddenSystem(const char16_t* path, bool hidden, bool system);

// Converts a terminated UTF-16 text; returns 0, or KX_ENOMEM leaving out unchanged.
int wideToUtf8(const char16_t* text, std::string& out);

// Writes the TRACE line name(first, second), name(first), name(second) or name().
void traceOp(const char* name, const char* first, const char* second);
