// Requests of the agent client against the real kx-agent: remove and rename with their retry and
// errno rules, download, the agent-database wrappers and the auto-delete bookkeeping calls.

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "KXFuse/KXFile.h"
#include "support/agent_fixture.h"
#include "common/KXFSException.h"
#include "common/log.h"
#include "platform/kx_errno.h"

namespace {

const char kActions[] = "/api/fuseFileSystemAction?action=";

struct Row {
    int openCount;
    int64_t stamp;
};

// The rows of tbl_auto_delete, read with the library directly.
std::map<uint32_t, Row> autoDeleteRows(const std::string& path) {
    std::map<uint32_t, Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT FileID, OpenCnt, ExpireTimeStamp FROM tbl_auto_delete",
                               -1, &statement, nullptr) == SQLITE_OK) {
            int rc;
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                rows[static_cast<uint32_t>(sqlite3_column_int64(statement, 0))] = {
                    sqlite3_column_int(statement, 1), sqlite3_column_int64(statement, 2)};
            }
            EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
        } else {
            ADD_FAILURE() << sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

class ActionTest : public AgentTest {
protected:
    void SetUp() override {
        writeFile(agent.serverDir() + "/Team/docs/a.txt", "alpha");
        writeFile(agent.serverDir() + "/Team/Reports \xC3\x84/a+b.txt", "beta");
        startAgent();
        fileId = agent.fileId("Team", "/docs/a.txt", &spaceId);
        ASSERT_NE(fileId, 0u);
        ASSERT_NE(spaceId, 0u);
        node = std::make_unique<KXFile>(2, "a.txt");
        node->setKestrelixIds(spaceId, fileId);
        timings = fastTimings();
        timings.observerPeriodMs = 60000;  // the stream is not what these tests look at
    }

    std::string removeUrl(uint32_t id, const std::string& encodedPath) const {
        return std::string(kActions) + "remove&spaceId=" + std::to_string(spaceId) +
               "&fileId=" + std::to_string(id) + "&filePath=" + encodedPath;
    }

    uint32_t spaceId = 0;
    uint32_t fileId = 0;
    std::unique_ptr<KXFile> node;
    KXClientTimings timings;
};

TEST_F(ActionTest, RemoveAndRenameThroughTheAgent) {
    auto client = makeClient(timings);
    KXFolder destination(2, "docs");
    destination.setKestrelixIds(spaceId, agent.fileId("Team", "/docs"));

    errno = KX_EIO;
    ASSERT_TRUE(client->rename(node.get(), "/docs/a.txt", &destination, "/docs/b c.txt"));
    EXPECT_EQ(errno, 0);
    std::vector<Json::Value> renames = agent.requestsMatching("action=rename");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0]["url"].asString(),
              std::string(kActions) + "rename&spaceId=" + std::to_string(spaceId) +
                  "&fileId=" + std::to_string(fileId) + "&filePath=/docs/a.txt&newSpaceId=" +
                  std::to_string(spaceId) + "&newfilePath=/docs/b%20c.txt");
    EXPECT_TRUE(fileExists(agent.serverDir() + "/Team/docs/b c.txt"));

    ASSERT_TRUE(client->remove(node.get(), "/docs/b c.txt"));
    EXPECT_EQ(agent.requestsMatching("action=remove").back()["url"].asString(),
              removeUrl(fileId, "/docs/b%20c.txt"));
    EXPECT_FALSE(fileExists(agent.serverDir() + "/Team/docs/b c.txt"));
    EXPECT_EQ(log.count("KXClient Action aborted"), 0);

    // A folder is always sent with file id 0, whatever id it has.
    KXFolder docs(2, "docs");
    docs.setKestrelixIds(spaceId, agent.fileId("Team", "/docs"));
    client->remove(&docs, "/docs");
    EXPECT_EQ(agent.requestsMatching("action=remove").back()["url"].asString(),
              removeUrl(0, "/docs"));
    client->rename(&docs, "/docs", &destination, "/docs2");
    EXPECT_NE(agent.requestsMatching("action=rename").back()["url"].asString().find(
                  "&fileId=0&filePath=/docs&"),
              std::string::npos);
}

TEST_F(ActionTest, ReplyDecidesAtOnce) {
    struct Case {
        const char* name;
        const char* mode;
        Json::Value extra;
        int expectedErrno;
    };
    Json::Value errno2(Json::objectValue), errno0(Json::objectValue), internal(Json::objectValue);
    errno2["errno"] = 2;
    errno0["errno"] = 0;
    internal["message"] = "disk on fire";
    const Case cases[] = {
        {"errno 2", "errno", errno2, KX_ENOENT},
        {"errno 0", "errno", errno0, KX_EINTERNAL},
        {"internal error", "internal", internal, KX_EINTERNAL},
    };
    auto client = makeClient(timings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = agent.requestsMatching("action=remove").size();
        agent.fail("remove", 1, c.mode, c.extra);
        errno = KX_EIO;
        EXPECT_FALSE(client->remove(node.get(), "/docs/a.txt"));
        EXPECT_EQ(errno, c.expectedErrno);
        EXPECT_EQ(agent.requestsMatching("action=remove").size(), before + 1) << "no retry";
    }
    EXPECT_EQ(log.count("KXClient Action aborted"), 0);
    EXPECT_EQ(log.count("KXClient sendActionRequest returned internal erro \"disk on fire\" for "
                        "request: " +
                        removeUrl(fileId, "/docs/a.txt")),
              1)
        << log.text();
    EXPECT_TRUE(fileExists(agent.serverDir() + "/Team/docs/a.txt"));

    // An errno reply in the last attempt that remains is an abort as well.
    agent.fail("remove", 1, "errno", errno2);
    EXPECT_FALSE(client->sendActionRequest(removeUrl(fileId, "/docs/a.txt"), 1));
    EXPECT_EQ(errno, KX_ENOENT);
    EXPECT_EQ(log.count("KXClient Action aborted :  " + removeUrl(fileId, "/docs/a.txt")), 1);
}

// An agent that did the action and answered status 200 with no body reports no error: done, at
// once. Every other reply that carries no JSON stays a failed request, and so does an empty body
// where a reply is read for its content.
TEST_F(ActionTest, AnEmptyBodyOnlyEndsAnActionWithStatus200) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool contentLength;
        bool done;
    };
    const Case cases[] = {
        {"200, Content-Length 0", 200, "", true, true},
        {"200, no Content-Length", 200, "", false, true},
        {"204, empty", 204, "", true, false},
        {"500, empty", 500, "", true, false},
        {"200, not JSON", 200, "done", true, false},
    };
    auto client = makeClient(timings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value reply(Json::objectValue);
        reply["status"] = c.status;
        reply["body"] = c.body;
        reply["contentLength"] = c.contentLength;
        agent.fail("remove", 5, "reply", reply);
        size_t before = agent.requestsMatching("action=remove").size();
        errno = KX_EIO;
        EXPECT_EQ(client->remove(node.get(), "/docs/a.txt"), c.done);
        EXPECT_EQ(errno, c.done ? 0 : KX_ENODEV);
        EXPECT_EQ(agent.requestsMatching("action=remove").size(), before + (c.done ? 1 : 5));
    }

    ASSERT_TRUE(client->initFuseDatabase(tmp.path() + "/"));
    Json::Value empty(Json::objectValue);
    agent.fail("download", 1, "reply", empty);
    client->download(node.get(), "/docs/a.txt");
    EXPECT_FALSE(node->isDownloadRequested());
}

TEST_F(ActionTest, EveryAttemptFailing) {
    struct Case {
        const char* name;
        const char* mode;  // null: nobody serves the pipe
        int failures;      // requests the agent is to fail
        uint32_t timeoutMicros;
        int expectedErrno;
        const char* perAttemptLine;
    };
    // Only the hanging agent gets a short deadline: a busy machine may take longer than that to
    // answer, and an answer that came late would count as a time-out.
    const Case cases[] = {
        {"status 500", "status500", 5, 30000000, KX_ENODEV, "KXClient Action failed("},
        {"no agent", nullptr, 0, 30000000, KX_ENODEV, "KXClient Action failed("},
        // The transport's own retry after a timed-out head: two requests per attempt.
        {"time-outs", "hang", 10, 200000, KX_EAGAIN, "KXClient Action timed out : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timings.actionTimeoutMicros = c.timeoutMicros;
        std::unique_ptr<KXClient> client;
        if (c.mode != nullptr) {
            agent.fail("remove", c.failures, c.mode);
            client = makeClient(timings);
        } else {
            client = std::make_unique<KXClient>("\\\\.\\pipe\\nobody-serves-this", agent.dbPath(),
                                                &fs, 0, false, timings);
        }
        int linesBefore = log.count(c.perAttemptLine);
        int abortsBefore = log.count("KXClient Action aborted :  ");
        auto begin = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_FALSE(client->remove(node.get(), "/docs/a.txt"));
        EXPECT_EQ(errno, c.expectedErrno);
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(log.count(c.perAttemptLine), linesBefore + 5) << log.text();
        EXPECT_EQ(log.count("KXClient Action aborted :  " + removeUrl(fileId, "/docs/a.txt")),
                  abortsBefore + 1);
        if (c.expectedErrno == KX_ENODEV) {
            // A pause after every failed request, the last one included.
            EXPECT_GE(took, std::chrono::milliseconds(5 * timings.actionRetryPauseMs));
        }
    }
    EXPECT_TRUE(fileExists(agent.serverDir() + "/Team/docs/a.txt"));
}

TEST_F(ActionTest, TimeOutThenSuccess) {
    // The deadline also bounds the answer that succeeds, so it leaves a busy agent time to answer;
    // the pause is far longer than the two time-outs and that answer together.
    timings.actionTimeoutMicros = 1500000;
    timings.actionRetryPauseMs = 12000;  // long enough to show if a time-out paused
    auto client = makeClient(timings);
    agent.fail("remove", 2, "hang");  // both requests of the first attempt
    auto begin = std::chrono::steady_clock::now();
    errno = KX_EIO;
    EXPECT_TRUE(client->remove(node.get(), "/docs/a.txt"));
    EXPECT_EQ(errno, 0);
    // The next attempt followed at once, without the pause of a failed request.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(9000));
    EXPECT_EQ(log.count("KXClient Action timed out : " + removeUrl(fileId, "/docs/a.txt")), 1);
    EXPECT_EQ(log.count("KXClient Action aborted"), 0);
    EXPECT_EQ(agent.requestsMatching("action=remove").size(), 3u);
    EXPECT_FALSE(fileExists(agent.serverDir() + "/Team/docs/a.txt"));
}

TEST_F(ActionTest, DownloadStampsAndFlagsOnlyWhenAccepted) {
    auto client = makeClient(timings);
    ASSERT_TRUE(client->initFuseDatabase(tmp.path() + "/"));
    EXPECT_EQ(client->fuseDatabasePath(), tmp.path() + "/fuse.sqlite");
    uint32_t reportId = agent.fileId("Team", "/Reports \xC3\x84/a+b.txt");
    KXFile report(2, "a+b.txt");
    report.setKestrelixIds(spaceId, reportId);

    agent.fail("download", 1, "status500");
    client->download(&report, "/Reports \xC3\x84/a+b.txt");
    EXPECT_FALSE(report.isDownloadRequested());
    EXPECT_TRUE(autoDeleteRows(client->fuseDatabasePath()).empty());
    EXPECT_EQ(log.count("KXClient::download : "), 1);

    client->download(&report, "/Reports \xC3\x84/a+b.txt");
    EXPECT_TRUE(report.isDownloadRequested());
    std::map<uint32_t, Row> rows = autoDeleteRows(client->fuseDatabasePath());
    ASSERT_EQ(rows.count(reportId), 1u);
    EXPECT_EQ(rows[reportId].openCount, 0);
    EXPECT_NEAR(static_cast<double>(rows[reportId].stamp), static_cast<double>(time(nullptr)), 5);
    std::vector<Json::Value> downloads = agent.requestsMatching("action=download");
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[1]["url"].asString(),
              std::string(kActions) + "download&spaceId=" + std::to_string(spaceId) +
                  "&fileId=" + std::to_string(reportId) +
                  "&filePath=/Reports%20%C3%84/a%2Bb.txt");
    // The agent really found the file by that url.
    EXPECT_TRUE(waitUntil(
        [&] { return fileExists(agent.localDir() + "/Team/Reports \xC3\x84/a+b.txt"); }));
}

TEST_F(ActionTest, FuseDatabasePathRule) {
    struct Case {
        std::string folder;
        std::string path;
    };
    const std::string base = tmp.path();
    const Case cases[] = {
        {base, base + "/fuse.sqlite"},
        {base + "/", base + "/fuse.sqlite"},
        {base + "/C:\\data", base + "/C:\\data/fuse.sqlite"},
    };
    mkdir((base + "/C:\\data").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        auto client = makeClient(timings);
        EXPECT_TRUE(client->initFuseDatabase(c.folder));
        EXPECT_EQ(client->fuseDatabasePath(), c.path);
        EXPECT_NE(client->autoDeleteDaemon(), nullptr);
    }
    // A folder that cannot hold the database: false, and no auto-delete thread.
    auto client = makeClient(timings);
    EXPECT_FALSE(client->initFuseDatabase(base + "/missing/folder"));
    EXPECT_EQ(client->autoDeleteDaemon(), nullptr);
}

TEST_F(ActionTest, AgentDatabaseWrappers) {
    auto client = makeClient(timings);
    KXFolder team(1, "Team");
    team.setKestrelixIds(spaceId, 0);
    Json::Value entries = client->getFolderEntries(&team, "/docs");
    ASSERT_TRUE(entries.isArray()) << entries.toStyledString();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(client->hasOnlyLocalFiles(&team, "/"));

    KXClient broken(agent.pipePath(), tmp.path() + "/missing/agent.sqlite", &fs, 0, false,
                    timings);
    struct Case {
        const char* name;
        std::function<void()> call;
        int line;
    };
    const Case cases[] = {
        {"listing", [&] { broken.getFolderEntries(&team, "/docs"); }, 714},
        {"files below", [&] { broken.hasOnlyLocalFiles(&team, "/docs"); }, 848},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const KXFSException& e) {
            EXPECT_EQ(e.sourceFile(), "KXClient");
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.error(), KX_EAGAIN);
            EXPECT_NE(e.message().find("Error opening database"), std::string::npos)
                << e.message();
        }
    }
}

TEST_F(ActionTest, AutoDeleteBookkeeping) {
    auto client = makeClient(timings);
    ASSERT_TRUE(client->initFuseDatabase(tmp.path()));
    const std::string db = client->fuseDatabasePath();
    logSetLevel(2);

    // A node without agent file id: only the DEBUG lines, no rows.
    KXFile local(2, "new.txt");
    client->openHandle(&local);
    client->closeHandle(&local);
    client->markDownloaded(&local);
    client->deleteAutoDelete(&local);
    EXPECT_EQ(log.count("Ignoring KXClient::openHandle: new.txt"), 1);
    EXPECT_EQ(log.count("Ignoring KXClient::closeHandle: new.txt"), 1);
    EXPECT_FALSE(local.hasLocalCopy());
    EXPECT_TRUE(autoDeleteRows(db).empty());

    // Open twice without local copy, close once: one handle left.
    client->openHandle(node.get());
    client->openHandle(node.get());
    node->setCached(true);
    client->closeHandle(node.get());
    ASSERT_EQ(autoDeleteRows(db).count(fileId), 1u);
    EXPECT_EQ(autoDeleteRows(db)[fileId].openCount, 1);
    // The last close of a file that is not cached drops its row.
    node->setCached(false);
    client->closeHandle(node.get());
    EXPECT_EQ(autoDeleteRows(db).count(fileId), 0u);

    client->markDownloaded(node.get());
    EXPECT_TRUE(node->hasLocalCopy());
    EXPECT_EQ(autoDeleteRows(db).count(fileId), 1u);
    client->deleteAutoDelete(node.get());
    EXPECT_EQ(autoDeleteRows(db).count(fileId), 0u);
}

}  // namespace
