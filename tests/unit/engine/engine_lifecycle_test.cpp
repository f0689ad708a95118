// Construction and destruction of the file-system object against a real agent.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/engine_fixture.h"
#include "common/KXFSException.h"
#include "platform/kx_errno.h"

namespace {

// Threads of this process, from /proc.
int threadCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

class Lifecycle : public EngineTest {
protected:
    // A fuse.sqlite whose version check reads two million rows (the last holds version 1), so
    // that the constructor runs long enough for the agent's first events to arrive meanwhile.
    void makeSlowFuseDatabase() {
        std::string folder = tmp.file("fuse");
        mkdir(folder.c_str(), 0755);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder + "/fuse.sqlite").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE tbl_version (dbVersion INTEGER NOT NULL PRIMARY KEY);"
                               "CREATE TABLE tbl_auto_delete (FileID INTEGER NOT NULL PRIMARY KEY,"
                               " OpenCnt INTEGER NOT NULL DEFAULT 0,"
                               " ExpireTimeStamp INTEGER NOT NULL);"
                               "WITH RECURSIVE n(v) AS (SELECT -2000000 UNION ALL"
                               " SELECT v + 1 FROM n WHERE v < 1)"
                               " INSERT INTO tbl_version SELECT v FROM n;"
                               // The constructor's last step resets the counts of files left
                               // open; this row and trigger leave a mark of it in the file.
                               "INSERT INTO tbl_auto_delete VALUES (999999, 1, 0);"
                               "CREATE TABLE test_reset (at INTEGER);"
                               "CREATE TRIGGER test_reset_mark AFTER UPDATE ON tbl_auto_delete"
                               " BEGIN INSERT INTO test_reset VALUES (1); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }

    // Whether the constructor's last step, the reset of the open counts, has been written.
    bool countsReset() {
        sqlite3* db = nullptr;
        bool reset = false;
        if (sqlite3_open_v2(tmp.file("fuse/fuse.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM test_reset", -1, &st, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                reset = sqlite3_column_int(st, 0) > 0;
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return reset;
    }

    bool spaceInTree(uint32_t id) {
        std::lock_guard<std::mutex> lock(g_fileTreeMutex);
        return g_spacePaths.count(id) != 0;
    }
};

TEST_F(Lifecycle, ConstructedObjectHasRootClientAndDefaultTimeout) {
    addSpace("Team");
    startAgent();
    startFileSystem();
    EXPECT_EQ(fs->downloadTimeout(), 4u);
    ASSERT_NE(fs->root(), nullptr);
    ASSERT_NE(fs->client(), nullptr);
    enterSpace("Team");
    NodeView space = view("/Team");
    ASSERT_TRUE(space.exists);
    EXPECT_TRUE(space.isFolder);
    EXPECT_FALSE(space.isLoaded);
    EXPECT_EQ(space.spaceId, spaceId("Team"));
    fs.reset();  // stops the client's threads before the agent goes
}

// The observer stores the agent's download timeout through the slot that takes no lock, possibly
// while the constructor still runs; the constructor's default must not overwrite it.
TEST_F(Lifecycle, AgentsDownloadTimeoutReplacesTheDefault) {
    addSpace("Team");
    startAgent("{\"downloadTimeout\": 10}");
    startFileSystem();
    EXPECT_TRUE(waitUntil([&] { return fs->downloadTimeout() == 10u; }, 20000))
        << "download timeout: " << fs->downloadTimeout();
}

// The constructor holds the file-system mutex to its end: the agent's "SpaceAdded" event, which
// the observer hands over while the constructor still checks fuse.sqlite, is applied only once
// the object is complete.
TEST_F(Lifecycle, EventDeliveredDuringConstructionIsAppliedAfterIt) {
    addSpace("Team");
    startAgent();
    makeSlowFuseDatabase();
    const uint32_t team = spaceId("Team");
    // Set by the constructing thread as soon as the object is there, which is sooner than the
    // future's own readiness.
    std::atomic<bool> returned{false};
    std::future<void> constructed = std::async(std::launch::async, [&] {
        startFileSystem();
        returned = true;
    });
    auto done = [&] {
        return constructed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(waitUntil([&] { return done() || !agent.requestsMatching("/sse").empty(); }, 60000));
    if (done()) {
        GTEST_SKIP() << "the constructor ended before the event stream opened";
    }
    // The tree first, the constructor's end after it: a space seen while the constructor had
    // still not returned may have been applied early. Asked the other way round, a constructor
    // that ends (and an event applied at once) between the two looks like an early one. And a
    // constructor that has let go of the mutex but not yet returned (a busy machine can hold it
    // there) is told apart by its last step, which is in the file before the mutex is free.
    bool appliedEarly = false;
    for (;;) {
        bool inTree = spaceInTree(team);
        if (returned || done()) {
            break;
        }
        if (inTree && !countsReset()) {
            appliedEarly = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    constructed.get();
    ASSERT_NE(fs, nullptr);
    EXPECT_FALSE(appliedEarly) << "the event was applied while the constructor ran";
    EXPECT_TRUE(waitUntil([&] { return view("/Team").exists; }, 20000));
}

TEST_F(Lifecycle, FailedFuseDatabaseStopsTheClientAndThrows888) {
    addSpace("Team");
    startAgent();
    int before = threadCount();
    // A regular file where the folder of fuse.sqlite should be: the database cannot be made.
    writeFile(tmp.file("not-a-folder"), "x");
    try {
        KXFileSystem failing(agent.pipePath(), agent.dbPath(), tmp.file("not-a-folder"), 0,
                             fastTimings());
        FAIL() << "the constructor did not fail";
    } catch (const KXFSException& e) {
        EXPECT_EQ(e.error(), KX_EINTERNAL);
        EXPECT_EQ(e.line(), 121);
        EXPECT_EQ(e.message(), "Failed to initialize FUSE database");
        EXPECT_EQ(e.sourceFile(), "KXFileSystem");
    }
    // The client's threads were joined before the exception left: none is left behind.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }, 10000))
        << "threads before: " << before << ", now: " << threadCount();
}

}  // namespace
