// What the kit lets the kernel cache and what drops it: notifications against long cache times
// (names cached as present and as missing, file data), the page cache kept across opens, the
// caller's image path, and requests served in parallel while others are held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/kit_answers.h"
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

// The cache flag of every open of the node the kit answered, in order.
std::vector<bool> keepsOf(const KitAnswers& answers, uint64_t node) {
    std::vector<bool> keeps;
    for (const KitAnswer& a : answers.of("open")) {
        if (a.node == node) {
            keeps.push_back(a.keepCache);
        }
    }
    return keeps;
}

}  // namespace

// The kernel is told to keep names, present and missing, and file data for the cache time, and
// the notices tell it to drop them. What the kit tells the kernel is checked, and what a program
// then sees; what the kernel keeps meanwhile is the kernel's (another program can make it drop
// anything at any moment).
TEST(KitNotify, NotificationsDropNamesTheKernelCached) {
    REQUIRE_FUSE();
    KitAnswers answers;
    KitMount m(300.0);
    m.host.addFolder(u"\\space");
    ASSERT_TRUE(m.start()) << m.error;
    // Held open, the folder stays known to the kernel, and so keeps its node in the kit.
    int space = open(m.path("space").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(space, 0);
    const uint64_t spaceNode = answers.last("lookup", "space").node;
    ASSERT_NE(spaceNode, 0u);
    auto dropped = [&](const std::string& name) {
        for (const KitAnswer& a : answers.of("inval_entry", name)) {
            if (a.parent == spaceNode) {
                return true;
            }
        }
        return false;
    };

    // Cached as present: the kernel may keep the entry for the cache time, also once the file
    // went behind the kit's back, until the notice drops it.
    m.host.addFile(u"\\space\\old.txt", "old");
    EXPECT_TRUE(present(m.path("space/old.txt")));
    KitAnswer old = answers.last("lookup", "old.txt");
    EXPECT_EQ(old.parent, spaceNode);
    EXPECT_NE(old.node, 0u);
    EXPECT_EQ(old.entryTimeout, 300.0);
    EXPECT_EQ(old.attrTimeout, 300.0);
    m.host.remove(u"\\space\\old.txt");
    EXPECT_TRUE(m.fs.NotifyDirectoryChange(u"\\space\\old.txt", CBFS_ACTION_REMOVED, false));
    EXPECT_TRUE(waitFor([&] { return dropped("old.txt"); }, 3000));
    EXPECT_TRUE(waitFor([&] { return !present(m.path("space/old.txt")); }, 3000));

    // Cached as missing: a new file appears at once after its notice, in stat and in listings.
    ProcessResult before = runProcess({"ls", m.path("space")});
    EXPECT_EQ(before.output, "");
    EXPECT_FALSE(present(m.path("space/new.txt")));
    KitAnswer missing = answers.last("lookup", "new.txt");
    EXPECT_EQ(missing.kind, "lookup");
    EXPECT_EQ(missing.parent, spaceNode);
    EXPECT_EQ(missing.node, 0u) << "a negative entry";
    EXPECT_EQ(missing.entryTimeout, 300.0);
    m.host.addFile(u"\\space\\new.txt", "new");
    EXPECT_TRUE(m.fs.NotifyDirectoryChange(u"\\space\\new.txt", CBFS_ACTION_ADDED, true));
    EXPECT_TRUE(dropped("new.txt"));
    EXPECT_TRUE(present(m.path("space/new.txt")));
    ProcessResult after = runProcess({"ls", m.path("space")});
    EXPECT_EQ(after.output, "new.txt\n");

    // Notices about names the kernel never saw, and about the root, are harmless.
    EXPECT_TRUE(m.fs.NotifyDirectoryChange(u"\\nowhere\\deep\\x", CBFS_ACTION_ADDED, true));
    EXPECT_TRUE(m.fs.NotifyDirectoryChange(u"\\", CBFS_ACTION_MODIFIED, true));
    EXPECT_FALSE(m.fs.NotifyDirectoryChange(u"\\space\\new.txt", 9, false));
    EXPECT_FALSE(m.fs.NotifyDirectoryChange(u"relative", CBFS_ACTION_ADDED, false));
    close(space);
}

// Each open tells the kernel whether it may keep the file's pages: only while the size and
// modification time are those the last open saw and no notice came between.
TEST(KitNotify, PageCacheIsKeptAcrossOpensUntilANoticeOrAChangeSaysOtherwise) {
    REQUIRE_FUSE();
    KitAnswers answers;
    KitMount m(300.0);
    m.host.addFile(u"\\doc.txt", "version one");
    ASSERT_TRUE(m.start()) << m.error;
    // Held (without an open of the file), the name stays known to the kernel, and so keeps its
    // node and what the last open saw in the kit.
    int held = open(m.path("doc.txt").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const uint64_t doc = answers.last("lookup", "doc.txt").node;
    ASSERT_NE(doc, 0u);
    auto opens = [&] { return keepsOf(answers, doc); };
    auto pagesDropped = [&] {
        for (const KitAnswer& a : answers.of("inval_inode")) {
            if (a.node == doc && a.offset == 0 && a.length == 0) {
                return true;
            }
        }
        return false;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        bool keep;
        // What a read finds; empty where the kernel may give its pages or the host's data.
        std::string content;
    };
    const Step steps[] = {
        {"a new modification time before the first open",
         [&] { m.host.setContent(u"\\doc.txt", "version one", true); }, false, "version one"},
        {"nothing changed", [] {}, true, "version one"},
        {"the same size and time: the kernel cannot know",
         [&] { m.host.setContent(u"\\doc.txt", "VERSION ONE", false); }, true, ""},
        {"a notice",
         [&] {
             EXPECT_TRUE(
                 m.fs.NotifyDirectoryChange(u"\\doc.txt", CBFS_ACTION_LOCAL_COPY, true));
             EXPECT_TRUE(pagesDropped());
         },
         false, "VERSION ONE"},
        {"a changed modification time", [&] { m.host.setContent(u"\\doc.txt", "version two", true); },
         false, "version two"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        size_t before = opens().size();
        std::string content = slurp(m.path("doc.txt"));
        std::vector<bool> keeps = opens();
        ASSERT_EQ(keeps.size(), before + 1);
        EXPECT_EQ(keeps.back(), step.keep);
        if (!step.content.empty()) {
            EXPECT_EQ(content, step.content);
        }
    }
    close(held);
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

// A host whose write times are whole seconds gives new bytes of the same size, written within
// the second of the last open, the write time the old ones had: no open lets the kernel keep
// its pages while the write time it saw was that recent, and a reader gets the new bytes.
TEST(KitNotify, ASameSizeChangeWithinTheSecondOfTheLastOpenIsReadAnew) {
    REQUIRE_FUSE();
    KitAnswers answers;
    KitMount m(300.0);
    const std::string versions[] = {"version one", "VERSION ONE", "Version One"};
    m.host.addFile(u"\\recent.txt", versions[0]);
    ASSERT_TRUE(m.start()) << m.error;
    // Held, the name keeps its node, and so what the last open saw in the kit.
    int held = open(m.path("recent.txt").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const uint64_t node = answers.last("lookup", "recent.txt").node;
    ASSERT_NE(node, 0u);
    auto keeps = [&] { return keepsOf(answers, node); };
    const auto wholeSecond = [] {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<uint64_t>(now.tv_sec) * 10000000u + 116444736000000000ull;
    };
    int sameSecond = 0;
    for (int round = 1; round < 40 && sameSecond < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string& before = versions[(round - 1) % 3];
        const std::string& after = versions[round % 3];
        const size_t opensBefore = keeps().size();
        const uint64_t second = wholeSecond();
        m.host.setWriteTime(u"\\recent.txt", second);
        EXPECT_EQ(slurp(m.path("recent.txt")), before);
        EXPECT_EQ(slurp(m.path("recent.txt")), before);
        m.host.setContent(u"\\recent.txt", after, false);
        if (wholeSecond() != second) {
            // The host would have given the new bytes another write time.
            m.fs.NotifyDirectoryChange(u"\\recent.txt", CBFS_ACTION_MODIFIED, true);
            EXPECT_EQ(slurp(m.path("recent.txt")), after);
            continue;
        }
        ++sameSecond;
        EXPECT_EQ(slurp(m.path("recent.txt")), after);
        const std::vector<bool> roundKeeps = keeps();
        ASSERT_EQ(roundKeeps.size(), opensBefore + 3);
        for (size_t i = opensBefore; i < roundKeeps.size(); ++i) {
            EXPECT_FALSE(roundKeeps[i]) << "open " << i - opensBefore + 1 << " of the round";
        }
    }
    EXPECT_EQ(sameSecond, 5);
    close(held);
}
