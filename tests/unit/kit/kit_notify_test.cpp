// What the kernel caches and what drops it: notifications against long cache times (names
// cached as present and as missing, file data), the page cache kept across opens, the caller's
// image path, and requests served in parallel while others are held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/kit_fixture.h"

using namespace kittest;


namespace {

bool present(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(KitNotify, NotificationsDropNamesTheKernelCached) {
    REQUIRE_FUSE();
    KitMount m(300.0);
    m.host.addFolder(u"\\space");
    ASSERT_TRUE(m.start()) << m.error;

    // Cached as present: removed behind the kit's back, the kernel still believes in it. Each
    // attempt takes a name of its own, so that a name the kernel lost midway leaves nothing
    // cached that the next attempt would meet.
    std::string name;
    bool heldPresent = false;
    int attempt = 0;
    ASSERT_TRUE(withSteadyCaches([&] {
        name = "old-" + std::to_string(++attempt) + ".txt";
        m.host.addFile(drivePath("space/" + name), "old");
        bool seen = present(m.path("space/" + name));
        m.host.remove(drivePath("space/" + name));
        heldPresent = seen && present(m.path("space/" + name));
    })) << "the kernel dropped its caches in every attempt";
    EXPECT_TRUE(heldPresent) << "the long cache time holds the entry";
    EXPECT_TRUE(m.fs.NotifyDirectoryChange(drivePath("space/" + name).c_str(),
                                           CBFS_ACTION_REMOVED, false));
    EXPECT_TRUE(waitFor([&] { return !present(m.path("space/" + name)); }, 3000));

    // Cached as missing: a new file appears at once after its notice, in stat and in listings.
    ProcessResult before = runProcess({"ls", m.path("space")});
    EXPECT_EQ(before.output, "");
    bool heldMissing = false;
    attempt = 0;
    ASSERT_TRUE(withSteadyCaches([&] {
        if (!name.empty()) {
            m.host.remove(drivePath("space/" + name));
        }
        name = "new-" + std::to_string(++attempt) + ".txt";
        bool missing = !present(m.path("space/" + name));
        m.host.addFile(drivePath("space/" + name), "new");
        heldMissing = missing && !present(m.path("space/" + name));
    })) << "the kernel dropped its caches in every attempt";
    EXPECT_TRUE(heldMissing) << "the negative entry holds";
    EXPECT_TRUE(
        m.fs.NotifyDirectoryChange(drivePath("space/" + name).c_str(), CBFS_ACTION_ADDED, true));
    EXPECT_TRUE(present(m.path("space/" + name)));
    ProcessResult after = runProcess({"ls", m.path("space")});
    EXPECT_EQ(after.output, name + "\n");

    // Notices about names the kernel never saw, and about the root, are harmless.
    EXPECT_TRUE(m.fs.NotifyDirectoryChange(u"\\nowhere\\deep\\x", CBFS_ACTION_ADDED, true));
    EXPECT_TRUE(m.fs.NotifyDirectoryChange(u"\\", CBFS_ACTION_MODIFIED, true));
    EXPECT_FALSE(m.fs.NotifyDirectoryChange(drivePath("space/" + name).c_str(), 9, false));
    EXPECT_FALSE(m.fs.NotifyDirectoryChange(u"relative", CBFS_ACTION_ADDED, false));
}

TEST(KitNotify, PageCacheIsKeptAcrossOpensUntilANoticeOrAChangeSaysOtherwise) {
    REQUIRE_FUSE();
    KitMount m(300.0);
    m.host.addFile(u"\\doc.txt", "version one");
    ASSERT_TRUE(m.start()) << m.error;
    std::string first, second, unchanged;
    int readsOfFirst = 0, readsOfSecond = 0;
    ASSERT_TRUE(withSteadyCaches([&] {
        // A new modification time: the first open starts from the host again.
        m.host.setContent(u"\\doc.txt", "version one", true);
        first = slurp(m.path("doc.txt"));
        readsOfFirst = m.host.count("OnReadFile", u"\\doc.txt");
        second = slurp(m.path("doc.txt"));
        readsOfSecond = m.host.count("OnReadFile", u"\\doc.txt");
        // Same size and time: the kernel cannot know, and keeps its pages.
        m.host.setContent(u"\\doc.txt", "VERSION ONE", false);
        unchanged = slurp(m.path("doc.txt"));
    })) << "the kernel dropped its caches in every attempt";
    EXPECT_EQ(first, "version one");
    EXPECT_EQ(second, "version one");
    EXPECT_EQ(readsOfSecond, readsOfFirst) << "a second open reads from the page cache";
    EXPECT_EQ(unchanged, "version one");
    // A notice drops the pages.
    m.fs.NotifyDirectoryChange(u"\\doc.txt", CBFS_ACTION_LOCAL_COPY, true);
    EXPECT_EQ(slurp(m.path("doc.txt")), "VERSION ONE");

    // A changed modification time seen at open drops them too.
    m.host.setContent(u"\\doc.txt", "version two", true);
    EXPECT_EQ(slurp(m.path("doc.txt")), "version two");
}

// The host's threads send notices whenever the agent reports a change, also while the host
// tears the storage down on its own thread.
TEST(KitNotify, NoticesSentWhileTheStorageIsTornDownAreSafe) {
    REQUIRE_FUSE();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        KitMount m;
        m.host.addFile(u"\\a.txt", "a");
        ASSERT_TRUE(m.start()) << m.error;
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i) {
            senders.emplace_back([&, i] {
                while (!stop) {
                    try {
                        m.fs.NotifyDirectoryChange(u"\\a.txt", CBFS_ACTION_MODIFIED, i % 2 == 0);
                        ++sent;
                    } catch (const ECBFSConnectError&) {
                        // No storage any more.
                    }
                }
            });
        }
        waitFor([&] { return sent > 10; }, 10000);
        m.stop();  // detach, unmount and destroy, as the host does
        stop = true;
        for (std::thread& t : senders) {
            t.join();
        }
        EXPECT_EQ(m.host.unmounted, 1);
    }
}

TEST(KitNotify, NotifyingWithoutAStorageFails) {
    CallbackFileSystem fs;
    EXPECT_THROW(fs.NotifyDirectoryChange(u"\\a", CBFS_ACTION_ADDED, false), ECBFSConnectError);
    char16_t buf[64];
    uint32_t length = 64;
    EXPECT_FALSE(fs.GetCallerProcessName(buf, &length)) << "outside a request";
}

TEST(KitNotify, CallerImagePathUsesBackslashes) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\seen.txt", "x");
    ASSERT_TRUE(m.start()) << m.error;
    std::string tools = makeTempFolder("tools");
    std::string explorer = tools + "/explorer.exe";
    std::filesystem::copy_file("/bin/cat", explorer);
    std::filesystem::permissions(explorer, std::filesystem::perms::owner_all);
    ProcessResult r = runProcess({explorer, m.path("seen.txt")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::u16string caller = m.host.callerOf(u"\\seen.txt");
    std::string expected = std::filesystem::canonical(explorer).string();
    for (char& c : expected) {
        if (c == '/') {
            c = '\\';
        }
    }
    EXPECT_EQ(caller, std::u16string(expected.begin(), expected.end()));
    EXPECT_NE(caller.find(u"\\explorer.exe"), std::u16string::npos);
    EXPECT_EQ(caller.find(u'/'), std::u16string::npos);
    removeTree(tools);
}

TEST(KitNotify, ASlowReadDoesNotHoldUpAListingElsewhere) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\slow.bin", "slow");
    m.host.addFolder(u"\\elsewhere");
    m.host.addFile(u"\\elsewhere\\a", "a");
    ASSERT_TRUE(m.start()) << m.error;
    m.host.holdReads(u"\\slow.bin");
    std::thread reader([&] { slurp(m.path("slow.bin")); });
    ASSERT_TRUE(m.host.waitReadHeld(10000));
    ProcessResult ls = runProcess({"ls", "-l", m.path("elsewhere")}, 10000);
    EXPECT_EQ(ls.exitCode, 0) << "the listing finished while the read was held";
    EXPECT_NE(ls.output.find(" a\n"), std::string::npos);
    EXPECT_GE(m.host.maxParallel, 2);
    m.host.releaseReads();
    reader.join();
}

// Each held read keeps a worker; the others go on being served, by a reader that took over
// from the held one or by one called for it. The second round finds the workers of the first
// idle, and the teardown ends every worker, held or idle.
TEST(KitNotify, HeldReadsHoldUpNoOtherRequest) {
    REQUIRE_FUSE();
    for (int held : {1, 3, 12}) {
        SCOPED_TRACE(held);
        KitMount m;
        m.host.addFile(u"\\slow.bin", "slow");
        m.host.addFolder(u"\\elsewhere");
        m.host.addFile(u"\\elsewhere\\a", "content of a");
        ASSERT_TRUE(m.start()) << m.error;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            m.host.holdReads(u"\\slow.bin");
            std::vector<std::string> got(held);
            std::vector<std::thread> readers;
            for (int i = 0; i < held; ++i) {
                readers.emplace_back([&, i] {
                    // Past the page cache, so that every read reaches the host.
                    int fd = open(m.path("slow.bin").c_str(), O_RDONLY | O_DIRECT);
                    if (fd >= 0) {
                        got[i] = readAt(fd, 4, 0);
                        close(fd);
                    }
                });
            }
            bool allHeld = m.host.waitReadHeld(20000, held);
            EXPECT_TRUE(allHeld);
            ProcessResult other = runProcess(
                {"sh", "-c", "ls -l \"$0\" && cat \"$0/a\"", m.path("elsewhere")}, 10000);
            EXPECT_EQ(other.exitCode, 0) << "served while the reads were held: " << other.output;
            EXPECT_NE(other.output.find("content of a"), std::string::npos);
            m.host.releaseReads();
            for (std::thread& t : readers) {
                t.join();
            }
            for (const std::string& g : got) {
                EXPECT_EQ(g, "slow");
            }
            if (!allHeld) {
                break;
            }
        }
    }
}
