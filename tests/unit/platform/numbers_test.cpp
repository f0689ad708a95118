// The errno and last-error numbering, and the clock and thread identity the log lines print.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/kx_errno.h"
#include "platform/win_error.h"

namespace {

// Translates Linux errno values into runtime errno numbers and Windows error codes and compares
// the results with literal numbers, so a renumbered constant shows up. The forward runtime table
// comes first, and the round trip after it leans on the same function. Later tests check that the
// last error is kept per thread, and that the clock and the thread id agree with what the system
// itself reports. Table rows run under SCOPED_TRACE, so a failure names its input.
TEST(Numbers, LinuxErrnoToRuntimeErrno) {
    struct Case {
        int linuxValue;
        int kx;
    } cases[] = {
        {EPERM, 1},        {ENOENT, 2},      {EIO, 5},        {EBADF, 9},      {EAGAIN, 11},
        {ENOMEM, 12},      {EACCES, 13},     {EBUSY, 16},     {EEXIST, 17},    {EXDEV, 18},
        {ENODEV, 19},      {ENOTDIR, 20},    {EISDIR, 21},    {EINVAL, 22},    {EMFILE, 24},
        {EFBIG, 27},       {ENOSPC, 28},     {EROFS, 30},     {ERANGE, 34},    {ENAMETOOLONG, 38},
        {ENOTEMPTY, 41},   {ELOOP, 114},     {ENOTSUP, 129},  {EOVERFLOW, 132}, {ETIMEDOUT, 138},
        // Unlisted values, including Linux numbers that mean something else in the runtime.
        {ESRCH, 131},      {EDEADLK, 131},   {ENOSYS, 131},   {ENODATA, 131},  {EPIPE, 131},
        {ECONNREFUSED, 131}, {0, 131},       {-1, 131},       {4000, 131},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linuxValue);
        EXPECT_EQ(kxErrnoFromLinux(c.linuxValue), c.kx);
    }
    EXPECT_EQ(KX_EINTERNAL, 888);
    EXPECT_EQ(KX_EOTHER, 131);
}

TEST(Numbers, RuntimeErrnoBackToLinux) {
    // Only errnos with a number of their own can make the round trip. EPIPE is left out because it
    // becomes 131, from which nothing can tell it apart again.
    for (int linuxValue : {EPERM, ENOENT, EIO, EBADF, EAGAIN, ENOMEM, EACCES, EBUSY, EEXIST, EXDEV,
                           ENODEV, ENOTDIR, EISDIR, EINVAL, EMFILE, EFBIG, ENOSPC, EROFS, ERANGE,
                           ENAMETOOLONG, ENOTEMPTY, ELOOP, ENOTSUP, EOVERFLOW, ETIMEDOUT}) {
        SCOPED_TRACE(linuxValue);
        EXPECT_EQ(linuxErrnoFromKx(kxErrnoFromLinux(linuxValue)), linuxValue);
    }
    // Both catch-all numbers come back as EIO, so 5, 131 and 888 share one Linux value.
    EXPECT_EQ(linuxErrnoFromKx(KX_EOTHER), EIO);
    EXPECT_EQ(linuxErrnoFromKx(KX_EINTERNAL), EIO);
}

TEST(Numbers, LinuxErrnoToWindowsError) {
    struct Case {
        int linuxValue;
        uint32_t win;
    } cases[] = {
        {0, 0},          {ENOENT, 2},      {ECONNREFUSED, 2}, {ENOTDIR, 3},    {EACCES, 5},
        {EPERM, 5},      {EBADF, 6},       {ENOMEM, 8},       {EINVAL, 87},    {ESRCH, 87},
        {EPIPE, 109},    {ECONNRESET, 109}, {ENOSPC, 112},    {ENAMETOOLONG, 206},
        {EEXIST, 183},   {EADDRINUSE, 183}, {EAGAIN, 231},    {EMSGSIZE, 234}, {ETIMEDOUT, 1460},
        {EIO, 31},       {ENOTEMPTY, 31},  {ELOOP, 31},       {-5, 31},
    };
    // Several errnos share one code, such as EACCES and EPERM with 5, so there is no way back to
    // test. Zero stays 0 here, while the runtime table turns it into 131.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linuxValue);
        EXPECT_EQ(winErrorFromLinux(c.linuxValue), c.win);
    }
}

TEST(Numbers, LastErrorBelongsToTheThread) {
    kxSetLastError(ERROR_PIPE_BUSY);
    // Both variables start with values the checks below reject, so a thread that stored nothing
    // would fail the test.
    uint32_t seenThere = 1;
    uint32_t setThere = 0;
    std::thread t([&] {
        seenThere = kxGetLastError();
        setThere = kxSetLastErrorFromLinux(EPIPE);
    });
    t.join();
    EXPECT_EQ(seenThere, ERROR_SUCCESS);
    EXPECT_EQ(setThere, ERROR_BROKEN_PIPE);
    // The thread has stored ERROR_BROKEN_PIPE by now; a slot shared by the process would show that
    // here.
    EXPECT_EQ(kxGetLastError(), ERROR_PIPE_BUSY);
    EXPECT_EQ(kxSetLastErrorFromLinux(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(kxGetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Clock, RealTimeInMicroseconds) {
    // Bounded by the precise real-time clock, not by time(): that one reads the kernel's coarse
    // clock, which can still show the previous second when the precise one has passed it.
    auto realMicros = [] {
        // The cast drops fractions of a microsecond, so quick readings can be equal; the bounds
        // therefore include equality.
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    uint64_t before = realMicros();
    uint64_t micros = nowMicros();
    uint64_t after = realMicros();
    EXPECT_GE(micros, before);
    EXPECT_LE(micros, after);
    EXPECT_LE(micros, nowMicros());
}

TEST(Clock, ThreadIdIsTheKernelThreadId) {
    EXPECT_EQ(currentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
    uint32_t other = 0;
    uint32_t otherKernel = 1;
    std::thread t([&] {
        other = currentThreadId();
        otherKernel = static_cast<uint32_t>(syscall(SYS_gettid));
        yieldThread();
    });
    t.join();
    EXPECT_EQ(other, otherKernel);
    // The main thread is still alive, so its id cannot have been reused. An id cached once per
    // process would fail here.
    EXPECT_NE(other, currentThreadId());
}

}  // namespace
