// Placeholder bodies until the operations are written over the engine: every operation answers
// that it is not supported yet.
#include "ops/kxfs.h"

#include "platform/kx_errno.h"

// Stays null here, since kxfs_init below creates no file system. The symbol and the operations are
// also defined in kxfs_dirs.cpp and kxfs_files.cpp, so a program can link either this file or
// those two.
KXFileSystem* g_fileSystem = nullptr;

int32_t kxfs_getattr(const char*, KXStat*) { return -KX_ENOTSUP; }
int32_t kxfs_access(const char*, int32_t) { return -KX_ENOTSUP; }
// Leaves fi->fh untouched, as kxfs_create and kxfs_opendir do, so no handle exists that a release
// would have to free.
int32_t kxfs_open(const char*, FuseFileInfo*) { return -KX_ENOTSUP; }
int32_t kxfs_read(const char*, char*, uint32_t, int32_t, FuseFileInfo*) { return -KX_ENOTSUP; }
int32_t kxfs_write(const char*, const char*, uint32_t, int32_t, FuseFileInfo*) {
    return -KX_ENOTSUP;
}
int32_t kxfs_create(const char*, uint16_t, FuseFileInfo*) { return -KX_ENOTSUP; }
int32_t kxfs_flush(const char*, FuseFileInfo*) { return -KX_ENOTSUP; }
int32_t kxfs_ftruncate(const char*, int32_t, FuseFileInfo*) { return -KX_ENOTSUP; }
int32_t kxfs_chmod(const char*, uint16_t) { return -KX_ENOTSUP; }
// An array parameter is a pointer to the compiler, so this matches a declaration with times[2].
int32_t kxfs_utimens(const char*, const FuseTimespec*) { return -KX_ENOTSUP; }
int32_t kxfs_release(const char*, FuseFileInfo*) { return -KX_ENOTSUP; }
// Null is also what a successful start returns, so the mount comes up and each later request is
// refused.
void* kxfs_init(FuseConnInfo*) { return nullptr; }
int32_t kxfs_mkdir(const char*, uint16_t) { return -KX_ENOTSUP; }
int32_t kxfs_rmdir(const char*) { return -KX_ENOTSUP; }
int32_t kxfs_unlink(const char*) { return -KX_ENOTSUP; }
int32_t kxfs_rename(const char*, const char*) { return -KX_ENOTSUP; }
int32_t kxfs_opendir(const char*, FuseFileInfo*) { return -KX_ENOTSUP; }
// Refuses before calling the filler, so the listing buffer stays as it was.
int32_t kxfs_readdir(const char*, void*, FuseFillDir, int32_t, FuseFileInfo*) {
    return -KX_ENOTSUP;
}
int32_t kxfs_releasedir(const char*, FuseFileInfo*) { return -KX_ENOTSUP; }
int32_t kxfs_statfs(const char*, FuseStatvfs*) { return -KX_ENOTSUP; }
