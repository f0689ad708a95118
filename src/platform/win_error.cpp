/*
 * Translates Linux errno values through one switch and keeps the resulting code in a thread-local
 * variable, which the getter and both setters share without locking.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace {
// A thread that has set nothing yet reads ERROR_SUCCESS.
thread_local uint32_t t_lastError = ERROR_SUCCESS;
}

uint32_t kxGetLastError() { return t_lastError; }

void kxSetLastError(uint32_t code) { t_lastError = code; }

uint32_t winErrorFromLinux(int linuxErrno) {
    switch (linuxErrno) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
        case ECONNREFUSED:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
        case ESRCH:
            return ERROR_INVALID_PARAMETER;
        case EPIPE:
        case ECONNRESET:
            return ERROR_BROKEN_PIPE;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EEXIST:
        case EADDRINUSE:
            return ERROR_ALREADY_EXISTS;
        // EWOULDBLOCK has the same value on Linux, so a case of its own would not compile.
        case EAGAIN:
            return ERROR_PIPE_BUSY;
        case EMSGSIZE:
            return ERROR_MORE_DATA;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        // Keeps an unlisted errno from reading as success: EIO, for example, gives 31.
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Passing 0 overwrites an earlier error with ERROR_SUCCESS; EPIPE stores and returns 109.
uint32_t kxSetLastErrorFromLinux(int linuxErrno) {
    uint32_t code = winErrorFromLinux(linuxErrno);
    t_lastError = code;
    return code;
}
