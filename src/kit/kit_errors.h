// Windows error codes the kit answers with itself, and the one table that turns a handler's code
// into the Linux errno the kernel receives.
#pragma once

#include <cstdint>

#include "platform/win_error.h"

namespace kit {

// Codes the kit raises or reads that win_error.h does not name.
enum : uint32_t {
    KIT_ERROR_INVALID_FUNCTION = 1,
    KIT_ERROR_OUTOFMEMORY = 14,
    KIT_ERROR_WRITE_PROTECT = 19,
    KIT_ERROR_NOT_READY = 21,
    KIT_ERROR_HANDLE_EOF = 38,
    KIT_ERROR_FILE_EXISTS = 80,
    KIT_ERROR_INVALID_NAME = 123,
    KIT_ERROR_DIR_NOT_EMPTY = 145,
    KIT_ERROR_PATH_BUSY = 148,
    KIT_ERROR_LABEL_TOO_LONG = 154,
    KIT_ERROR_BAD_ARGUMENTS = 160,
    KIT_ERROR_FILE_TOO_LARGE = 223,
    KIT_ERROR_NO_MORE_FILES = 18,
    KIT_ERROR_INTERNAL_ERROR = 1359,
};

// The Linux errno for a Windows code from a handler (38, end of file, is only meaningful to a
// read, which checks it before calling this). Unlisted codes, 1359 among them, are EIO.
int linuxErrnoFromWinError(int64_t code);

// The Windows code for a Linux errno of a host's failed call: the platform's table, with the
// file-system codes it has no row for (a file too large, a folder not empty).
uint32_t winErrorFromLinuxErrno(int linuxErrno);

}  // namespace kit
