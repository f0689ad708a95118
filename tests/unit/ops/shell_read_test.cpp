// Reads of server-only files by the shell processes that may not download, over the real engine,
// kx-agent and the click pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KXFuse/KXFileHandle.h"
#include "ops/kxfs.h"
#include "platform/kx_errno.h"
#include "platform/support/kx_test_tmp.h"
#include "support/caller_double.h"
#include "support/ops_fixture.h"
#include "support/running_program.h"

class ShellReadTest : public OpsTest {
protected:
    // The caller of this thread from now on is a running copy of cat named explorer.exe.
    void callAsShell() {
        const std::string shell = bin / "explorer.exe";
        std::filesystem::copy_file("/bin/cat", shell);
        std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
        shellCat = std::make_unique<RunningProgram>(shell);
        ASSERT_TRUE(shellCat->running());
        callerdouble::setCallerProcess(shellCat->pid());
    }

    KxTestTmp bin;
    std::unique_ptr<RunningProgram> shellCat;
};

TEST_F(ShellReadTest, AShellProcessIsRefusedEveryReadAndRequestsNothing) {
    putServer("Team", "/docs/report.txt", "quarterly");
    start();
    fs->setDownloadTimeout(20);
    callAsShell();

    FuseFileInfo fi = record(0x8000);
    ASSERT_EQ(kxfs_open("/Team/docs/report.txt", &fi), 0);
    ASSERT_NE(fi.fh, nullptr);
    EXPECT_FALSE(handleIn(fi)->mayDownload());
    trace(true);
    for (int i = 0; i < 3; ++i) {
        int32_t result = 0;
        readAll("/Team/docs/report.txt", fi, &result);
        EXPECT_EQ(result, -KX_EACCES);
    }
    trace(false);
    EXPECT_EQ(downloadRequests(), 0u);
    EXPECT_FALSE(fileExists(localPath("Team", "/docs/report.txt")));
    std::vector<std::string> lines = messages("TRACE");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Blocking read for file \"/Team/docs/report.txt\" for "),
              3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "kxfs_read() Error: 13"), 3);

    // The same file opened by any other process is downloaded on its first read.
    callerdouble::setCallerPath(u"C:\\Windows\\system32\\notepad.exe");
    FuseFileInfo other = record(0x8000);
    ASSERT_EQ(kxfs_open("/Team/docs/report.txt", &other), 0);
    EXPECT_TRUE(handleIn(other)->mayDownload());
    EXPECT_FALSE(fileExists(localPath("Team", "/docs/report.txt")));
    EXPECT_EQ(readAll("/Team/docs/report.txt", other), "quarterly");
    EXPECT_EQ(downloadRequests(), 1u);
    EXPECT_EQ(kxfs_release("/Team/docs/report.txt", &other), 0);
    EXPECT_EQ(kxfs_release("/Team/docs/report.txt", &fi), 0);
}

// A click on the file (through the real click pipe) lets the shell read it; so does the file
// having become a cached local copy of the agent's.
TEST_F(ShellReadTest, AClickOrACachedCopyLetsTheShellRead) {
    putServer("Team", "/docs/report.txt", "quarterly");
    putServer("Team", "/docs/other.txt", "other text");
    start();
    fs->setDownloadTimeout(20);
    callAsShell();

    FuseFileInfo fi = record(0x8000);
    ASSERT_EQ(kxfs_open("/Team/docs/report.txt", &fi), 0);
    int32_t refused = 0;
    readAll("/Team/docs/report.txt", fi, &refused);
    EXPECT_EQ(refused, -KX_EACCES);
    ASSERT_TRUE(click("Team", "/docs/report.txt"));
    ASSERT_TRUE(waitUntil([&] { return view("/Team/docs/report.txt").isClicked; }));
    EXPECT_EQ(readAll("/Team/docs/report.txt", fi), "quarterly");
    EXPECT_EQ(kxfs_release("/Team/docs/report.txt", &fi), 0);

    FuseFileInfo shellOther = record(0x8000);
    ASSERT_EQ(kxfs_open("/Team/docs/other.txt", &shellOther), 0);
    readAll("/Team/docs/other.txt", shellOther, &refused);
    EXPECT_EQ(refused, -KX_EACCES);
    callerdouble::setCallerPath(u"C:\\Windows\\system32\\notepad.exe");
    FuseFileInfo other = record(0x8000);
    ASSERT_EQ(kxfs_open("/Team/docs/other.txt", &other), 0);
    EXPECT_EQ(readAll("/Team/docs/other.txt", other), "other text");
    EXPECT_EQ(kxfs_release("/Team/docs/other.txt", &other), 0);
    ASSERT_TRUE(waitUntil([&] { return view("/Team/docs/other.txt").isCached; }));
    EXPECT_EQ(readAll("/Team/docs/other.txt", shellOther), "other text");
    EXPECT_EQ(kxfs_release("/Team/docs/other.txt", &shellOther), 0);
}
