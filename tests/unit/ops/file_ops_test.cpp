// The file operations called as the host calls them, over the real engine and kx-agent.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/log.h"
#include "ops/kxfs.h"
#include "platform/files.h"
#include "platform/kx_errno.h"
#include "platform/support/kx_test_tmp.h"
#include "support/ops_fixture.h"

// No engine is needed to refuse a record without handle: nothing but the ERR line happens.
TEST(FileOpsFrame, AMissingRecordOrHandleIsRefusedWhateverTheLevel) {
    // Shared by reference by the cases that pass a record. Its fh is null, and the check at the
    // end of the loop requires that no refused call has filled it.
    FuseFileInfo empty = record();
    char buffer[4];
    // Pairs the text expected in the log with the call that causes it. std::function hides the
    // different signatures, so one loop can run them all. Some cases pass no record and others a
    // record without handle; both must give the same answer.
    struct Case {
        const char* line;
        std::function<int32_t()> call;
    } cases[] = {
        {"Bad Conext kxfs_read(/Team/a.txt)",
         [&] { return kxfs_read("/Team/a.txt", buffer, 4, 0, &empty); }},
        {"Bad Conext kxfs_read(NULL)", [&] { return kxfs_read(nullptr, buffer, 4, 0, nullptr); }},
        {"Bad Conext kxfs_write(/w)", [&] { return kxfs_write("/w", "x", 1, 0, &empty); }},
        {"Bad Conext kxfs_flush(/f)", [&] { return kxfs_flush("/f", &empty); }},
        {"Bad Conext kxfs_ftruncate(/t)", [&] { return kxfs_ftruncate("/t", 0, nullptr); }},
        {"Bad Conext kxfs_release(/r)", [&] { return kxfs_release("/r", &empty); }},
        {"Bad Conext kxfs_open(/o)", [&] { return kxfs_open("/o", nullptr); }},
        {"Bad Conext kxfs_create(/c)", [&] { return kxfs_create("/c", 0x81B6, nullptr); }},
        {"Bad Conext kxfs_opendir(/d)", [&] { return kxfs_opendir("/d", nullptr); }},
        {"Bad Conext kxfs_readdir(/d)",
         [&] { return kxfs_readdir("/d", nullptr, nullptr, 0, &empty); }},
        {"Bad Conext kxfs_releasedir(/d)", [&] { return kxfs_releasedir("/d", &empty); }},
    };
    // Level 0 and level 3 must lead to the same lines; a trace written before the record is
    // checked would show up in the count below.
    for (int level : {0, 3}) {
        // A new folder for each level, so the lines of the first round are not counted in the
        // second.
        KxTestTmp tmp;
        std::string path = tmp / "fuse.log";
        logInit(path.c_str(), level);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(c.call(), -KX_EINVAL);
        }
        logInit(nullptr, 0);
        std::string text = KxTestTmp::read(path);
        size_t lines = 0;
        for (const Case& c : cases) {
            // The start of the prefix and the message are searched separately, because the rest of
            // the prefix between them is not fixed by the test.
            EXPECT_NE(text.find(std::string(" ERR):[0:")), std::string::npos);
            EXPECT_NE(text.find(std::string("]") + c.line + "\n"), std::string::npos) << c.line;
        }
        // The 11 cases must give 12 lines, the banner included. The count catches extra lines,
        // which the searches above would miss.
        for (char ch : text) {
            lines += ch == '\n' ? 1 : 0;
        }
        // The banner and one line per refusal: no trace, whatever the level.
        EXPECT_EQ(lines, 1 + sizeof(cases) / sizeof(cases[0])) << text;
        EXPECT_EQ(empty.fh, nullptr);
    }
}

// Gives the tests that need the engine their own suite; the refusals above use a plain TEST
// because they need none.
class FileOpsTest : public OpsTest {};

TEST_F(FileOpsTest, AccessComesFromTheTreesMode) {
    // The modes are set on the local copies before the engine starts, so they are in place when
    // the getattr below loads the folder into the tree.
    putLocalCopy("Team", "/ro.txt", "r");
    chmod(localPath("Team", "/ro.txt").c_str(), 0444);
    putLocalCopy("Team", "/rw.txt", "w");
    chmod(localPath("Team", "/rw.txt").c_str(), 0644);
    start();
    KXStat st{};
    ASSERT_EQ(kxfs_getattr("/Team/ro.txt", &st), 0);  // loads the folder

    // The mask has the bits of POSIX access: 4 read, 2 write, 1 execute, and 0 asks only whether
    // the path exists. Mode 0444 grants 4 but not 2, so 6 (4 | 2) fails on ro.txt, while 0644 lets
    // it pass on rw.txt. A missing path gives ENOENT even for mask 0.
    struct Case {
        const char* path;
        int32_t mask;
        int32_t result;
    } cases[] = {
        {"/Team/ro.txt", 0, 0},           {"/Team/ro.txt", 4, 0},
        {"/Team/ro.txt", 2, -KX_EACCES},  {"/Team/ro.txt", 6, -KX_EACCES},
        {"/Team/ro.txt", 1, -KX_EACCES},  {"/Team/rw.txt", 6, 0},
        {"/Team/missing", 0, -KX_ENOENT}, {"/Team", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mask));
        EXPECT_EQ(kxfs_access(c.path, c.mask), c.result);
    }
}

TEST_F(FileOpsTest, GetattrTakesLocalCopiesFromDiskAndTheRestFromTheTree) {
    putServer("Team", "/local.txt", "12345");
    // The local copy differs from the server's, in a local folder the agent never looks at, so
    // that it stays as it is and the tree keeps the server's size.
    putLocal("Team", "/local.txt", "1234567", privateHolding());
    putServer("Team", "/remote.txt", "abc");
    start();
    enterSpace("Team", privateHolding());
    ASSERT_TRUE(kxSetFileAttributes(localPath("Team", "/local.txt", privateHolding()).c_str(),
                                    KX_FILE_ATTRIBUTE_HIDDEN));

    KXStat local{};
    ASSERT_EQ(kxfs_getattr("/Team/local.txt", &local), 0);
    EXPECT_EQ(local.size, 7);
    EXPECT_EQ(local.mode & KX_S_HIDDEN, KX_S_HIDDEN);
    EXPECT_EQ(local.mode & KX_S_IFREG, KX_S_IFREG);
    // The agent never took the copy up, so the server's size is what the listing holds.
    EXPECT_EQ(KxTestTmp::read(agent.serverDir() + "/Team/local.txt"), "12345");

    KXStat remote{};
    ASSERT_EQ(kxfs_getattr("/Team/remote.txt", &remote), 0);
    EXPECT_EQ(remote.size, 3);
    EXPECT_EQ(remote.nlink, 1);
    EXPECT_FALSE(fileExists(localPath("Team", "/remote.txt", privateHolding())));

    KXStat folder{};
    ASSERT_EQ(kxfs_getattr("/Team", &folder), 0);
    EXPECT_EQ(folder.mode & KX_S_IFDIR, KX_S_IFDIR);

    KXStat missing{};
    EXPECT_EQ(kxfs_getattr("/Team/missing.txt", &missing), -KX_ENOENT);
}

TEST_F(FileOpsTest, ChmodOfAServerOnlyFileSendsNothingAndUtimensChangesNoTime) {
    putServer("Team", "/remote.txt", "abc");
    putLocalCopy("Team", "/local.txt", "abc");
    start();
    KXStat before{};
    // Both files are looked up before the requests are counted, so that a request caused by the
    // lookup is not blamed on kxfs_chmod.
    ASSERT_EQ(kxfs_getattr("/Team/local.txt", &before), 0);
    ASSERT_EQ(kxfs_getattr("/Team/remote.txt", &before), 0);
    size_t requests = agent.requests().size();

    // The call reports success although the agent is not asked and no local file appears.
    EXPECT_EQ(kxfs_chmod("/Team/remote.txt", KX_S_IFREG | KX_S_IREAD), 0);
    EXPECT_EQ(agent.requests().size(), requests);
    EXPECT_FALSE(fileExists(localPath("Team", "/remote.txt")));

    // A local copy takes the read-only attribute.
    ASSERT_EQ(kxfs_chmod("/Team/local.txt", KX_S_IFREG | KX_S_IREAD), 0);
    uint32_t attributes = 0;
    ASSERT_TRUE(kxGetFileAttributes(localPath("Team", "/local.txt").c_str(), &attributes));
    EXPECT_EQ(attributes & KX_FILE_ATTRIBUTE_READONLY, KX_FILE_ATTRIBUTE_READONLY);
    // The missing path is still an error, so the success for the server-only file does not mean
    // that kxfs_chmod accepts every path.
    EXPECT_EQ(kxfs_chmod("/Team/missing.txt", KX_S_IREAD), -KX_ENOENT);

    KXStat local{};
    ASSERT_EQ(kxfs_getattr("/Team/local.txt", &local), 0);
    // A time far in the past, which a file made during the test cannot have by chance. If it
    // turned up as mtime, it would have come from this call.
    FuseTimespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* path : {"/Team/local.txt", "/Team/remote.txt"}) {
        SCOPED_TRACE(path);
        // Each path is measured just before and just after the call: kxfs_utimens answers 0, but
        // neither the local copy nor the server-only file gets another mtime.
        KXStat was{};
        ASSERT_EQ(kxfs_getattr(path, &was), 0);
        EXPECT_EQ(kxfs_utimens(path, times), 0);
        KXStat now{};
        ASSERT_EQ(kxfs_getattr(path, &now), 0);
        EXPECT_EQ(now.mtime, was.mtime);
        EXPECT_NE(now.mtime, 1000000000);
    }
    EXPECT_EQ(kxfs_utimens("/Team/missing.txt", times), -KX_ENOENT);
}

