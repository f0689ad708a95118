// errno values of the Windows C runtime, which is the numbering the whole system speaks (error
// texts, agent replies, thrown exceptions). Linux numbers several of these differently, so code
// above the platform layer uses only these names, never the <cerrno> macros.
#pragma once

enum : int {
    KX_EPERM = 1,
    KX_ENOENT = 2,
    KX_EIO = 5,
    KX_EBADF = 9,
    KX_EAGAIN = 11,
    KX_ENOMEM = 12,
    KX_EACCES = 13,
    KX_EBUSY = 16,
    KX_EEXIST = 17,
    KX_EXDEV = 18,
    KX_ENODEV = 19,
    KX_ENOTDIR = 20,
    KX_EISDIR = 21,
    KX_EINVAL = 22,
    KX_EMFILE = 24,
    KX_EFBIG = 27,
    KX_ENOSPC = 28,
    KX_EROFS = 30,
    KX_ERANGE = 34,
    KX_ENAMETOOLONG = 38,
    KX_ENOTEMPTY = 41,
    KX_ELOOP = 114,
    KX_ENOTSUP = 129,
    KX_EOTHER = 131,
    KX_EOVERFLOW = 132,
    KX_ETIMEDOUT = 138,
    // Not a runtime value: marks a broken invariant inside the tree and the engine. It is turned
    // into KX_EOTHER before it leaves the engine.
    KX_EINTERNAL = 888,
};

// Translates a Linux errno into the numbering above; anything unlisted becomes KX_EOTHER.
int kxErrnoFromLinux(int linuxErrno);

// Translates back, for the few places that answer Linux callers (the kit's replies stay in
// Windows codes; this serves tests and diagnostics). Unknown values map to EIO.
int linuxErrnoFromKx(int kxErrno);
