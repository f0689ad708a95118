// The auto-delete pass and its thread against the real kx-agent and a real fuse.sqlite.

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "connections/DBCon.h"
#include "support/agent_fixture.h"

namespace {

class AutoDeleteTest : public AgentTest {
protected:
    void SetUp() override {
        for (const char* name : {"a.txt", "b.txt", "c.txt", "fresh.txt"}) {
            writeFile(agent.serverDir() + "/Team/" + name, std::string("data of ") + name);
            writeFile(agent.localDir() + "/Team/" + name, std::string("data of ") + name);
        }
        startAgent();
        cachedId = agent.fileId("Team", "/a.txt");
        notCachedId = agent.fileId("Team", "/b.txt");
        unknownId = agent.fileId("Team", "/c.txt");
        freshId = agent.fileId("Team", "/fresh.txt");
        ASSERT_NE(cachedId, 0u);
        fs.setCached(cachedId, true);
        fs.setCached(notCachedId, false);
        fs.setCached(freshId, true);
        dbFolder = tmp.file("fusedb");
        mkdir(dbFolder.c_str(), 0755);
        dbPath = dbFolder + "/fuse.sqlite";
    }

    // fuse.sqlite as a previous run left it: rows idle since long ago, and one just stamped.
    void seedRows(const std::set<uint32_t>& expired) {
        FuseDBCon db(dbPath);
        ASSERT_TRUE(db.initFuseDatabase());
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath.c_str(), &raw), SQLITE_OK);
        for (uint32_t id : expired) {
            std::string sql = "INSERT OR REPLACE INTO tbl_auto_delete VALUES(" + std::to_string(id) + ", 0, 1)";
            ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        std::string fresh = "INSERT OR REPLACE INTO tbl_auto_delete VALUES(" + std::to_string(freshId) +
                            ", 0, " + std::to_string(time(nullptr)) + ")";
        ASSERT_EQ(sqlite3_exec(raw, fresh.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }

    // The rows' file ids. The client's thread may be writing: wait for its lock rather than
    // mistake a busy database for an empty table.
    std::set<uint32_t> rowIds() {
        std::set<uint32_t> ids;
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(raw, 5000);
            rc = sqlite3_exec(
                raw, "SELECT FileID FROM tbl_auto_delete",
                [](void* out, int, char** values, char**) {
                    static_cast<std::set<uint32_t>*>(out)->insert(
                        static_cast<uint32_t>(strtoul(values[0], nullptr, 10)));
                    return 0;
                },
                &ids, nullptr);
        }
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
        return ids;
    }

    size_t removals() { return agent.requestsMatching("/api/removeLocallyFile").size(); }

    uint32_t cachedId = 0, notCachedId = 0, unknownId = 0, freshId = 0;
    std::string dbFolder, dbPath;
};

TEST_F(AutoDeleteTest, ExpiredRowsAreRemovedThroughTheAgentOnTheFirstPass) {
    seedRows({cachedId, notCachedId, unknownId});
    KXClientTimings timings = fastTimings();
    timings.autoDeletePeriodMs = 60000;  // the shipped period: only the first pass can run here
    auto client = makeClient(timings, 1);
    ASSERT_TRUE(client->initFuseDatabase(dbFolder));

    // fuse.sqlite has no busy timeout, so a test polling its table could make the pass's own row
    // deletes fail. Wait on what the pass does through the file system instead (each of the three
    // expired rows is looked at, the cached one twice), and read the table once the thread is gone.
    ASSERT_TRUE(waitUntil([&] { return fs.cacheChecks().size() >= 4u; })) << log.text();
    EXPECT_EQ(log.count("FuseAutoDeleteDaemon has started"), 1);

    auto begin = std::chrono::steady_clock::now();
    client.reset();
    // Wait slices of a second, not the minute of the period.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(log.count("FuseAutoDeleteDaemon has stopped"), 1);
    EXPECT_EQ(rowIds(), std::set<uint32_t>{freshId}) << log.text();

    // One request, for the one file the tree knows as cached; the others had nothing to remove.
    std::vector<Json::Value> posts = agent.requestsMatching("/api/removeLocallyFile");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["method"].asString(), "POST");
    EXPECT_EQ(posts[0]["body"].asString(),
              "{\"id\":" + std::to_string(cachedId) + ",\"recursive\":false}\n");
    EXPECT_TRUE(waitUntil([&] { return !fileExists(agent.localDir() + "/Team/a.txt"); }));
    EXPECT_TRUE(fileExists(agent.localDir() + "/Team/b.txt"));
    EXPECT_FALSE(fs.cached(cachedId)) << "flags cleared through the file system after the reply";
    EXPECT_TRUE(fs.cached(freshId));

    std::vector<std::pair<uint32_t, bool>> checks = fs.cacheChecks();
    std::vector<std::pair<uint32_t, bool>> clears;
    for (const auto& check : checks) {
        if (check.second) {
            clears.push_back(check);
        }
    }
    EXPECT_EQ(clears, (std::vector<std::pair<uint32_t, bool>>{{cachedId, true}}));
    EXPECT_EQ(checks.size(), 4u);
}

TEST_F(AutoDeleteTest, RefusedRemovalIsTriedAgainInTheNextPass) {
    struct Case {
        const char* mode;
        int failures;
        const char* line;
        uint32_t timeoutMicros;
    };
    // The deadline also bounds the removal that succeeds in the next pass: even the hang's leaves a
    // busy agent time to answer that one.
    const Case cases[] = {
        {"status500", 1, "KXClient::removeLocallyFile : ", 30000000},
        {"hang", 2, "KXClient::removeLocallyFile: timedout", 1500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs.setCached(cachedId, true);
        seedRows({cachedId});
        size_t before = removals();
        agent.fail("removeLocallyFile", c.failures, c.mode);
        KXClientTimings timings = fastTimings();
        timings.autoDeletePeriodMs = 300;
        timings.requestTimeoutMicros = c.timeoutMicros;
        auto client = makeClient(timings, 1);
        ASSERT_TRUE(client->initFuseDatabase(dbFolder));
        ASSERT_TRUE(waitUntil([&] { return rowIds().count(cachedId) == 0; })) << log.text();
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        EXPECT_EQ(removals(), before + c.failures + 1);
        EXPECT_FALSE(fs.cached(cachedId));
        EXPECT_EQ(rowIds(), std::set<uint32_t>{freshId});
    }
}

TEST_F(AutoDeleteTest, ZeroMinutesTouchesNothing) {
    seedRows({cachedId, notCachedId});
    KXClientTimings timings = fastTimings();
    timings.autoDeletePeriodMs = 60000;
    auto client = makeClient(timings, 0, true);
    ASSERT_TRUE(client->initFuseDatabase(dbFolder));
    client->removeExpiredFiles();
    EXPECT_EQ(removals(), 0u);
    EXPECT_TRUE(fs.cacheChecks().empty());
    EXPECT_EQ(rowIds(), (std::set<uint32_t>{cachedId, notCachedId, freshId}));

    // Not even fuse.sqlite is opened: with its folder gone, a pass that opened it would say so.
    std::string removeFolder = "rm -rf '" + dbFolder + "'";
    ASSERT_EQ(system(removeFolder.c_str()), 0);
    client->removeExpiredFiles();
    EXPECT_EQ(log.count("getExpiredCAutoDeleteFiles"), 0) << log.text();
    client->setAutoDelete(1);
    client->removeExpiredFiles();
    EXPECT_GE(log.count("getExpiredCAutoDeleteFiles"), 1) << log.text();
    EXPECT_EQ(removals(), 0u);
}

}  // namespace
