// Process handles: a process descriptor that reports 259 while the process runs and its exit code
// once it has ended, with Windows error codes for the failures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "platform/win_error.h"

namespace {

// Waits until the process behind the handle has ended (bounded by 20 s).
bool waitEnded(int handle) {
    pollfd p{handle, POLLIN, 0};
    return poll(&p, 1, 20000) == 1;
}

// A child that exits (or waits to be killed) once the test writes a byte to its pipe.
struct Child {
    int pid = -1;
    int release = -1;
    explicit Child(int exitCode) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            close(fds[1]);
            char c;
            ssize_t n = read(fds[0], &c, 1);
            (void)n;
            _exit(exitCode);
        }
        close(fds[0]);
        release = fds[1];
    }
    void letExit() {
        if (release >= 0) {
            close(release);
            release = -1;
        }
    }
    ~Child() {
        letExit();
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(Process, ChildRunningThenItsExitCode) {
    Child child(3);
    int handle = kxOpenProcess(child.pid);
    ASSERT_GE(handle, 0);
    EXPECT_NE(fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
    uint32_t code = 0;
    ASSERT_TRUE(kxGetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, KX_STILL_ACTIVE);

    child.letExit();
    ASSERT_TRUE(waitEnded(handle));
    for (int round = 0; round < 2; ++round) {  // the answer stays, the status is not consumed
        ASSERT_TRUE(kxGetExitCodeProcess(handle, &code));
        EXPECT_EQ(code, 3u);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Reaped: the process is gone and still not running.
    ASSERT_TRUE(kxGetExitCodeProcess(handle, &code));
    EXPECT_NE(code, KX_STILL_ACTIVE);
    kxCloseProcess(handle);
}

TEST(Process, ChildEndedBySignal) {
    Child child(0);
    int handle = kxOpenProcess(child.pid);
    ASSERT_GE(handle, 0);
    kill(child.pid, SIGKILL);
    ASSERT_TRUE(waitEnded(handle));
    uint32_t code = 0;
    ASSERT_TRUE(kxGetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    kxCloseProcess(handle);
}

// The agent the watchdog looks after is not our child: its end shows as an exit code other than
// 259 all the same.
TEST(Process, EndedProcessThatIsNotOurChild) {
    int pidPipe[2], release[2];
    ASSERT_EQ(pipe2(pidPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t middle = fork();
    if (middle == 0) {
        close(pidPipe[0]);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(release[1]);
            char c;
            ssize_t n = read(release[0], &c, 1);
            (void)n;
            _exit(7);
        }
        close(release[0]);
        close(release[1]);
        ssize_t n = write(pidPipe[1], &grandchild, sizeof grandchild);
        (void)n;
        _exit(0);
    }
    close(pidPipe[1]);
    close(release[0]);
    pid_t grandchild = -1;
    ASSERT_EQ(read(pidPipe[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    close(pidPipe[0]);
    waitpid(middle, nullptr, 0);

    int handle = kxOpenProcess(grandchild);
    ASSERT_GE(handle, 0);
    uint32_t code = 0;
    ASSERT_TRUE(kxGetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, KX_STILL_ACTIVE);
    close(release[1]);
    ASSERT_TRUE(waitEnded(handle));
    ASSERT_TRUE(kxGetExitCodeProcess(handle, &code));
    EXPECT_NE(code, KX_STILL_ACTIVE);
    kxCloseProcess(handle);
}

TEST(Process, Failures) {
    kxSetLastError(0);
    EXPECT_EQ(kxOpenProcess(0), -1);
    EXPECT_EQ(kxGetLastError(), ERROR_INVALID_PARAMETER);
    kxSetLastError(0);
    EXPECT_EQ(kxOpenProcess(-5), -1);
    EXPECT_EQ(kxGetLastError(), ERROR_INVALID_PARAMETER);

    // A pid that names no process: a child that has ended and been reaped.
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    kxSetLastError(0);
    int stale = kxOpenProcess(gone);
    if (stale >= 0) {
        kxCloseProcess(stale);  // the pid was taken again meanwhile: nothing to check
    } else {
        EXPECT_EQ(kxGetLastError(), ERROR_INVALID_PARAMETER);
    }

    uint32_t code = 12345;
    kxSetLastError(0);
    EXPECT_FALSE(kxGetExitCodeProcess(-1, &code));
    EXPECT_EQ(kxGetLastError(), ERROR_INVALID_HANDLE);

    // A descriptor that is open but is no process handle.
    int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    kxSetLastError(0);
    EXPECT_FALSE(kxGetExitCodeProcess(file, &code));
    EXPECT_EQ(kxGetLastError(), ERROR_INVALID_HANDLE);
    close(file);

    // A closed handle.
    int handle = kxOpenProcess(getpid());
    ASSERT_GE(handle, 0);
    kxCloseProcess(handle);
    kxSetLastError(0);
    EXPECT_FALSE(kxGetExitCodeProcess(handle, &code));
    EXPECT_EQ(kxGetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(code, 12345u);
    kxCloseProcess(-1);
}

TEST(Process, OwnProcessIsRunning) {
    int handle = kxOpenProcess(getpid());
    ASSERT_GE(handle, 0);
    uint32_t code = 0;
    ASSERT_TRUE(kxGetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, KX_STILL_ACTIVE);
    kxCloseProcess(handle);
}

}  // namespace
