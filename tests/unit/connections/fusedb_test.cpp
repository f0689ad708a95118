// fuse.sqlite: the schema check at start-up and the auto-delete rows, on real database files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "connections/DBCon.h"
#include "platform/clock.h"
#include "support/db_fixture.h"

namespace {

using Row = std::tuple<int64_t, int64_t, int64_t>;  // FileID, OpenCnt, ExpireTimeStamp

// Cuts microseconds down to whole seconds, the unit of ExpireTimeStamp: 1999999 gives 1.
uint32_t now() { return static_cast<uint32_t>(nowMicros() / 1000000u); }

// A statement that fails, as one operation meets it: the operation, the statement's text for the
// second the operation ran in, and the library's words.
struct StatementCase {
    const char* operation;
    std::function<void(FuseDBCon&)> call;
    std::function<std::string(uint32_t)> statement;
    const char* library;
};

const char kRefuseInserts[] =
    "CREATE TRIGGER refuse BEFORE INSERT ON tbl_auto_delete "
    "BEGIN SELECT RAISE(FAIL, 'refused'); END";

// The inserts after a successful update, refused by kRefuseInserts.
const std::vector<StatementCase>& refusedInsertCases() {
    static const std::vector<StatementCase> cases = {
        {"openAutoDeleteFile", [](FuseDBCon& c) { c.openAutoDeleteFile(3000000000u, false); },
         [](uint32_t) {
             return std::string("INSERT INTO tbl_auto_delete(FileID, OpenCnt, ExpireTimeStamp) "
                                "VALUES(3000000000, 1, 0)");
         },
         "refused"},
        {"updateAutoDeleteFile", [](FuseDBCon& c) { c.updateAutoDeleteFile(8, true); },
         [](uint32_t t) {
             return "INSERT INTO tbl_auto_delete(FileID, ExpireTimeStamp) VALUES(8, " +
                    std::to_string(t) + ")";
         },
         "refused"},
    };
    return cases;
}

// The first statement of every operation, without tbl_auto_delete.
const std::vector<StatementCase>& missingTableCases() {
    static const std::vector<StatementCase> cases = {
        {"openAutoDeleteFile", [](FuseDBCon& c) { c.openAutoDeleteFile(5, false); },
         [](uint32_t) {
             return std::string(
                 "UPDATE tbl_auto_delete SET OpenCnt = OpenCnt + 1  WHERE FileID = 5");
         },
         "no such table: tbl_auto_delete"},
        {"closeAutoDeleteFile", [](FuseDBCon& c) { c.closeAutoDeleteFile(5); },
         [](uint32_t t) {
             return "UPDATE tbl_auto_delete SET OpenCnt = OpenCnt - 1,   ExpireTimeStamp = " +
                    std::to_string(t) + " WHERE OpenCnt > 0 AND FileID = 5";
         },
         "no such table: tbl_auto_delete"},
        {"updateAutoDeleteFile", [](FuseDBCon& c) { c.updateAutoDeleteFile(5, true); },
         [](uint32_t t) {
             return "UPDATE tbl_auto_delete SET ExpireTimeStamp = " + std::to_string(t) +
                    " WHERE FileID = 5";
         },
         "no such table: tbl_auto_delete"},
        {"deleteAutoDeleteFile", [](FuseDBCon& c) { c.deleteAutoDeleteFile(5); },
         [](uint32_t) { return std::string("DELETE FROM tbl_auto_delete  WHERE FileID = 5"); },
         "no such table: tbl_auto_delete"},
        {"getExpiredCAutoDeleteFiles",
         [](FuseDBCon& c) { EXPECT_TRUE(c.getExpiredCAutoDeleteFiles(60).empty()); },
         [](uint32_t t) {
             return "SELECT FileID FROM tbl_auto_delete  WHERE OpenCnt = 0 AND ExpireTimeStamp < " +
                    std::to_string(t - 60);
         },
         "no such table: tbl_auto_delete"},
        {"initFuseDatabase",
         [](FuseDBCon& c) {
             EXPECT_FALSE(c.initFuseDatabase()) << "the reset fails without the table";
         },
         [](uint32_t t) {
             return "UPDATE tbl_auto_delete Set OpenCnt = 0, ExpireTimeStamp = " +
                    std::to_string(t) + " WHERE OpenCnt > 0";
         },
         "no such table: tbl_auto_delete"},
    };
    return cases;
}

// A connection as a test uses it: one kept elsewhere, or one of its own for one call.
class Connection {
public:
    explicit Connection(FuseDBCon& kept) : m_con(&kept) {}
    explicit Connection(std::unique_ptr<FuseDBCon> own) : m_own(std::move(own)), m_con(m_own.get()) {}
    FuseDBCon* operator->() const { return m_con; }
    FuseDBCon& operator*() const { return *m_con; }

private:
    std::unique_ptr<FuseDBCon> m_own;
    FuseDBCon* m_con;
};

class FuseDatabase : public testing::Test {
protected:
    FuseDatabase() : m_file(m_dir.file("fuse.sqlite")) {}

    bool init(bool verbose = false) {
        FuseDBCon con(m_file, verbose);
        bool ok = con.initFuseDatabase();
        // The connection ends with this call, so its message is kept for the assertions that
        // follow.
        m_lastError = con.getError();
        return ok;
    }

    std::vector<Row> rows() {
        dbtest::Sqlite db(m_file);
        std::vector<Row> result;
        // The values come back as text and are turned into numbers here. The sort by FileID lets a
        // test compare whole vectors whatever the order of the inserts.
        for (const auto& r : db.rows("SELECT FileID, OpenCnt, ExpireTimeStamp FROM "
                                     "tbl_auto_delete ORDER BY FileID")) {
            result.emplace_back(std::stoll(r[0]), std::stoll(r[1]), std::stoll(r[2]));
        }
        return result;
    }

    // Replaces the whole content, so it can be called again in a repeated body. The INSERT names
    // no columns and relies on the table's order: FileID, OpenCnt, ExpireTimeStamp.
    void put(const std::vector<Row>& wanted) {
        dbtest::Sqlite db(m_file);
        db.exec("DELETE FROM tbl_auto_delete");
        for (const Row& r : wanted) {
            db.exec("INSERT INTO tbl_auto_delete VALUES (" + std::to_string(std::get<0>(r)) + ", " +
                    std::to_string(std::get<1>(r)) + ", " + std::to_string(std::get<2>(r)) + ")");
        }
    }

    // Runs body until it ran within one second (bounded), so that "now" as the code under test
    // read it is known; returns that second.
    uint32_t inOneSecond(const std::function<void(uint32_t)>& body) {
        // The body may run more than once, so it has to set up its own rows. If it starts in
        // second 100 and the clock shows 101 afterwards, the result is dropped and it runs again
        // with 101.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const uint32_t before = now();
            body(before);
            if (now() == before) {
                return before;
            }
        }
        // This marks the test as failed without stopping it; the caller goes on with 0 as the
        // second.
        ADD_FAILURE() << "the clock kept moving";
        return 0;
    }

    // Runs one operation on the (verbose) connection that connection() gives and expects exactly
    // one line for it, and the error flag.
    void expectOneLine(const dbtest::LogCapture& log, const StatementCase& c,
                       const std::function<Connection()>& connection) {
        SCOPED_TRACE(c.operation);
        std::vector<std::string> lines;
        uint32_t t = inOneSecond([&](uint32_t) {
            const size_t before = log.lines("DBCon").size();
            Connection con = connection();
            c.call(*con);
            EXPECT_TRUE(con->isError());
            lines = log.lines("DBCon");
            lines.erase(lines.begin(), lines.begin() + before);
        });
        const std::string text =
            "Error executing query \"" + c.statement(t) + "\" SQLITE Error: " + c.library;
        EXPECT_EQ(lines, std::vector<std::string>{"DBCon::DBCon::" + std::string(c.operation) +
                                                  "() failed: " + text});
    }

    // Has to stay ahead of m_file: members are built in the order of declaration, and the
    // constructor asks the folder for the path.
    dbtest::TempDir m_dir;
    std::string m_file;
    std::string m_lastError;
};

TEST_F(FuseDatabase, ANewFileGetsSchemaVersion1AndAReopenChangesOnlyTheOpenCounts) {
    ASSERT_TRUE(init()) << m_lastError;
    {
        dbtest::Sqlite db(m_file);
        EXPECT_EQ(db.rows("SELECT dbVersion FROM tbl_version"),
                  (std::vector<std::vector<std::string>>{{"1"}}));
        EXPECT_EQ(db.scalar("SELECT count(*) FROM tbl_auto_delete"), 0);
        // sqlite_master keeps the text of the CREATE statement, so this fixes the column names,
        // the default of 0 and the spacing too.
        EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master WHERE name = 'tbl_auto_delete'")[0][0],
                  "CREATE TABLE tbl_auto_delete (FileID INTEGER NOT NULL PRIMARY KEY, OpenCnt "
                  "INTEGER NOT NULL DEFAULT 0, ExpireTimeStamp INTEGER NOT NULL)");
    }
    // Left open at the last stop: counts above 0 become 0 and idle from this start on.
    uint32_t start = inOneSecond([&](uint32_t) {
        // Rows 1 and 3 were held, so they get count 0 and the time of this start, whatever stamp
        // they had. Row 2 was idle and keeps 600. The rows are set inside the body because a
        // repeated start would find the counts already at 0 and leave the stamp of the earlier
        // second.
        put({{1, 2, 500}, {2, 0, 600}, {3, 1, 0}});
        ASSERT_TRUE(init()) << m_lastError;
    });
    EXPECT_EQ(rows(), (std::vector<Row>{{1, 0, start}, {2, 0, 600}, {3, 0, start}}));
    dbtest::Sqlite db(m_file);
    // Two starts have run by now, and the second must not add a version row.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM tbl_version"), 1);
}

// The database and the files the library keeps beside it are the user's alone, whatever the
// umask lets a new file have.
TEST_F(FuseDatabase, TheFileAndItsLogAndIndexAreMadePrivate) {
    const mode_t umaskBefore = umask(022);
    {
        FuseDBCon con(m_file, false);
        EXPECT_TRUE(con.initFuseDatabase()) << con.getError();
        con.openAutoDeleteFile(7, false);
        // While the connection is open, the write-ahead log and its index are there.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            struct stat st;
            ASSERT_EQ(stat((m_file + suffix).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
    umask(umaskBefore);
}

TEST_F(FuseDatabase, AStoredVersion0IsUpgradedInPlace) {
    {
        dbtest::Sqlite db(m_file);
        // Only the version table exists here, so the upgrade has to create the auto-delete table
        // itself.
        db.exec("CREATE TABLE tbl_version (dbVersion INTEGER NOT NULL PRIMARY KEY);"
                "INSERT INTO tbl_version VALUES (0)");
    }
    ASSERT_TRUE(init()) << m_lastError;
    // Reading the rows needs the new table, so this checks that it was created as well as that it
    // is empty.
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(init()) << "the last version row, 1, wins: " << m_lastError;
}

TEST_F(FuseDatabase, ANewerSchemaIsRefusedAndLeftUntouched) {
    {
        dbtest::Sqlite db(m_file);
        // The held row is there to show the order of steps. If the reset of open counts ran before
        // the version check, 3 and 100 would turn into 0 and the current time.
        db.exec("CREATE TABLE tbl_version (dbVersion INTEGER NOT NULL PRIMARY KEY);"
                "INSERT INTO tbl_version VALUES (2);"
                "CREATE TABLE tbl_auto_delete (FileID INTEGER NOT NULL PRIMARY KEY, "
                "OpenCnt INTEGER NOT NULL DEFAULT 0, ExpireTimeStamp INTEGER NOT NULL, Extra TEXT);"
                "INSERT INTO tbl_auto_delete VALUES (7, 3, 100, 'v2')");
    }
    dbtest::LogCapture log(m_dir);
    // Verbose, because the refusal is written to the log only then; the message itself is kept
    // either way.
    EXPECT_FALSE(init(true));
    const std::string text = "Downgrading FUSE database version 2 to version 1 is not possible.";
    EXPECT_EQ(m_lastError, text);
    EXPECT_EQ(log.lines("DBCon"),
              std::vector<std::string>{"DBCon::initFuseDatabase() failed: " + text});

    dbtest::Sqlite db(m_file);
    EXPECT_EQ(db.rows("SELECT dbVersion FROM tbl_version"),
              (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_EQ(db.rows("SELECT * FROM tbl_auto_delete"),
              (std::vector<std::vector<std::string>>{{"7", "3", "100", "v2"}}));
}

TEST_F(FuseDatabase, AVersionOutside32BitsIsRefusedAndNamedAsA32BitConversionReadsIt) {
    // The named value is the stored one held within the signed 32-bit range and then printed as
    // unsigned. 4294967297 stops at 2147483647, -1 prints as 4294967295, and -9999999999 stops at
    // -2147483648, which prints as 2147483648.
    const struct {
        const char* stored;
        const char* named;
    } cases[] = {
        {"4294967297", "2147483647"},  // its low 32 bits would be 1, the current version
        {"4294967296", "2147483647"},  // ... or 0, a version to be created
        {"-1", "4294967295"},
        {"-9999999999", "2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        {
            dbtest::Sqlite db(m_file);
            // The table is made anew for each case, so that it holds one version row and nothing
            // from the case before.
            db.exec("DROP TABLE IF EXISTS tbl_version;"
                    "CREATE TABLE tbl_version (dbVersion INTEGER NOT NULL PRIMARY KEY);"
                    "INSERT INTO tbl_version VALUES (" + std::string(c.stored) + ")");
        }
        EXPECT_FALSE(init());
        EXPECT_EQ(m_lastError, "Downgrading FUSE database version " + std::string(c.named) +
                                   " to version 1 is not possible.");
        dbtest::Sqlite db(m_file);
        EXPECT_EQ(db.rows("SELECT dbVersion FROM tbl_version"),
                  (std::vector<std::vector<std::string>>{{c.stored}}));
        // The refusal comes before anything is created, also for the negative versions, which are
        // not taken for old ones to be upgraded.
        EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'tbl_auto_delete'"),
                  0);
    }
}

// The row operations run on a connection made for each (as a caller may still do) and on one
// connection kept for all of them (as the agent client does); both must give the same rows, errors
// and log lines.
class FuseRows : public FuseDatabase, public testing::WithParamInterface<bool> {
protected:
    ~FuseRows() override { m_kept.reset(); }

    // The connection for the next operation: the kept one, renewed as the agent client renews it
    // for each call, or a new one that closes again at the end of the expression that asked for
    // it, as one made on the stack for the call.
    Connection db(bool verbose = false) {
        if (!GetParam()) {
            return Connection(std::make_unique<FuseDBCon>(m_file, verbose));
        }
        if (!m_kept) {
            m_kept = std::make_unique<FuseDBCon>(m_file, verbose);
        }
        m_kept->setVerbose(verbose);
        m_kept->renew();
        return Connection(*m_kept);
    }
    void closeKept() { m_kept.reset(); }

    std::unique_ptr<FuseDBCon> m_kept;
};

INSTANTIATE_TEST_SUITE_P(Connection, FuseRows, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "KeptForAll" : "NewForEach";
                         });

TEST_P(FuseRows, OpensAndClosesCountHandles) {
    ASSERT_TRUE(init());
    const uint32_t id = 42;
    db()->openAutoDeleteFile(id, false);
    EXPECT_EQ(rows(), (std::vector<Row>{{id, 1, 0}}));
    db()->openAutoDeleteFile(id, true);  // a row exists: counted whatever the copy
    EXPECT_EQ(rows(), (std::vector<Row>{{id, 2, 0}}));

    // A row made by an open cannot expire while it is held, whatever its old stamp.
    EXPECT_TRUE(db()->getExpiredCAutoDeleteFiles(0).empty());

    uint32_t closed = inOneSecond([&](uint32_t) {
        put({{id, 2, 0}});
        db()->closeAutoDeleteFile(id);
    });
    EXPECT_EQ(rows(), (std::vector<Row>{{id, 1, closed}}));
    put({{id, 0, 77}});
    db()->closeAutoDeleteFile(id);  // at count 0: nothing changes, not even the stamp
    EXPECT_EQ(rows(), (std::vector<Row>{{id, 0, 77}}));

    // A file with a local copy and no row stays untracked.
    db()->openAutoDeleteFile(43, true);
    EXPECT_EQ(rows(), (std::vector<Row>{{id, 0, 77}}));

    db()->deleteAutoDeleteFile(id);
    EXPECT_TRUE(rows().empty());
}

TEST_P(FuseRows, UpdateStampsAndInsertsOnlyWhenAsked) {
    ASSERT_TRUE(init());
    db()->updateAutoDeleteFile(9, false);
    EXPECT_TRUE(rows().empty());

    uint32_t second = inOneSecond([&](uint32_t) {
        put({{5, 2, 100}});
        db()->updateAutoDeleteFile(9, true);
        db()->updateAutoDeleteFile(5, false);
    });
    EXPECT_EQ(rows(), (std::vector<Row>{{5, 2, second}, {9, 0, second}}));
}

TEST_P(FuseRows, ExpiryIsStrictAndSkipsHeldRows) {
    ASSERT_TRUE(init());
    std::vector<int32_t> expired;
    inOneSecond([&](uint32_t t) {
        const int64_t cutOff = int64_t(t) - 100;
        put({{1, 0, cutOff - 1}, {2, 0, cutOff}, {3, 0, cutOff + 1}, {4, 1, cutOff - 50},
             {5, 0, 0}, {6, 0, cutOff - 2}});
        expired = db()->getExpiredCAutoDeleteFiles(100);
    });
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, (std::vector<int32_t>{1, 5, 6}));

    // A close stamps now: with 0 seconds the cut-off is now itself, which the stamp equals.
    inOneSecond([&](uint32_t) {
        put({{7, 1, 0}});
        db()->closeAutoDeleteFile(7);
        expired = db()->getExpiredCAutoDeleteFiles(0);
    });
    EXPECT_TRUE(expired.empty());
}

TEST_P(FuseRows, FileIdsAbove31BitsComeBackUnchanged) {
    ASSERT_TRUE(init());
    const uint32_t high = 3000000000u;
    db()->openAutoDeleteFile(high, false);
    EXPECT_EQ(rows(), (std::vector<Row>{{int64_t(high), 1, 0}}));
    put({{int64_t(high), 0, 1}, {int64_t(UINT32_MAX), 0, 1}});
    std::vector<int32_t> expired = db()->getExpiredCAutoDeleteFiles(10);
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(expired[0]), high);
    EXPECT_EQ(static_cast<uint32_t>(expired[1]), UINT32_MAX);
}

TEST_P(FuseRows, AnUnopenableFileLogsEachOperationAndExecutesNothing) {
    m_file = m_dir.file("missing/fuse.sqlite");
    const std::string openError =
        "Error opening database \"" + m_file + "\" SQLITE Error: unable to open database file";
    dbtest::LogCapture log(m_dir);
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        const size_t before = log.lines("DBCon").size();
        db(verbose)->openAutoDeleteFile(1, false);
        db(verbose)->closeAutoDeleteFile(1);
        db(verbose)->updateAutoDeleteFile(1, true);
        db(verbose)->deleteAutoDeleteFile(1);
        EXPECT_TRUE(db(verbose)->getExpiredCAutoDeleteFiles(1).empty());
        FuseDBCon con(m_file, verbose);
        EXPECT_FALSE(con.initFuseDatabase());
        EXPECT_EQ(con.getError(), openError);
        std::vector<std::string> lines = log.lines("DBCon");
        lines.erase(lines.begin(), lines.begin() + before);
        if (!verbose) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "DBCon::DBCon::openAutoDeleteFile() failed: " + openError,
                             "DBCon::DBCon::closeAutoDeleteFile() failed: " + openError,
                             "DBCon::DBCon::updateAutoDeleteFile() failed: " + openError,
                             "DBCon::DBCon::deleteAutoDeleteFile() failed: " + openError,
                             "DBCon::DBCon::getExpiredCAutoDeleteFiles() failed: " + openError,
                             "DBCon::initFuseDatabase() failed: " + openError,
                         }));
    }
}

// Each failing statement is logged with its exact text, and nothing runs after it.
TEST_P(FuseRows, AFailingStatementIsLoggedWithItsTextAndEndsTheOperation) {
    ASSERT_TRUE(init());
    {
        // Inserts refused, so that the statements after a successful update show too.
        dbtest::Sqlite db(m_file);
        db.exec(kRefuseInserts);
    }
    dbtest::LogCapture log(m_dir);
    for (const StatementCase& c : refusedInsertCases()) {
        expectOneLine(log, c, [&] { return db(true); });
    }

    // Without the table every first statement fails, and the insert after it does not run.
    {
        dbtest::Sqlite db(m_file);
        db.exec("DROP TABLE tbl_auto_delete");
    }
    for (const StatementCase& c : missingTableCases()) {
        expectOneLine(log, c, [&] { return db(true); });
    }
}

// Another connection changes the schema after the kept connection has prepared every statement:
// each statement is prepared again and meets the change as a new connection would, with the same
// words in its line.
TEST_F(FuseDatabase, AKeptConnectionMeetsASchemaChangedAfterItsStatementsWerePrepared) {
    dbtest::LogCapture log(m_dir);
    const struct {
        const char* change;
        const std::vector<StatementCase>& cases;
    } changes[] = {
        {kRefuseInserts, refusedInsertCases()},
        {"DROP TABLE tbl_auto_delete", missingTableCases()},
    };
    int files = 0;
    for (const auto& change : changes) {
        for (const StatementCase& c : change.cases) {
            m_file = m_dir.file("fuse-" + std::to_string(++files) + ".sqlite");
            ASSERT_TRUE(init()) << m_lastError;
            FuseDBCon con(m_file, true);
            // Runs each of the row statements once.
            con.openAutoDeleteFile(1, false);
            con.closeAutoDeleteFile(1);
            con.updateAutoDeleteFile(2, true);
            con.deleteAutoDeleteFile(1);
            con.getExpiredCAutoDeleteFiles(0);
            ASSERT_FALSE(con.isError()) << con.getError();
            dbtest::Sqlite(m_file).exec(change.change);
            expectOneLine(log, c, [&] { return Connection(con); });
        }
    }
}

// Each operation's commit must not flush: the file is in write-ahead-log mode, and while a held
// connection lives (the kept one itself, or a holder beside new ones) the log is not folded back
// at every close, so nothing an operation wrote is lost to the next one and the rows read back
// whole.
TEST_P(FuseRows, CommitsGoToTheWriteAheadLogWhileAConnectionIsHeld) {
    ASSERT_TRUE(init());
    {
        dbtest::Sqlite db(m_file);
        EXPECT_EQ(db.rows("PRAGMA journal_mode")[0][0], "wal");
    }
    const std::string log = m_file + "-wal";
    {
        std::optional<FuseDBCon> holder;
        if (!GetParam()) {
            holder.emplace(m_file);
            ASSERT_TRUE(holder->holdOpen());
        }
        for (uint32_t id = 1; id <= 3; ++id) {
            Connection con = db();
            con->openAutoDeleteFile(id, false);
            EXPECT_FALSE(con->isError()) << con->getError();
        }
        db()->closeAutoDeleteFile(2);
        struct stat st {};
        EXPECT_TRUE(stat(log.c_str(), &st) == 0 && st.st_size > 0)
            << "the log was folded back at a close";
        closeKept();
    }
    std::vector<Row> got = rows();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<1>(got[0]), 1);
    EXPECT_EQ(std::get<1>(got[1]), 0);
    EXPECT_NEAR(static_cast<double>(std::get<2>(got[1])), now(), 5);
    EXPECT_EQ(std::get<1>(got[2]), 1);
    // A start after the holder is gone still finds the same rows and resets the counts.
    ASSERT_TRUE(init());
    EXPECT_EQ(rows().size(), 3u);
}

TEST_P(FuseRows, AnotherWritersLockFailsARowOperationAtOnce) {
    ASSERT_TRUE(init());
    dbtest::FaultyVfs vfs;
    // The kept connection has opened and run its statements before it meets the lock.
    db()->openAutoDeleteFile(4, false);
    ASSERT_EQ(rows(), (std::vector<Row>{{4, 1, 0}}));
    dbtest::Sqlite writer(m_file);
    writer.exec("BEGIN IMMEDIATE");
    vfs.resetCounts();

    Connection con = db();
    con->closeAutoDeleteFile(4);
    EXPECT_TRUE(con->isError());
    const std::string tail = "\" SQLITE Error: database is locked";
    EXPECT_EQ(con->getError().compare(con->getError().size() - tail.size(), tail.size(), tail), 0)
        << con->getError();
    EXPECT_EQ(vfs.busyAnswers(), 1) << "no busy handler retried the lock";
    writer.exec("COMMIT");
    EXPECT_EQ(rows(), (std::vector<Row>{{4, 1, 0}}));

    // Once the writer is done the next operation counts again, also on the connection that met
    // the lock.
    uint32_t closed = inOneSecond([&](uint32_t) {
        put({{4, 1, 0}});
        db()->closeAutoDeleteFile(4);
    });
    EXPECT_EQ(rows(), (std::vector<Row>{{4, 0, closed}}));
    closeKept();
}

// A close that also deletes the row runs both statements in one transaction. Whatever the file
// meets, it must leave the rows, the error and the log lines that the close and then the delete,
// each on its own, leave on a database in the same state.
TEST_P(FuseRows, ACloseWithItsDeleteEndsAsTheTwoOperationsEachOnItsOwn) {
    const uint32_t id = 6;
    using Holder = std::vector<std::unique_ptr<dbtest::Sqlite>>;
    struct Case {
        const char* name;
        std::vector<Row> before;
        bool rollbackJournal;  // the file in the rollback journal, where a reader blocks a commit
        std::function<void(const std::string& file, Holder& held)> fault;
    };
    auto exec = [](std::string sql) {
        return [sql](const std::string& file, Holder&) { dbtest::Sqlite(file).exec(sql); };
    };
    auto refuse = [&](const char* statement, const char* raise) {
        return exec(std::string("CREATE TRIGGER refuse BEFORE ") + statement +
                    " ON tbl_auto_delete BEGIN SELECT RAISE(" + raise + "); END");
    };
    auto hold = [](const char* first, const char* second) {
        return [first, second](const std::string& file, Holder& held) {
            held.push_back(std::make_unique<dbtest::Sqlite>(file));
            held.back()->exec(first);
            held.back()->exec(second);
        };
    };
    auto none = [](const std::string&, Holder&) {};
    const Case cases[] = {
        {"a row held twice", {{id, 2, 0}, {7, 1, 0}}, false, none},
        {"a row held once", {{id, 1, 0}}, false, none},
        {"a row at count 0", {{id, 0, 5}}, false, none},
        {"no row", {{7, 1, 0}}, false, none},
        {"the update refused", {{id, 1, 0}}, false, refuse("UPDATE", "FAIL, 'refused'")},
        {"the delete refused", {{id, 1, 0}}, false, refuse("DELETE", "FAIL, 'refused'")},
        {"the update aborted", {{id, 1, 0}}, false, refuse("UPDATE", "ABORT, 'aborted'")},
        {"the delete rolled back",
         {{id, 1, 0}},
         false,
         refuse("DELETE", "ROLLBACK, 'rolled back'")},
        {"no table", {{id, 1, 0}}, false, exec("DROP TABLE tbl_auto_delete")},
        {"another writer's lock", {{id, 1, 0}}, false, hold("BEGIN IMMEDIATE", "SELECT 1")},
        {"another writer's lock, rollback journal",
         {{id, 1, 0}},
         true,
         hold("BEGIN IMMEDIATE", "SELECT 1")},
        {"a reader, rollback journal, the update changes the row",
         {{id, 1, 0}},
         true,
         hold("BEGIN", "SELECT * FROM tbl_auto_delete")},
        {"a reader, rollback journal, only the delete changes the row",
         {{id, 0, 5}},
         true,
         hold("BEGIN", "SELECT * FROM tbl_auto_delete")},
        {"a reader, rollback journal, no row",
         {{7, 1, 0}},
         true,
         hold("BEGIN", "SELECT * FROM tbl_auto_delete")},
        {"the path became a folder",
         {{id, 1, 0}},
         false,
         [](const std::string& file, Holder&) {
             for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                 std::remove((file + suffix).c_str());
             }
             mkdir(file.c_str(), 0700);
         }},
    };
    struct Outcome {
        std::vector<std::string> lines;
        std::optional<std::vector<Row>> rows;
        bool error = false;
        std::string errorText;
    };
    dbtest::LogCapture log(m_dir);
    int files = 0;
    // One file per run: the case's rows, then (on the kept connection) every statement prepared
    // and run once before the fault, which the call then meets.
    auto run = [&](const Case& c, bool together) {
        Outcome out;
        m_file = m_dir.file("close-" + std::to_string(++files) + ".sqlite");
        EXPECT_TRUE(init()) << m_lastError;
        put(c.before);
        if (c.rollbackJournal) {
            dbtest::Sqlite(m_file).exec("PRAGMA journal_mode=DELETE");
        }
        FuseDBCon con(m_file, true);
        if (GetParam()) {
            con.openAutoDeleteFile(99, false);
            con.closeAutoDeleteFile(99);
            con.deleteAutoDeleteFile(99);
            EXPECT_FALSE(con.isError()) << con.getError();
            con.renew();
        }
        Holder held;
        c.fault(m_file, held);
        const size_t before = log.lines("DBCon").size();
        if (together) {
            con.closeAndDeleteAutoDeleteFile(id);
        } else {
            con.closeAutoDeleteFile(id);
            con.deleteAutoDeleteFile(id);
        }
        held.clear();
        out.lines = log.lines("DBCon");
        out.lines.erase(out.lines.begin(), out.lines.begin() + before);
        for (std::string& line : out.lines) {
            for (size_t at; (at = line.find(m_file)) != std::string::npos;) {
                line.replace(at, m_file.size(), "<file>");
            }
        }
        out.error = con.isError();
        out.errorText = con.getError();
        for (size_t at; (at = out.errorText.find(m_file)) != std::string::npos;) {
            out.errorText.replace(at, m_file.size(), "<file>");
        }
        struct stat st {};
        if (stat(m_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            dbtest::Sqlite(m_file).scalar("SELECT count(*) FROM sqlite_master WHERE name = "
                                          "'tbl_auto_delete'") == 1) {
            out.rows = rows();
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome apart, together;
        inOneSecond([&](uint32_t) {
            apart = run(c, false);
            together = run(c, true);
        });
        EXPECT_EQ(together.lines, apart.lines);
        EXPECT_EQ(together.rows, apart.rows);
        EXPECT_EQ(together.error, apart.error);
        EXPECT_EQ(together.errorText, apart.errorText);
    }
}

}  // namespace
