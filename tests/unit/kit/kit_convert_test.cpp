// The kit's value conversions: Windows codes to errno, FILETIME to Unix time, attributes and
// modes, access masks from open flags.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "kit/kit_convert.h"
#include "kit/kit_errors.h"

using namespace kit;

// The last rows pin the fallback: 0, a negative code and the largest 32-bit value all give EIO.
// Since even 0 becomes an error, a caller has to know that a call failed before it converts the
// code.
TEST(KitConvert, WindowsCodesMapToErrno) {
    const struct {
        int64_t code;
        int expected;
    } cases[] = {
        {2, ENOENT},         {3, ENOENT},         {5, EACCES},      {80, EEXIST},
        {183, EEXIST},       {145, ENOTEMPTY},    {87, EINVAL},     {123, EINVAL},
        {160, EINVAL},       {112, ENOSPC},       {21, EAGAIN},     {19, EROFS},
        {148, EBUSY},        {122, ENAMETOOLONG}, {154, ENAMETOOLONG}, {206, ENAMETOOLONG},
        {8, ENOMEM},         {14, ENOMEM},        {1359, EIO},      {38, EIO},
        {0, EIO},            {-1, EIO},           {86, EIO},        {0x7FFFFFFF, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(linuxErrnoFromWinError(c.code), c.expected);
    }
}

// A FILETIME counts steps of 100 ns, so 1234567 steps past the second become 123456700 ns. One
// step before the epoch is second -1 plus 999999900 ns, as tv_nsec may not be negative. The way
// back is exact because no step is split.
TEST(KitConvert, FileTimesRoundTripThroughUnixTime) {
    const struct {
        uint64_t fileTime;
        time_t sec;
        long nsec;
    } cases[] = {
        {kFileTimeEpoch, 0, 0},
        {kFileTimeEpoch + 10000000ULL * 1700000000 + 1234567, 1700000000, 123456700},
        {kFileTimeEpoch - 1, -1, 999999900},  // just before 1970 stays ordered
        {0, -11644473600, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileTime);
        timespec ts = fileTimeToUnixTime(c.fileTime);
        EXPECT_EQ(ts.tv_sec, c.sec);
        EXPECT_EQ(ts.tv_nsec, c.nsec);
        EXPECT_EQ(unixTimeToFileTime(ts), c.fileTime);
    }
}

TEST(KitConvert, AttributesAndModes) {
    // Bit 0x10 makes a folder and bit 0x01 takes the write bits away, so 0x11 gives 0555 where
    // 0x10 gives 0755. 0x06 and 0x20 leave the mode alone.
    const struct {
        uint32_t attributes;
        mode_t mode;
    } toMode[] = {
        {0x80, S_IFREG | 0644}, {0x10, S_IFDIR | 0755}, {0x11, S_IFDIR | 0555},
        {0x01, S_IFREG | 0444}, {0x06, S_IFREG | 0644}, {0x20, S_IFREG | 0644},
    };
    for (const auto& c : toMode) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(modeFromAttributes(c.attributes), c.mode);
    }
    // The way back needs the current attributes, as a mode cannot express them all: 0x12 with mode
    // 0555 becomes 0x13. 0x80 is not kept beside 0x01, so 0x80 with 0444 becomes 0x01, not 0x81.
    const struct {
        mode_t mode;
        uint32_t current;
        uint32_t expected;
    } toAttributes[] = {
        {S_IFREG | 0644, 0x80, 0x80}, {S_IFREG | 0444, 0x80, 0x01},
        {S_IFREG | 0644, 0x06, 0x06}, {S_IFREG | 0444, 0x03, 0x03},
        {S_IFDIR | 0755, 0x10, 0x10}, {S_IFDIR | 0555, 0x12, 0x13},
    };
    for (const auto& c : toAttributes) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(attributesFromMode(c.mode, c.current), c.expected);
    }
    // The read-write mask is the union of the other two (0x089 | 0x116 = 0x19F), so O_CREAT adds
    // no bit.
    EXPECT_EQ(accessFromOpenFlags(O_RDONLY), 0x120089u);
    EXPECT_EQ(accessFromOpenFlags(O_WRONLY | O_APPEND), 0x120116u);
    EXPECT_EQ(accessFromOpenFlags(O_RDWR | O_CREAT), 0x12019Fu);
}
