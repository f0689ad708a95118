// The passthrough host (the benchmark's) over real files: what a program sets and syncs through
// the drive reaches the local files. The local files lie on a drive of the memory host, whose
// events show what reached them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/kit_fixture.h"
#include "support/passthrough_host.h"

using namespace kittest;

// The passthrough host mounted at the letter over the source folder, torn down as the host
// does at the end.
class PassthroughDrive {
public:
    PassthroughDrive(const KitMount& fixture, const std::string& source, char letter)
        : point_{static_cast<char16_t>(letter), u':'},
          root(fixture.drivesDir + "/" + letter) {
        installPassthrough(fs_, source);
        error = codeOf([&] {
            fs_.CreateVirtualStorage();
            fs_.MountStorage(0);
            fs_.AttachMountPoint(point_.c_str(), 0x10010000, nullptr);
        });
    }
    ~PassthroughDrive() {
        codeOf([&] {
            fs_.DetachMountPoint(point_.c_str(), 0x10000, nullptr);
            fs_.UnmountStorage(0);
            fs_.DestroyVirtualStorage(1);
        });
    }

private:
    CallbackFileSystem fs_;
    std::u16string point_;

public:
    const std::string root;
    int32_t error = 0;
};

// fsync reaches the local file: here a file of the memory host's drive.
TEST(KitPassthrough, FsyncReachesTheLocalFile) {
    REQUIRE_FUSE();
    KitMount local;
    ASSERT_TRUE(local.start('L')) << local.error;
    PassthroughDrive drive(local, local.root, 'P');
    ASSERT_EQ(drive.error, 0);
    int fd = open((drive.root + "/f.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "data", 4), 4);
    local.host.clearEvents();
    EXPECT_EQ(fsync(fd), 0) << strerror(errno);
    EXPECT_GE(local.host.count("OnFlushBuffers", u"\\f.txt"), 1);
    close(fd);
    EXPECT_EQ(local.host.content(u"\\f.txt"), "data");
}

// Times before 1970 set through the drive are the local file's times.
TEST(KitPassthrough, TimesBefore1970ReachTheLocalFile) {
    REQUIRE_FUSE();
    KitMount fixture;
    // Inside the fixture's folder, which goes with it.
    std::string source = fixture.base + "/source";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    PassthroughDrive drive(fixture, source, 'P');
    ASSERT_EQ(drive.error, 0);
    int fd = open((drive.root + "/f.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    // 1960-01-01, and a time just before 1970 with a fraction of a second.
    for (const timespec& when : {timespec{-315619200, 0}, timespec{-1, 500000000}}) {
        SCOPED_TRACE(when.tv_sec);
        struct timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, (drive.root + "/f.txt").c_str(), times, 0), 0)
            << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat((source + "/f.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
        EXPECT_EQ(st.st_atim.tv_sec, when.tv_sec);
        ASSERT_EQ(stat((drive.root + "/f.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec) << "as the drive shows it";
    }
}
