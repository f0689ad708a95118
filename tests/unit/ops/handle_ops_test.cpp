// The operations on open files called as the host calls them, over the real engine and kx-agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KXFuse/KXFileHandle.h"
#include "common/log.h"
#include "ops/kxfs.h"
#include "ops/ops_util.h"
#include "platform/files.h"
#include "platform/kx_errno.h"
#include "platform/support/kx_test_tmp.h"
#include "support/caller_double.h"
#include "support/ops_fixture.h"

namespace {

// Descriptors of this process open on the file at path.
int descriptorsOn(const std::string& path) {
    const std::string target = std::filesystem::weakly_canonical(path);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        count += std::filesystem::read_symlink(entry.path(), ec) == target ? 1 : 0;
    }
    return count;
}

}  // namespace

// An empty fixture class, so that the tests on open files run and are reported as a suite of their
// own.
class HandleOpsTest : public OpsTest {};

TEST_F(HandleOpsTest, AWriteOpenDownloadsWhateverTheProcessOrFailsAfterTheTimeout) {
    putServer("Team", "/w.txt", "server copy");
    putServer("Team", "/slow.txt", "slow copy");
    start();
    fs->setDownloadTimeout(20);
    // Sets which program seems to make the call. The open for writing has to download for this
    // caller as well, which the request count below confirms.
    callerdouble::setCallerPath(u"C:\\Windows\\explorer.exe");

    FuseFileInfo fi = record(2 | 0x8000);
    ASSERT_EQ(kxfs_open("/Team/w.txt", &fi), 0);
    // The local copy is complete when the open returns.
    EXPECT_EQ(KxTestTmp::read(localPath("Team", "/w.txt")), "server copy");
    EXPECT_EQ(downloadRequests(), 1u);
    // Replaces a single byte at offset 0. The file then reads "Server copy", so the remaining
    // bytes came from the download and the write did not empty the file.
    EXPECT_EQ(kxfs_write("/Team/w.txt", "S", 1, 0, &fi), 1);
    EXPECT_EQ(kxfs_release("/Team/w.txt", &fi), 0);
    EXPECT_EQ(KxTestTmp::read(localPath("Team", "/w.txt")), "Server copy");

    fs->setDownloadTimeout(1);
    // The wait reads its clock once every 1000 polls of 1 ms, and on a busy machine those take
    // several seconds: the copy comes far later than that, and is cancelled once the open failed.
    Json::Value delay(Json::objectValue);
    delay["cmd"] = "delay";
    delay["action"] = "download";
    delay["ms"] = 120000;
    // The delay has to be accepted before the open. Otherwise the copy could arrive in time and
    // the open would succeed.
    ASSERT_TRUE(agent.control(delay).get("ok", false).asBool());
    FuseFileInfo slow = record(1);
    EXPECT_EQ(kxfs_open("/Team/slow.txt", &slow), -KX_ETIMEDOUT);
    // A failed open leaves no handle in the record, so there is nothing to release.
    EXPECT_EQ(slow.fh, nullptr);
    Json::Value release(Json::objectValue);
    release["cmd"] = "release";
    EXPECT_TRUE(agent.control(release).get("ok", false).asBool());
}

TEST_F(HandleOpsTest, CreateMakesALocalFileAndExclusiveLeavesNoHandle) {
    start();
    FuseFileInfo fi = record(2 | 0x100 | 0x400 | 0x8000);
    ASSERT_EQ(kxfs_create("/Team/new.txt", KX_S_IFREG | KX_S_IREAD | KX_S_IWRITE, &fi), 0);
    ASSERT_NE(fi.fh, nullptr);
    KXFileHandle* handle = handleIn(fi);
    EXPECT_EQ(handle->openFlags(), 2 | 0x8000);
    // The new copy is opened by its first use.
    EXPECT_EQ(handle->descriptor(), -1);
    EXPECT_TRUE(handle->isLocalAtOpen());
    EXPECT_FALSE(handle->mayDownload());
    EXPECT_EQ(handle->path(), "/Team/new.txt");
    EXPECT_EQ(callerdouble::calls(), 0);
    EXPECT_EQ(kxfs_write("/Team/new.txt", "hello", 5, 0, &fi), 5);
    EXPECT_GE(handle->descriptor(), 0);
    EXPECT_EQ(kxfs_release("/Team/new.txt", &fi), 0);
    EXPECT_EQ(fi.fh, nullptr);
    EXPECT_EQ(KxTestTmp::read(localPath("Team", "/new.txt")), "hello");

    FuseFileInfo again = record(2 | 0x100 | 0x400);
    EXPECT_EQ(kxfs_create("/Team/new.txt", KX_S_IFREG | KX_S_IREAD, &again), -KX_EEXIST);
    EXPECT_EQ(again.fh, nullptr);

    // Without exclusive an existing file is opened, not emptied.
    FuseFileInfo reopen = record(2 | 0x100);
    ASSERT_EQ(kxfs_create("/Team/new.txt", KX_S_IFREG | KX_S_IREAD, &reopen), 0);
    EXPECT_EQ(kxfs_release("/Team/new.txt", &reopen), 0);
    EXPECT_EQ(KxTestTmp::read(localPath("Team", "/new.txt")), "hello");

    struct Case {
        const char* path;
        int32_t result;
    } refused[] = {
        {"/Team", -KX_EISDIR}, {"/top.txt", -KX_EACCES}, {"/Team/no/dir.txt", -KX_ENOENT}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path);
        FuseFileInfo r = record(2 | 0x100);
        EXPECT_EQ(kxfs_create(c.path, KX_S_IFREG | KX_S_IREAD, &r), c.result);
        EXPECT_EQ(r.fh, nullptr);
    }
}

// A listing reads the tree: a truncation, and a write that makes the file longer, take their
// size there at once; the release takes the local copy's stat.
TEST_F(HandleOpsTest, TruncationsAndWritesChangeTheTreesSizeAtOnce) {
    putLocalCopy("Team", "/f.txt", "abc");
    start();
    KXStat st{};
    ASSERT_EQ(kxfs_getattr("/Team/f.txt", &st), 0);
    ASSERT_EQ(view("/Team/f.txt").size, 3u);

    FuseFileInfo truncating = record(2);
    ASSERT_EQ(kxfs_open("/Team/f.txt", &truncating), 0);
    EXPECT_EQ(kxfs_ftruncate("/Team/f.txt", 10, &truncating), 0);
    EXPECT_EQ(view("/Team/f.txt").size, 10u);
    EXPECT_EQ(kxfs_release("/Team/f.txt", &truncating), 0);
    EXPECT_EQ(std::filesystem::file_size(localPath("Team", "/f.txt")), 10u);
    EXPECT_EQ(view("/Team/f.txt").size, 10u);

    FuseFileInfo writing = record(2);
    ASSERT_EQ(kxfs_open("/Team/f.txt", &writing), 0);
    EXPECT_EQ(kxfs_write("/Team/f.txt", "xy", 2, 10, &writing), 2);
    EXPECT_TRUE(handleIn(writing)->isModified());
    EXPECT_EQ(view("/Team/f.txt").size, 12u);
    EXPECT_EQ(kxfs_write("/Team/f.txt", "z", 1, 0, &writing), 1);
    EXPECT_EQ(view("/Team/f.txt").size, 12u) << "a write inside the file keeps its size";
    EXPECT_EQ(kxfs_release("/Team/f.txt", &writing), 0);
    EXPECT_EQ(view("/Team/f.txt").size, 12u);
}

TEST_F(HandleOpsTest, FlushWithAndWithoutDescriptor) {
    putServer("Team", "/remote.txt", "abc");
    putLocalCopy("Team", "/local.txt", "abc");
    start();
    FuseFileInfo remote = record(0);
    ASSERT_EQ(kxfs_open("/Team/remote.txt", &remote), 0);
    // A server-only file opened for reading has no descriptor yet. A flush has nothing to write
    // then and must still report success.
    EXPECT_LT(handleIn(remote)->descriptor(), 0);
    EXPECT_EQ(kxfs_flush("/Team/remote.txt", &remote), 0);
    EXPECT_EQ(kxfs_release("/Team/remote.txt", &remote), 0);

    FuseFileInfo local = record(2);
    ASSERT_EQ(kxfs_open("/Team/local.txt", &local), 0);
    const int fd = handleIn(local)->descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kxfs_write("/Team/local.txt", "z", 1, 0, &local), 1);
    EXPECT_EQ(kxfs_flush("/Team/local.txt", &local), 0);
    // The sync leaves the handle's own descriptor open and usable.
    EXPECT_EQ(kxfs_write("/Team/local.txt", "y", 1, 1, &local), 1);
    EXPECT_EQ(kxfs_release("/Team/local.txt", &local), 0);
    // "abc" became "zbc" with the write before the flush and "zyc" with the one after it, so both
    // reached the same file.
    EXPECT_EQ(KxTestTmp::read(localPath("Team", "/local.txt")), "zyc");
}

TEST_F(HandleOpsTest, AServerOnlyFileWrittenThroughAReadOnlyOpenIsRefused) {
    putServer("Team", "/remote.txt", "abc");
    start();
    FuseFileInfo fi = record(0);
    ASSERT_EQ(kxfs_open("/Team/remote.txt", &fi), 0);
    // A read-only open must not be turned into a download by a write or a truncation. Both are
    // refused, and the count of 0 requests below shows that no copy was fetched.
    EXPECT_EQ(kxfs_write("/Team/remote.txt", "x", 1, 0, &fi), -KX_EACCES);
    EXPECT_EQ(kxfs_ftruncate("/Team/remote.txt", 0, &fi), -KX_EACCES);
    EXPECT_EQ(kxfs_release("/Team/remote.txt", &fi), 0);
    EXPECT_EQ(downloadRequests(), 0u);

    FuseFileInfo missing = record(0);
    EXPECT_EQ(kxfs_open("/Team/missing.txt", &missing), -KX_ENOENT);
    EXPECT_EQ(missing.fh, nullptr);
}

TEST_F(HandleOpsTest, TraceLinesOnlyWhileTracing) {
    putLocalCopy("Team", "/local.txt", "abc");
    start();
    // Goes through successful and failing calls alike. The results are ignored because only the
    // log matters, and the handle is used only if the open succeeded. The last creation is
    // exclusive on an existing file, so it fails with EEXIST on both runs.
    auto run = [&] {
        KXStat st{};
        kxfs_getattr("/Team/local.txt", &st);
        kxfs_getattr("/Team/missing.txt", &st);
        kxfs_access("/Team/local.txt", 0);
        kxfs_chmod("/Team/missing.txt", KX_S_IREAD);
        FuseFileInfo fi = record(2 | 8 | 0x8000);
        if (kxfs_open("/Team/local.txt", &fi) == 0) {
            char buffer[8];
            kxfs_read("/Team/local.txt", buffer, sizeof(buffer), 0, &fi);
            kxfs_write("/Team/local.txt", "a", 1, 0, &fi);
            kxfs_flush("/Team/local.txt", &fi);
            kxfs_release("/Team/local.txt", &fi);
        }
        FuseFileInfo created = record(2 | 0x100 | 0x400);
        kxfs_create("/Team/local.txt", KX_S_IFREG, &created);
    };
    trace(false);
    run();
    // Besides proving that nothing is traced while tracing is off, this ensures that the lines
    // collected later come from the second run.
    EXPECT_TRUE(messages("TRACE").empty());

    trace(true);
    run();
    trace(false);
    std::vector<std::string> lines = messages("TRACE");
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("kxfs_getattr(/Team/missing.txt)"));
    // The line number and the blank at the end belong to the expected text, since has() compares
    // whole lines.
    EXPECT_TRUE(has("kxfs_getattr() Line: 384 Error: 2 "));
    EXPECT_TRUE(has("kxfs_getattr() Error: 2"));
    EXPECT_TRUE(has("kxfs_access(/Team/local.txt, 0)"));
    // The letters show the requested access: R for KX_S_IREAD alone, RWA for the open with 2 | 8,
    // and N for the mode KX_S_IFREG, which has no read or write bit.
    EXPECT_TRUE(has("kxfs_chmod(/Team/missing.txt, R)"));
    EXPECT_TRUE(has("kxfs_chmod() Line: 677 Error: 2 "));
    EXPECT_TRUE(has("kxfs_open(/Team/local.txt, RWA)"));
    EXPECT_TRUE(has("kxfs_create(/Team/local.txt, N)"));
    EXPECT_TRUE(has("kxfs_create() Line: 1251 Error: 17 "));
    EXPECT_TRUE(has("kxfs_create() Error: 17"));
    bool openSuccess = false;
    for (const std::string& line : lines) {
        // Only the start is compared, as the descriptor and the address behind it differ from run
        // to run.
        openSuccess |= line.rfind("kxfs_open() : handle(0X", 0) == 0;
    }
    EXPECT_TRUE(openSuccess);
}

TEST_F(HandleOpsTest, TheHandleTextShowsTheDescriptorAndTheAddress) {
    putLocalCopy("Team", "/local.txt", "abc");
    putServer("Team", "/remote.txt", "abc");
    start();
    FuseFileInfo local = record(0);
    ASSERT_EQ(kxfs_open("/Team/local.txt", &local), 0);
    FuseFileInfo remote = record(0);
    ASSERT_EQ(kxfs_open("/Team/remote.txt", &remote), 0);

    char expected[64];
    snprintf(expected, sizeof(expected), "handle(0X%X): %p", handleIn(local)->descriptor(),
             local.fh);
    EXPECT_STREQ(handleToString(handleIn(local)).c_str(), expected);
    snprintf(expected, sizeof(expected), "handle(-1): %p", remote.fh);
    EXPECT_STREQ(handleToString(handleIn(remote)).c_str(), expected);

    EXPECT_EQ(kxfs_release("/Team/local.txt", &local), 0);
    EXPECT_EQ(kxfs_release("/Team/remote.txt", &remote), 0);
}

// The kit's workers may read one open file at the same time: each read waits for the one download
// and the handle ends up with a single descriptor.
TEST_F(HandleOpsTest, ConcurrentFirstReadsOfOneHandleShareTheDownload) {
    putServer("Team", "/big.txt", std::string(64 * 1024, 'k'));
    start();
    fs->setDownloadTimeout(20);
    FuseFileInfo fi = record(0);
    ASSERT_EQ(kxfs_open("/Team/big.txt", &fi), 0);

    constexpr int kThreads = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            char buffer[100];
            int32_t n = kxfs_read("/Team/big.txt", buffer, sizeof(buffer), t * 1000, &fi);
            if (n == 100 && std::string(buffer, 100) == std::string(100, 'k')) {
                ++good;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), kThreads);
    EXPECT_EQ(downloadRequests(), 1u);
    EXPECT_GE(handleIn(fi)->descriptor(), 0);
    EXPECT_EQ(descriptorsOn(localPath("Team", "/big.txt")), 1);
    EXPECT_EQ(kxfs_release("/Team/big.txt", &fi), 0);
}

// A created file's handle takes the create's own open of the new copy, with the create's access,
// at its first read, write or truncation, and never opens the copy a second time; one closed
// unused closes the create's open. A copy gone before that first use fails the use with the
// error of opening it instead of taking bytes that nobody could read again.
TEST_F(HandleOpsTest, ACreatedFilesCopyIsOpenedByItsFirstUse) {
    start();
    struct Case {
        const char* name;
        int32_t flags;
        std::function<int32_t(const char*, FuseFileInfo*)> use;
        int32_t result;
        std::string content;  // of the local copy after the release
        bool opened;
    };
    auto write = [](const char* path, FuseFileInfo* fi) {
        return kxfs_write(path, "abc", 3, 0, fi);
    };
    auto read = [](const char* path, FuseFileInfo* fi) {
        char buffer[8];
        return kxfs_read(path, buffer, sizeof(buffer), 0, fi);
    };
    auto truncate = [](const char* path, FuseFileInfo* fi) { return kxfs_ftruncate(path, 4, fi); };
    auto flush = [](const char* path, FuseFileInfo* fi) { return kxfs_flush(path, fi); };
    const Case cases[] = {
        {"write", 2, write, 3, "abc", true},
        {"read-write", 2, read, 0, "", true},
        {"truncate", 1, truncate, 0, std::string(4, '\0'), true},
        {"flush", 1, flush, 0, "", false},
        {"read-only", 0, read, 0, "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/Team/c" + std::to_string(n++) + ".txt";
        const std::string local = localPath("Team", path.substr(5));
        FuseFileInfo fi = record(c.flags | 0x100 | 0x400);
        ASSERT_EQ(kxfs_create(path.c_str(), KX_S_IFREG | KX_S_IREAD | KX_S_IWRITE, &fi), 0);
        KXFileHandle* handle = handleIn(fi);
        EXPECT_EQ(handle->descriptor(), -1);
        EXPECT_EQ(descriptorsOn(local), 1);
        EXPECT_EQ(c.use(path.c_str(), &fi), c.result);
        EXPECT_EQ(handle->descriptor() >= 0, c.opened);
        EXPECT_EQ(descriptorsOn(local), 1);
        EXPECT_EQ(kxfs_release(path.c_str(), &fi), 0);
        EXPECT_EQ(descriptorsOn(local), 0);
        EXPECT_EQ(KxTestTmp::read(local), c.content);
    }

    FuseFileInfo gone = record(2 | 0x100);
    ASSERT_EQ(kxfs_create("/Team/gone.txt", KX_S_IFREG | KX_S_IREAD | KX_S_IWRITE, &gone), 0);
    const std::string local = localPath("Team", "/gone.txt");
    ASSERT_EQ(unlink(local.c_str()), 0);
    EXPECT_EQ(kxfs_write("/Team/gone.txt", "lost", 4, 0, &gone), -KX_ENOENT);
    int32_t result = 0;
    EXPECT_EQ(readAll("/Team/gone.txt", gone, &result), "");
    EXPECT_EQ(result, -KX_ENOENT);
    EXPECT_EQ(handleIn(gone)->descriptor(), -1);
    EXPECT_FALSE(handleIn(gone)->isModified());
    EXPECT_EQ(kxfs_release("/Team/gone.txt", &gone), 0);
    // Nothing made the copy again.
    EXPECT_FALSE(std::filesystem::exists(local));
    const std::string opened = "open(\"" + local + "\", 2) error: 2";
    std::vector<std::string> errors = messages("ERR");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), opened), 2);
}

// An open of a file the tree holds as local opens its copy at once: a copy that cannot be opened
// fails the open itself, whatever access it asks for, and leaves no handle.
TEST_F(HandleOpsTest, AnOpenOfALocalFileWhoseCopyCannotBeOpenedFails) {
    putLocalCopy("Team", "/gone.txt", "abc");
    putLocalCopy("Team", "/folder.txt", "abc");
    putLocalCopy("Team", "/fifo.txt", "abc");
    start();
    KXStat st{};
    ASSERT_EQ(kxfs_getattr("/Team/gone.txt", &st), 0);
    ASSERT_EQ(unlink(localPath("Team", "/gone.txt").c_str()), 0);
    const std::string folder = localPath("Team", "/folder.txt");
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string fifo = localPath("Team", "/fifo.txt");
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        const char* path;
        int32_t flags;
        int32_t result;
    } cases[] = {
        {"/Team/gone.txt", 0, -KX_ENOENT},   {"/Team/gone.txt", 2, -KX_ENOENT},
        {"/Team/folder.txt", 0, -KX_EACCES}, {"/Team/folder.txt", 1, -KX_EACCES},
        {"/Team/fifo.txt", 0, -KX_EACCES},   {"/Team/fifo.txt", 2, -KX_EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
        FuseFileInfo fi = record(c.flags);
        EXPECT_EQ(kxfs_open(c.path, &fi), c.result);
        EXPECT_EQ(fi.fh, nullptr);
    }
    EXPECT_EQ(downloadRequests(), 0u);
}

// Only a read of a file without local copy asks whether the caller may download: a local open
// does not ask the host who called unless tracing wants the caller's image in the log, and a
// shell process reads a local copy all the same.
TEST_F(HandleOpsTest, TheCallerIsAskedForAnOpenOfAServerOnlyFileOrWhileTracing) {
    putLocalCopy("Team", "/local.txt", "local text");
    putServer("Team", "/remote.txt", "remote text");
    start();
    struct Case {
        const char* path;
        bool tracing;
        int calls;
        std::string read;
    } cases[] = {
        {"/Team/local.txt", false, 0, "local text"},
        {"/Team/local.txt", true, 1, "local text"},
        {"/Team/remote.txt", false, 1, ""},
        {"/Team/remote.txt", true, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.tracing ? " tracing" : ""));
        callerdouble::reset();
        callerdouble::setCallerPath(u"C:\\Windows\\explorer.exe");
        trace(c.tracing);
        FuseFileInfo fi = record(0);
        ASSERT_EQ(kxfs_open(c.path, &fi), 0);
        EXPECT_EQ(callerdouble::calls(), c.calls);
        trace(false);
        int32_t result = 0;
        EXPECT_EQ(readAll(c.path, fi, &result), c.read);
        EXPECT_EQ(result, c.read.empty() ? -KX_EACCES : static_cast<int32_t>(c.read.size()));
        EXPECT_EQ(kxfs_release(c.path, &fi), 0);
    }
    std::vector<std::string> lines = messages("TRACE");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "allowDownload() : C:\\Windows\\explorer.exe"),
              2);
    EXPECT_EQ(downloadRequests(), 0u);
}
