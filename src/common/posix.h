// POSIX-style file functions on UTF-8 paths and runtime descriptors, with the system's own stat
// record and the runtime's errno and open-flag numbering. Every function that fails returns -1 and
// leaves a KX_ errno value in errno; paths whose UTF-16 form exceeds 259 units fail with
// KX_ENAMETOOLONG before any system call sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// KXStat, its mode bits, the open flags, the attribute bits and kMaxPathUnits.
#include "platform/files.h"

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
