// The namespace operations called as the host calls them, over the real engine and kx-agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ops/kxfs.h"
#include "platform/kx_errno.h"
#include "support/ops_fixture.h"

class NamespaceOpsTest : public OpsTest {};

TEST_F(NamespaceOpsTest, NamespaceOperationsAnswerTheEnginesErrno) {
    putServer("Team", "/full/x.txt", "x");
    putServerFolder("Team", "/gone");
    start();
    KXStat st{};
    ASSERT_EQ(kxfs_getattr("/Team/full/x.txt", &st), 0);  // loads the folders on the way
    ASSERT_EQ(kxfs_getattr("/Team/gone", &st), 0);

    EXPECT_EQ(kxfs_mkdir("/Top", KX_S_IFDIR | 0x1FF), -KX_EACCES);
    EXPECT_EQ(kxfs_mkdir("/Team/made", KX_S_IFDIR | 0x1FF), 0);
    EXPECT_TRUE(fileExists(localPath("Team", "/made")));
    EXPECT_EQ(kxfs_mkdir("/Team/made", KX_S_IFDIR | 0x1FF), -KX_EEXIST);
    EXPECT_EQ(kxfs_unlink("/Team/made/missing.txt"), 0);
    EXPECT_EQ(kxfs_rmdir("/Team/full"), -KX_ENOTEMPTY);
    EXPECT_EQ(kxfs_rename("/Team/made", "/Team/renamed"), 0);
    EXPECT_TRUE(fileExists(localPath("Team", "/renamed")));
    EXPECT_EQ(kxfs_rmdir("/Team/renamed"), 0);
    EXPECT_FALSE(view("/Team/renamed").exists);
}


// A program that marks a folder read-only can still save into it, as on Windows; the folder
// reports the attribute all the same.
TEST_F(NamespaceOpsTest, AReadOnlyFolderStillTakesANewFile) {
    start();
    ASSERT_EQ(kxfs_mkdir("/Team/keep", KX_S_IFDIR | 0x1FF), 0);
    ASSERT_EQ(kxfs_chmod("/Team/keep", KX_S_IFDIR | KX_S_IREAD | KX_S_IEXEC), 0);
    KXStat folder{};
    ASSERT_EQ(kxfs_getattr("/Team/keep", &folder), 0);
    EXPECT_EQ(folder.mode & KX_S_IWRITE, 0);
    EXPECT_EQ(folder.mode & KX_S_IFDIR, KX_S_IFDIR);
    // Root may create in a folder without write bits, so the bits on disk are looked at too.
    struct stat onDisk {};
    ASSERT_EQ(stat(localPath("Team", "/keep").c_str(), &onDisk), 0);
    EXPECT_EQ(onDisk.st_mode & S_IWUSR, static_cast<mode_t>(S_IWUSR));

    FuseFileInfo fi = record(2 | 0x100 | 0x8000);
    ASSERT_EQ(kxfs_create("/Team/keep/saved.txt", KX_S_IFREG | KX_S_IREAD | KX_S_IWRITE, &fi), 0);
    EXPECT_EQ(kxfs_release("/Team/keep/saved.txt", &fi), 0);
    EXPECT_TRUE(fileExists(localPath("Team", "/keep/saved.txt")));
    EXPECT_EQ(kxfs_mkdir("/Team/keep/sub", KX_S_IFDIR | 0x1FF), 0);

    ASSERT_EQ(kxfs_chmod("/Team/keep", KX_S_IFDIR | KX_S_IREAD | KX_S_IWRITE), 0);
    ASSERT_EQ(kxfs_getattr("/Team/keep", &folder), 0);
    EXPECT_EQ(folder.mode & KX_S_IWRITE, KX_S_IWRITE);
}
