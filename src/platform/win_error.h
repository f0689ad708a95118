// Windows error codes ("last error") and the per-thread last-error value that pipe, enumeration,
// disk-space, registry and process functions of the platform layer leave behind, translated once
// from the Linux errno of the failed call.
#pragma once

#include <cstdint>

enum : uint32_t {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_GEN_FAILURE = 31,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_PIPE_BUSY = 231,
    ERROR_NO_DATA = 232,
    ERROR_MORE_DATA = 234,
    ERROR_PIPE_CONNECTED = 535,
    ERROR_IO_PENDING = 997,
    ERROR_TIMEOUT = 1460,
    ERROR_UNSUPPORTED_TYPE = 1630,
};

// The calling thread's last error, as GetLastError/SetLastError keep it.
uint32_t kxGetLastError();
void kxSetLastError(uint32_t code);

// The Windows code for a Linux errno of a failed call (ECONNREFUSED is ERROR_FILE_NOT_FOUND, as a
// pipe connect with no listener is on Windows; EAGAIN is ERROR_PIPE_BUSY: the platform only
// reports it for a full listen backlog).
uint32_t winErrorFromLinux(int linuxErrno);

// Sets the thread's last error from a Linux errno and returns the code.
uint32_t kxSetLastErrorFromLinux(int linuxErrno);
