// Process handles on Linux: a handle is a process descriptor (pidfd_open), so that it names the
// process it was opened for even after its pid has been reused. Failures leave a Windows error
// code in the thread's last error (win_error.h): ERROR_INVALID_PARAMETER (87) for a pid that names
// no process, ERROR_ACCESS_DENIED (5), ERROR_INVALID_HANDLE (6) for a handle that is not open.
#pragma once

#include <cstdint>

// The exit code of a process that has not ended (STILL_ACTIVE).
constexpr uint32_t KX_STILL_ACTIVE = 259;

// OpenProcess for a limited query: the handle, or -1 with the last error set. The descriptor is
// close-on-exec.
int kxOpenProcess(int32_t pid);

// GetExitCodeProcess: KX_STILL_ACTIVE while the process runs. Once it has ended: its exit status
// when it is a child of this process (128 + the signal when a signal ended it), else 0, since
// Linux tells an exit status only to the parent. A child's status stays collectable. False with
// the last error set when the handle is not a process handle.
bool kxGetExitCodeProcess(int process, uint32_t* exitCode);

// CloseHandle for a process handle; -1 is ignored.
void kxCloseProcess(int process);
