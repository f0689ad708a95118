/*
 * Maps error codes between Windows and Linux in both directions, with no state. Several Windows
 * codes share one errno, so a code turned into an errno and back can come out different.
 */
#include "kit/kit_errors.h"

#include <cerrno>

namespace kit {

int linuxErrnoFromWinError(int64_t code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case KIT_ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case KIT_ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_INVALID_PARAMETER:
        case KIT_ERROR_INVALID_NAME:
        case KIT_ERROR_BAD_ARGUMENTS:
            return EINVAL;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case KIT_ERROR_NOT_READY:
            return EAGAIN;
        case KIT_ERROR_WRITE_PROTECT:
            return EROFS;
        case KIT_ERROR_PATH_BUSY:
            return EBUSY;
        case ERROR_INSUFFICIENT_BUFFER:
        case KIT_ERROR_LABEL_TOO_LONG:
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case KIT_ERROR_OUTOFMEMORY:
            return ENOMEM;
        case KIT_ERROR_FILE_TOO_LARGE:
            return EFBIG;
        // Zero has no row either, so success must be sorted out before the call: 0 would come back
        // as EIO.
        default:
            return EIO;
    }
}

uint32_t winErrorFromLinuxErrno(int linuxErrno) {
    switch (linuxErrno) {
        // Caught ahead of the platform's table, these two survive the way there and back: EFBIG
        // becomes 223, which linuxErrnoFromWinError turns into EFBIG again.
        case EFBIG:
            return KIT_ERROR_FILE_TOO_LARGE;
        case ENOTEMPTY:
            return KIT_ERROR_DIR_NOT_EMPTY;
        default:
            return winErrorFromLinux(linuxErrno);
    }
}

}  // namespace kit
