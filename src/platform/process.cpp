#include "platform/process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win_error.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

int kxOpenProcess(int32_t pid) {
    if (pid <= 0) {
        // pidfd_open(0) would not fail everywhere the same way; no pid names no process.
        kxSetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) {
        kxSetLastErrorFromLinux(errno);
        return -1;
    }
    // pidfd_open sets close-on-exec on the descriptor itself.
    return static_cast<int>(fd);
}

bool kxGetExitCodeProcess(int process, uint32_t* exitCode) {
    if (process < 0) {
        kxSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A process descriptor becomes readable when the process ends.
    pollfd p{process, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        kxSetLastErrorFromLinux(errno);
        return false;
    }
    if (n == 1 && (p.revents & POLLNVAL) != 0) {
        kxSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (n == 0 || (p.revents & POLLIN) == 0) {
        *exitCode = KX_STILL_ACTIVE;
        return true;
    }
    siginfo_t info{};
    // WNOWAIT leaves a child's status for whoever waits for it.
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
        *exitCode = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                               : 128u + static_cast<uint32_t>(info.si_status);
        return true;
    }
    if (errno == EINVAL || errno == EBADF) {
        // A readable descriptor that is no process descriptor (a plain file polls readable).
        kxSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // ECHILD: ended, but not a child of ours (or already reaped), so its status is unknown here.
    *exitCode = 0;
    return true;
}

void kxCloseProcess(int process) {
    if (process >= 0) {
        close(process);
    }
}
