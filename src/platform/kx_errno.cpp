/*
 * Both directions of the errno translation scan one constant table of pairs, so a new pair serves
 * both at once, and neither touches errno itself.
 */
#include "platform/kx_errno.h"

#include <cerrno>

namespace {

struct ErrnoPair {
    int linuxValue;
    int kxValue;
};

// Linux EDEADLK (35) and ENAMETOOLONG (36) collide with nothing here, but ENOTEMPTY (39),
// ELOOP (40), EOVERFLOW (75), ETIMEDOUT (110) and ENOTSUP (95) all differ from the runtime's.
constexpr ErrnoPair kPairs[] = {
    {EPERM, KX_EPERM},         {ENOENT, KX_ENOENT},         {EIO, KX_EIO},
    {EBADF, KX_EBADF},         {EAGAIN, KX_EAGAIN},         {ENOMEM, KX_ENOMEM},
    {EACCES, KX_EACCES},       {EBUSY, KX_EBUSY},           {EEXIST, KX_EEXIST},
    {EXDEV, KX_EXDEV},         {ENODEV, KX_ENODEV},         {ENOTDIR, KX_ENOTDIR},
    {EISDIR, KX_EISDIR},       {EINVAL, KX_EINVAL},         {EMFILE, KX_EMFILE},
    {EFBIG, KX_EFBIG},         {ENOSPC, KX_ENOSPC},         {EROFS, KX_EROFS},
    {ERANGE, KX_ERANGE},       {ENAMETOOLONG, KX_ENAMETOOLONG}, {ENOTEMPTY, KX_ENOTEMPTY},
    {ELOOP, KX_ELOOP},         {ENOTSUP, KX_ENOTSUP},       {EOVERFLOW, KX_EOVERFLOW},
    {ETIMEDOUT, KX_ETIMEDOUT},
};

}  // namespace

// ENOTEMPTY, 39 on Linux, comes back as 41. Zero is not in the table, so a success value passed
// here turns into KX_EOTHER.
int kxErrnoFromLinux(int linuxErrno) {
    for (const ErrnoPair& p : kPairs) {
        if (p.linuxValue == linuxErrno) {
            return p.kxValue;
        }
    }
    return KX_EOTHER;
}

int linuxErrnoFromKx(int kxErrno) {
    for (const ErrnoPair& p : kPairs) {
        if (p.kxValue == kxErrno) {
            return p.linuxValue;
        }
    }
    // KX_EOTHER and KX_EINTERNAL have no pair and end here, so a round trip can lose the cause:
    // EPIPE becomes KX_EOTHER, then EIO.
    return EIO;
}
