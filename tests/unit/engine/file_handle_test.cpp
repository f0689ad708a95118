// Open-file handles over the real engine: the lazy local open, the read permission, the stat taken
// at the close of a handle that wrote, and the open and close counts in the real fuse.sqlite.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KXFuse/FuseAutoDeleteDaemon.h"
#include "KXFuse/KXFile.h"
#include "KXFuse/KXFileHandle.h"
#include "common/posix.h"
#include "platform/kx_errno.h"
#include "support/engine_nodes.h"

namespace {

// Both fields start at -1 because rows()[id] adds a default Row for an id that has no row. A
// missing row then fails a check against 0 instead of passing as a file with no open handle.
struct Row {
    int64_t openCount = -1;
    int64_t expireStamp = -1;
};

// Checks the engine from outside: the counts through a second sqlite connection, and the open
// descriptors through /proc, so a wrong answer by the handle itself cannot hide a leak or a lost
// count.
class FileHandles : public NodeTest {
protected:
    // The rows of tbl_auto_delete by file id, read back from the file the client writes.
    std::map<uint32_t, Row> rows() {
        std::map<uint32_t, Row> out;
        sqlite3* db = nullptr;
        // Read-only without SQLITE_OPEN_CREATE, so a missing database is an error here and is not
        // made by the check.
        int rc = sqlite3_open_v2(fs->client()->fuseDatabasePath().c_str(), &db,
                                 SQLITE_OPEN_READONLY, nullptr);
        if (rc == SQLITE_OK) {
            // The client may hold a lock on the file; this waits up to five seconds before giving
            // SQLITE_BUSY.
            sqlite3_busy_timeout(db, 5000);
            rc = sqlite3_exec(
                db, "SELECT FileID, OpenCnt, ExpireTimeStamp FROM tbl_auto_delete",
                [](void* result, int, char** values, char**) {
                    // The lambda captures nothing so that it converts to the C callback sqlite
                    // wants; the map comes in through the void pointer. The values follow the
                    // order of the SELECT.
                    Row row;
                    row.openCount = strtoll(values[1], nullptr, 10);
                    row.expireStamp = strtoll(values[2], nullptr, 10);
                    (*static_cast<std::map<uint32_t, Row>*>(result))[static_cast<uint32_t>(
                        strtoul(values[0], nullptr, 10))] = row;
                    // Any other value would stop the query with SQLITE_ABORT.
                    return 0;
                },
                &out, nullptr);
        }
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
        // Needed after a failed open too, since sqlite normally hands out a connection even then.
        // It comes after the check because the sqlite3_errmsg text belongs to the connection.
        sqlite3_close(db);
        return out;
    }

    // Descriptors of this process open on the file at path.
    static int descriptorsOn(const std::string& path) {
        char wanted[PATH_MAX];
        // The links in /proc show resolved paths, so the wanted path is resolved before comparing.
        // A file that does not exist gives -1, which differs from 0 for a file nobody has open.
        if (realpath(path.c_str(), wanted) == nullptr) {
            return -1;
        }
        int n = 0;
        // Descriptors of 4096 and above are not counted.
        for (int fd = 0; fd < 4096; ++fd) {
            char link[64];
            char target[PATH_MAX];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
            // readlink writes no terminator, so one byte is kept free for it. A number that is not
            // open gives -1 and is skipped.
            ssize_t len = readlink(link, target, sizeof(target) - 1);
            if (len > 0) {
                target[len] = '\0';
                if (std::string(target) == wanted) {
                    ++n;
                }
            }
        }
        return n;
    }
};

TEST_F(FileHandles, HandleOfACreatedFileOpensAtOnceAndCountsNothingWithoutAgentId) {
    // A file made on the drive: local, not yet taken up by the agent.
    startTeam({}, {{"/new.txt", ""}}, privateHolding());
    const uint32_t inode = inodeOf("/Team/new.txt");

    auto handle = std::make_unique<KXFileHandle>(*fs, inode, KX_O_RDWR, true);
    handle->setPath("/Team/new.txt");
    EXPECT_GE(handle->descriptor(), 0);
    EXPECT_TRUE(handle->isLocalAtOpen());
    EXPECT_FALSE(handle->mayDownload());
    EXPECT_FALSE(handle->isModified());
    EXPECT_EQ(handle->path(), "/Team/new.txt");
    EXPECT_EQ(posix_pwrite(handle->descriptor(), "abc", 3, 0), 3);
    handle->close();
    EXPECT_EQ(handle->descriptor(), -1);
    // The closing count belongs to the destructor, not to close(), so the handle has to go before
    // the rows and the closeHandle log line are checked.
    handle.reset();

    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(log.count("Ignoring KXClient::openHandle: new.txt"), 1);
    EXPECT_EQ(log.count("Ignoring KXClient::closeHandle: new.txt"), 1);
}

TEST_F(FileHandles, ServerOnlyHandleIsRefusedUntilTheCopyExists) {
    startTeam({{"/a.txt", "server data"}});
    bool isLocal = true;
    const uint32_t inode = inodeOf("/Team/a.txt", &isLocal);
    ASSERT_FALSE(isLocal);

    KXFileHandle handle(*fs, inode, KX_O_RDONLY, isLocal);
    EXPECT_EQ(handle.descriptor(), -1);
    // Cleared first, so the KX_EACCES below can only come from this openLocal.
    errno = 0;
    EXPECT_FALSE(handle.openLocal());
    EXPECT_EQ(errno, KX_EACCES);
    EXPECT_EQ(handle.descriptor(), -1);

    ASSERT_TRUE(handle.download()) << errno;
    ASSERT_TRUE(handle.openLocal()) << errno;
    ASSERT_GE(handle.descriptor(), 0);
    // Zeroed and longer than the 11 bytes read, so the buffer ends as a valid string.
    char buffer[32] = {};
    EXPECT_EQ(posix_pread(handle.descriptor(), buffer, sizeof(buffer), 0), 11);
    EXPECT_EQ(std::string(buffer), "server data");
    handle.close();
}

TEST_F(FileHandles, MayReadWhenLocalPermittedClickedOrCached) {
    struct Case {
        const char* name;
        bool localAtOpen;
        bool mayDownload;
        bool clicked;
        bool cached;
        bool expected;
    };
    // The first four cases each set one condition alone, which shows that it is enough by itself;
    // the last sets none and must be refused.
    const Case cases[] = {
        {"local.txt", true, false, false, false, true},
        {"permitted.txt", false, true, false, false, true},
        {"clicked.txt", false, false, true, false, true},
        {"cached.txt", false, false, false, true, true},
        {"none.txt", false, false, false, false, false},
    };
    Files files;
    for (const Case& c : cases) {
        files.emplace_back(std::string("/") + c.name, "x");
    }
    startTeam(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t inode = inodeOf(std::string("/Team/") + c.name);
        withNode(inode, [&](KXFile* node) {
            if (c.clicked) {
                node->setClicked();
            }
            node->setCached(c.cached);
        });
        // The local flag is passed in from the case and not taken from the tree: every file here
        // exists only on the server, local.txt included.
        KXFileHandle handle(*fs, inode, KX_O_RDONLY, c.localAtOpen);
        handle.setMayDownload(c.mayDownload);
        EXPECT_EQ(handle.mayRead(), c.expected);
        handle.close();
    }
}

TEST_F(FileHandles, CloseOfAWritingHandleTakesTheStatBeforeTheCloseCount) {
    // The local copy lies where the agent never scans: its scan would report the write below as
    // a change of the file, and that event would take the new size into the tree before the close.
    const std::string holding = privateHolding();
    startTeam({{"/w.txt", "12345"}}, {{"/w.txt", "12345"}}, holding);
    bool isLocal = false;
    const uint32_t inode = inodeOf("/Team/w.txt", &isLocal);
    ASSERT_TRUE(isLocal);
    const uint32_t id = fileId("Team", "/w.txt");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(view("/Team/w.txt").fileId, id);
    // Cached, so the row outlives the close and its count can be read; the row is the one a
    // download makes.
    withNode(inode, [this](KXFile* node) {
        node->setCached(true);
        fs->client()->markDownloaded(node);
    });
    const int64_t sizeBefore = view("/Team/w.txt").size;

    auto handle = std::make_unique<KXFileHandle>(*fs, inode, KX_O_RDWR, true);
    ASSERT_GE(handle->descriptor(), 0);
    ASSERT_EQ(rows()[id].openCount, 1);
    const std::string data(4000, 'w');
    ASSERT_EQ(posix_pwrite(handle->descriptor(), data.data(), data.size(), 0), 4000);
    handle->setModified();
    EXPECT_EQ(view("/Team/w.txt").size, sizeBefore) << "nothing is taken before the close";

    handle->close();
    KXStat st{};
    ASSERT_EQ(posix_stat(localPath("Team", "/w.txt", holding).c_str(), &st), 0);
    NodeView node = view("/Team/w.txt");
    EXPECT_EQ(node.size, 4000u);
    EXPECT_EQ(node.mtime, st.mtime);
    // The close count comes with the destructor, after the tree holds the new stat.
    EXPECT_EQ(rows()[id].openCount, 1);
    handle.reset();
    EXPECT_EQ(rows()[id].openCount, 0);
    EXPECT_EQ(log.count("KXFileSystem::pingFile"), 0);
}

TEST_F(FileHandles, HandleThatNeverWroteStoresNothingAtClose) {
    startTeam({}, {{"/r.txt", "abc"}}, privateHolding());
    const uint32_t inode = inodeOf("/Team/r.txt");
    // A stat the node would lose if the close took the local one.
    withNode(inode, [](KXFile* node) { node->setAttributes(0644, 5000, 77); });

    KXFileHandle handle(*fs, inode, KX_O_RDWR, true);
    ASSERT_EQ(posix_pwrite(handle.descriptor(), "abcdef", 6, 0), 6);  // not marked as modified
    handle.close();
    EXPECT_EQ(view("/Team/r.txt").size, 77u);
}

TEST_F(FileHandles, CloseOfAFileRemovedWhileOpenStoresNothing) {
    startTeam({}, {{"/gone.txt", "abc"}}, privateHolding());
    const uint32_t inode = inodeOf("/Team/gone.txt");
    const size_t nodesBefore = nodeCount();

    auto handle = std::make_unique<KXFileHandle>(*fs, inode, KX_O_RDWR, true);
    ASSERT_GE(handle->descriptor(), 0);
    ASSERT_EQ(posix_pwrite(handle->descriptor(), "abcdef", 6, 0), 6);
    handle->setModified();
    // The handle knows the file by inode, so the node can go while the descriptor stays open and
    // close() must cope with finding none.
    withNode(inode, [](KXFile* node) { node->removeFromParent(); });

    handle->close();
    EXPECT_EQ(handle->descriptor(), -1);
    EXPECT_EQ(nodeCount(), nodesBefore - 1);
    EXPECT_EQ(log.count("KXFileSystem::pingFile(\"" + std::to_string(inode) + "\")"), 1);
    handle.reset();
    EXPECT_EQ(log.count("Ignoring KXClient::closeHandle"), 0) << "the node is gone: nothing counted";

    // Storing a stat for an inode without a node counts as success, not as an error.
    KXStat st{};
    EXPECT_TRUE(fs->setStats(inode, st));
    // A later open of the removed inode finds nothing.
    KXFileHandle late(*fs, inode, KX_O_RDONLY, false);
    errno = 0;
    // A missing node gives KX_ENOENT, unlike the KX_EACCES of a node that exists but may not be
    // opened.
    EXPECT_FALSE(late.openLocal());
    EXPECT_EQ(errno, KX_ENOENT);
}

TEST_F(FileHandles, OpenAndCloseCountsInFuseSqlite) {
    startTeam({{"/s.txt", "server only"}});
    const uint32_t inode = inodeOf("/Team/s.txt");
    const uint32_t id = fileId("Team", "/s.txt");
    ASSERT_NE(id, 0u);
    // Keeps the row when the count falls to 0; otherwise the last check on the count would find no
    // row.
    withNode(inode, [](KXFile* node) { node->setCached(true); });

    // An open of a file without local copy makes the row; every open counts.
    auto first = std::make_unique<KXFileHandle>(*fs, inode, KX_O_RDONLY, false);
    Row row = rows()[id];
    EXPECT_EQ(row.openCount, 1);
    EXPECT_EQ(row.expireStamp, 0);
    auto second = std::make_unique<KXFileHandle>(*fs, inode, KX_O_RDONLY, false);
    EXPECT_EQ(rows()[id].openCount, 2);

    const int64_t before = time(nullptr);
    first.reset();
    row = rows()[id];
    EXPECT_EQ(row.openCount, 1);
    // The stamp is already set by the first close, while the second handle still holds the count
    // at 1.
    EXPECT_GE(row.expireStamp, before);
    second.reset();
    EXPECT_EQ(rows()[id].openCount, 0);

    // The close of a file the agent does not keep as a cache drops its row.
    withNode(inode, [](KXFile* node) { node->setCached(false); });
    // The temporary is destroyed at the end of this statement, so its closing count is done before
    // the rows are read.
    KXFileHandle(*fs, inode, KX_O_RDONLY, false).close();
    // Uses count() because rows()[id] would itself add the missing entry.
    EXPECT_EQ(rows().count(id), 0u);
}

TEST_F(FileHandles, FailingFuseSqliteNeitherShowsNorStopsTheHandle) {
    startTeam({{"/s.txt", "server only"}});
    const uint32_t inode = inodeOf("/Team/s.txt");
    // A folder where the database was: every open of it fails.
    const std::string dbPath = fs->client()->fuseDatabasePath();
    ASSERT_EQ(unlink(dbPath.c_str()), 0);
    ASSERT_EQ(mkdir(dbPath.c_str(), 0755), 0);
    const int engineLines = log.count("Exception (");

    // A marker other than 0 shows that the constructor and destructor leave errno as they found
    // it, even though the database fails inside them.
    errno = 4711;
    auto handle = std::make_unique<KXFileHandle>(*fs, inode, KX_O_RDONLY, false);
    EXPECT_EQ(errno, 4711);
    handle.reset();
    EXPECT_EQ(errno, 4711);
    EXPECT_EQ(log.count("Exception ("), engineLines);
    rmdir(dbPath.c_str());
}

// The open count in fuse.sqlite is only bookkeeping and may be lost (another process holding the
// file's write lock at the moment of the open). The auto-delete pass must not take such a file for
// idle: removing its local copy under an open handle would send the program's later writes to a
// file nobody sees again.
TEST_F(FileHandles, AnOpenTheBookkeepingMissedKeepsTheAutoDeletePassAway) {
    startTeam({{"/a.txt", "kept here"}}, {{"/a.txt", "kept here"}});
    const uint32_t inode = inodeOf("/Team/a.txt");
    const uint32_t id = fileId("Team", "/a.txt");
    ASSERT_NE(id, 0u);
    withNode(inode, [](KXFile* node) {
        node->setHasLocalCopy(true);
        node->setCached(true);
    });
    const std::string dbPath = fs->client()->fuseDatabasePath();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    // Idle since long ago, as a cached copy nobody used.
    const std::string seed =
        "INSERT OR REPLACE INTO tbl_auto_delete VALUES(" + std::to_string(id) + ", 0, 1)";
    ASSERT_EQ(sqlite3_exec(other, seed.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto handle = std::make_unique<KXFileHandle>(*fs, inode, KX_O_RDWR, true);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(rows()[id].openCount, 0);  // the open was not counted

    // The passes are the test's own: the client's thread, which runs one every period of the short
    // test timings once the minutes are set, would run beside them and could ask for the same
    // removal in the same moment.
    FuseAutoDeleteDaemon* daemon = fs->client()->autoDeleteDaemon();
    ASSERT_NE(daemon, nullptr);
    daemon->control().requestStop();
    daemon->control().waitStopped();
    fs->client()->setAutoDelete(1);
    fs->client()->removeExpiredFiles();
    EXPECT_EQ(agent.requestsMatching("/api/removeLocallyFile").size(), 0u);
    EXPECT_TRUE(fileExists(localPath("Team", "/a.txt")));
    // The row stays for the pass after the close.
    EXPECT_EQ(rows().count(id), 1u);
    const std::string more = " and more";
    ASSERT_GE(handle->descriptor(), 0);
    EXPECT_EQ(pwrite(handle->descriptor(), more.data(), more.size(), 9),
              static_cast<ssize_t>(more.size()));
    handle->setModified();
    handle->close();
    handle.reset();
    std::ifstream copy(localPath("Team", "/a.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "kept here and more");

    fs->client()->removeExpiredFiles();
    EXPECT_EQ(agent.requestsMatching("/api/removeLocallyFile").size(), 1u);
}

TEST_F(FileHandles, ManyThreadsReadingThroughOneHandleOpenOneDescriptor) {
    std::string data;
    for (int i = 0; i < 65536; ++i) {
        // The size is 16 times 4096, one block for each thread. As 4096 % 26 is 14, block 1 starts
        // with 'o' where block 0 starts with 'a', so a read at a neighbour's offset is noticed.
        data.push_back(static_cast<char>('a' + i % 26));
    }
    startTeam({{"/shared.bin", data}});
    const uint32_t inode = inodeOf("/Team/shared.bin");
    KXFileHandle handle(*fs, inode, KX_O_RDONLY, false);
    ASSERT_TRUE(handle.download()) << errno;
    const std::string local = localPath("Team", "/shared.bin");
    // The download must leave no descriptor behind, or the count of 1 at the end would prove
    // nothing.
    ASSERT_EQ(descriptorsOn(local), 0);

    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            ++ready;
            // Holds the threads until the last has started, so that many find no descriptor and
            // call openLocal together.
            while (ready < kThreads) {
                std::this_thread::yield();
            }
            // What the read operation does when it finds no descriptor.
            if (!(handle.descriptor() >= 0 || handle.openLocal())) {
                ++wrong;
                return;
            }
            char buffer[4096];
            const int32_t offset = t * 4096;
            // pread takes its own offset and leaves the file position alone, so the threads can
            // share one descriptor.
            if (posix_pread(handle.descriptor(), buffer, sizeof(buffer), offset) != 4096 ||
                data.compare(static_cast<size_t>(offset), 4096, buffer, 4096) != 0) {
                ++wrong;
            }
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // A thread that lost the race and kept its own descriptor would make this 2 or more.
    EXPECT_EQ(descriptorsOn(local), 1);
    handle.close();
    EXPECT_EQ(descriptorsOn(local), 0);
}

}  // namespace
