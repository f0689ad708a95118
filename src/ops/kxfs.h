// The operation layer: the FUSE-shaped operations that main puts into the operation table and the
// host's event handlers call on the kit's worker threads (kxfs_init on the mounting thread). Each
// turns one request into calls on the one KXFileSystem and answers 0, a byte count or a negated
// KX_ errno value. The operations take no lock of their own.
#pragma once

#include <cstdint>

#include "ops/FuseOperations.h"

class KXFileSystem;

// The one file system of the mounted drive: created by kxfs_init, deleted by main after the mount
// loop. The other operations only read it; the host calls none of them before kxfs_init returned.
extern KXFileSystem* g_fileSystem;

// Files.
int32_t kxfs_getattr(const char* path, KXStat* st);
int32_t kxfs_access(const char* path, int32_t mask);
int32_t kxfs_open(const char* path, FuseFileInfo* fi);
int32_t kxfs_read(const char* path, char* buffer, uint32_t size, int32_t offset, FuseFileInfo* fi);
int32_t kxfs_write(const char* path, const char* data, uint32_t size, int32_t offset,
                   FuseFileInfo* fi);
int32_t kxfs_create(const char* path, uint16_t mode, FuseFileInfo* fi);
int32_t kxfs_flush(const char* path, FuseFileInfo* fi);
int32_t kxfs_ftruncate(const char* path, int32_t size, FuseFileInfo* fi);
int32_t kxfs_chmod(const char* path, uint16_t mode);
int32_t kxfs_utimens(const char* path, const FuseTimespec times[2]);
int32_t kxfs_release(const char* path, FuseFileInfo* fi);

// Folders, namespace and volume.
// Logs again with the mount settings and creates g_fileSystem; returns null. A failure is fatal:
// one ERR line and exit code 1, without returning.
void* kxfs_init(FuseConnInfo* conn);
int32_t kxfs_mkdir(const char* path, uint16_t mode);
int32_t kxfs_rmdir(const char* path);
int32_t kxfs_unlink(const char* path);
int32_t kxfs_rename(const char* oldPath, const char* newPath);
int32_t kxfs_opendir(const char* path, FuseFileInfo* fi);
int32_t kxfs_readdir(const char* path, void* buffer, FuseFillDir filler, int32_t offset,
                     FuseFileInfo* fi);
int32_t kxfs_releasedir(const char* path, FuseFileInfo* fi);
// Always 0: the disk that holds the spaces folder, or an all-zero record when it cannot be asked.
int32_t kxfs_statfs(const char* path, FuseStatvfs* st);
