// The mount's guard: a small child process that removes the mount when its owner dies without
// unmounting.
//
// fusermount3's auto-unmount alone is not enough. It watches a socket of the owner's and, when
// that closes, unmounts only if opening the mount fails with ENOTCONN, that is only if the
// connection is already gone. A process that dies lets go of its descriptors one after another
// (and a worker blocked in a read of the device holds the device a little longer), so on a busy
// machine the socket can close first: fusermount3's open then waits on a connection nobody
// serves, ends with ECONNABORTED when the device goes, and fusermount3 leaves a dead mount
// behind. The guard waits for the connection to be gone before it looks.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kit/kit_system.h"

extern char** environ;

namespace kit {

namespace {

// How long the guard waits, after its owner is gone, for the owner's connection to go.
constexpr int kConnectionWaitMs = 30000;
constexpr int kPollMs = 20;
// How long an unmount waits for its guard to end before leaving it to end on its own.
constexpr int kReapMs = 2000;

void sleepMs(int ms) {
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The child of a threaded process: only async-signal-safe calls from here on, everything it
// needs prepared by the parent.
[[noreturn]] void guardMain(int ownerFd, const char* folder, const char* fusermount,
                            char* const* argv) {
    // Signals aimed at the owner's group (a closed terminal, Ctrl-C) must not end the guard
    // with it.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    setsid();
    // It pins no folder (a file system the owner worked in can still be unmounted), and holds
    // none of the owner's descriptors: neither the device, which would keep the connection
    // alive, nor fusermount3's socket, nor pipes a caller reads to their end.
    if (chdir("/") != 0) {
        _exit(1);
    }
    int keep = fcntl(ownerFd, F_DUPFD, 10);
    int null = open("/dev/null", O_RDWR);
    if (keep < 0 || null < 0) {
        _exit(1);
    }
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(keep, 3);
    if (close_range(4, ~0U, 0) != 0) {
        for (int fd = 4; fd < 65536; ++fd) {
            close(fd);
        }
    }

    // The owner holds the other end and writes nothing: the read ends when the owner has
    // unmounted (and closed it) or is gone.
    for (;;) {
        char byte;
        ssize_t n = read(3, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    for (int waited = 0;; waited += kPollMs) {
        int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            // A plain folder again, or someone else's live mount.
            close(fd);
            _exit(0);
        }
        if (errno == ENOTCONN) {
            break;
        }
        // ECONNABORTED: the open met the connection while it was being cut; look again.
        if ((errno != ECONNABORTED && errno != EINTR) || waited >= kConnectionWaitMs) {
            _exit(0);
        }
        sleepMs(kPollMs);
    }
    if (geteuid() == 0) {
        _exit(umount2(folder, MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : 2);
    }
    if (fusermount[0] != '\0') {
        execve(fusermount, argv, environ);
    }
    _exit(3);
}

}  // namespace

MountGuard startMountGuard(const std::string& folder) {
    MountGuard guard;
    std::string fusermount = fusermountPath();
    const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", folder.c_str(), nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        kitLog("no guard for %s: %s", folder.c_str(), strerror(errno));
        return guard;
    }
    pid_t pid = fork();
    if (pid == 0) {
        guardMain(fds[0], folder.c_str(), fusermount.c_str(), const_cast<char* const*>(argv));
    }
    int error = errno;
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        kitLog("no guard for %s: %s", folder.c_str(), strerror(error));
        return guard;
    }
    guard.pid = pid;
    guard.ownerFd = fds[1];
    return guard;
}

void stopMountGuard(MountGuard* guard) {
    if (guard->ownerFd >= 0) {
        close(guard->ownerFd);
        guard->ownerFd = -1;
    }
    if (guard->pid <= 0) {
        return;
    }
    // The mount is gone by now, so the guard finds a plain folder and ends at once.
    for (int waited = 0; waited < kReapMs; waited += 5) {
        pid_t r = waitpid(guard->pid, nullptr, WNOHANG);
        if (r == guard->pid || (r < 0 && errno != EINTR)) {
            break;
        }
        sleepMs(5);
    }
    guard->pid = -1;
}

}  // namespace kit
