// Opening, reopening after a failure, the collations of every connection, and the error report
// with its log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "connections/DBCon.h"
#include "support/db_fixture.h"

namespace {

// Reaches the connection the object opened, to run statements on exactly that connection.
class ConnectionProbe : public FuseDBCon {
public:
    using FuseDBCon::FuseDBCon;
    // The connection object keeps ownership: the pointer is only borrowed, so a test must neither
    // close it nor use it once the object has closed or reopened its database. It is null while
    // nothing is open.
    sqlite3* handle() const { return m_db.get(); }
};

// Returns the first column of every row as text, so a count comes back as "0" rather than 0. The
// query must not yield NULL there, since each value is built from a plain char pointer. SQL that
// does not prepare fails the test and gives an empty list.
std::vector<std::string> column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return values;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        values.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    // Releases the statement, which would otherwise still belong to the connection when its owner
    // closes it.
    sqlite3_finalize(statement);
    return values;
}

TEST(DatabaseConnection, StartsClosedAndOpensOnFirstUse) {
    dbtest::TempDir dir;
    const std::string file = dir.file("new.sqlite");
    ConnectionProbe con(file);
    EXPECT_FALSE(con.isError());
    EXPECT_EQ(con.getError(), "No error msg.");
    EXPECT_EQ(con.handle(), nullptr);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "construction touches no file";

    EXPECT_TRUE(con.openDatabase());
    EXPECT_NE(con.handle(), nullptr);
    EXPECT_EQ(access(file.c_str(), F_OK), 0) << "the default open creates a missing file";
    sqlite3* first = con.handle();
    EXPECT_TRUE(con.openDatabase());
    EXPECT_EQ(con.handle(), first) << "an open, healthy connection is kept";
}

TEST(DatabaseConnection, ReopensAfterAFailureAndClearsTheErrorFlag) {
    dbtest::TempDir dir;
    const std::string file = dir.file("agent.sqlite");
    FuseDBCon con(file);
    // The file exists but has no tables yet: the query fails.
    EXPECT_TRUE(con.getFolderEntries(1, "/").isNull());
    // Fatal on failure, because the rest of the test depends on this flag being set.
    ASSERT_TRUE(con.isError());
    EXPECT_NE(con.getError().find("no such table: tbl_file"), std::string::npos);

    {
        // The block ends the second connection before the object under test queries again.
        dbtest::Sqlite db(file);
        dbtest::createAgentSchema(db);
        // Only id and name are set; the row must turn up in the listing with the other fields at
        // their defaults.
        dbtest::AgentFile f;
        f.id = 5;
        f.name = "arrived";
        dbtest::insertFile(db, f);
    }
    // The same object: the set flag makes the next query reopen, which sees the new schema.
    Json::Value listing = con.getFolderEntries(1, "/");
    EXPECT_FALSE(con.isError()) << con.getError();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["name"].asString(), "arrived");
}

// A kept connection, renewed, must act as one opened now would: when the path has come to name
// another file, or the same file with other access, the next use opens it anew. A temporary table, which lives
// only as long as its connection, tells a kept connection from a new one.
TEST(DatabaseConnection, ReopensWhenThePathNoLongerNamesTheFileItOpened) {
    // One thing that can happen to the file between two uses of a connection. An empty marker list
    // stands for a file without the marker table.
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> change;
        bool reopened;
        std::vector<std::string> marker;  // the marker table's rows as the next use sees them
    };
    // Builds the new database beside the old one and renames it into place, so the path names
    // another file while the open connection still holds the old one. The inner block ends the
    // building connection before the rename.
    auto replaceWith = [](const std::string& file, const char* marker) {
        const std::string other = file + ".new";
        {
            dbtest::Sqlite db(other);
            db.exec("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('" +
                    std::string(marker) + "')");
        }
        ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
    };
    const Case cases[] = {
        {"unchanged", [](const std::string&) {}, false, {"old"}},
        {"written by another connection",
         [](const std::string& file) {
             dbtest::Sqlite(file).exec("UPDATE marker SET v = 'written'");
         },
         false, {"written"}},
        {"replaced", [&](const std::string& file) { replaceWith(file, "new"); }, true, {"new"}},
        {"removed", [](const std::string& file) { ASSERT_EQ(unlink(file.c_str()), 0); }, true, {}},
        {"mode changed",
         [](const std::string& file) { ASSERT_EQ(chmod(file.c_str(), 0600), 0); }, true, {"old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dbtest::TempDir dir;
        const std::string file = dir.file("fuse.sqlite");
        dbtest::Sqlite(file).exec("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('old')");
        // Sets a known starting mode whatever the umask. Under umask 077 the file would already be
        // 0600, and the "mode changed" case would change no mode bits.
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        ConnectionProbe con(file);
        ASSERT_TRUE(con.openDatabase());
        ASSERT_EQ(sqlite3_exec(con.handle(), "CREATE TEMP TABLE probe (x)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        c.change(file);

        con.renew();
        ASSERT_TRUE(con.openDatabase()) << con.getError();
        EXPECT_FALSE(con.isError());
        // A fresh connection has an empty sqlite_temp_master, so the comparison with "probe" is
        // false. For "replaced", kept is false and so is !c.reopened, and they agree.
        const bool kept = column(con.handle(), "SELECT name FROM sqlite_temp_master") ==
                          std::vector<std::string>{"probe"};
        EXPECT_EQ(kept, !c.reopened);
        // Selecting from marker would not even prepare on an empty database and would fail inside
        // column(), so the schema's entries are counted instead.
        if (c.marker.empty()) {
            EXPECT_EQ(column(con.handle(), "SELECT count(*) FROM sqlite_master"),
                      std::vector<std::string>{"0"})
                << "a removed file is made anew, empty, as by a first open";
        } else {
            EXPECT_EQ(column(con.handle(), "SELECT v FROM marker"), c.marker);
        }
    }
}

TEST(DatabaseConnection, AFailedOpenLeavesNoConnection) {
    dbtest::TempDir dir;
    // SQLite creates a missing file but not a missing folder, so this open fails for root too,
    // which a permission-based setup would not ensure.
    const std::string file = dir.file("missing/agent.sqlite");
    ConnectionProbe con(file);
    EXPECT_FALSE(con.openDatabase());
    EXPECT_TRUE(con.isError());
    // SQLite can hand back a handle even when opening fails, so the null check shows that such a
    // handle is not kept.
    EXPECT_EQ(con.handle(), nullptr);
    EXPECT_EQ(con.getError(),
              "Error opening database \"" + file + "\" SQLITE Error: unable to open database file");
    // Opening again tries again (and fails the same way).
    EXPECT_FALSE(con.openDatabase());
    EXPECT_EQ(con.handle(), nullptr);
}

TEST(DatabaseConnection, RegistersBothCollationsOnEveryConnection) {
    dbtest::TempDir dir;
    for (const char* name : {"agent.sqlite", "fuse.sqlite"}) {
        SCOPED_TRACE(name);
        ConnectionProbe con(dir.file(name));
        ASSERT_TRUE(con.openDatabase());
        sqlite3* db = con.handle();
        // The literals are split after \x9F because a hex escape takes every hex digit that
        // follows, and "e" is one. The two words differ only in letter case, so the case-sensitive
        // collation gives 0.
        EXPECT_EQ(column(db, "SELECT 'Stra\xC3\x9F" "e' = 'STRA\xC3\x9F" "E' COLLATE UTF16"),
                  std::vector<std::string>{"0"});
        // Folding É and é needs more than SQLite's built-in NOCASE, which folds ASCII letters
        // only.
        EXPECT_EQ(column(db, "SELECT '\xC3\x89t\xC3\xA9' = '\xC3\xA9T\xC3\x89' COLLATE UTF16CI"),
                  std::vector<std::string>{"1"});
        // Code-unit order: the surrogate pair (U+1F600) before U+E000 before U+FFFD.
        const std::vector<std::string> ordered = column(
            db,
            "SELECT v FROM (SELECT '\xEF\xBF\xBD' AS v UNION ALL SELECT '\xF0\x9F\x98\x80' "
            "UNION ALL SELECT '\xEE\x80\x80' UNION ALL SELECT 'b' UNION ALL SELECT 'B') "
            "ORDER BY v COLLATE UTF16");
        // U+1F600 is the pair D83D DE00 in UTF-16, and D83D is below E000 and FFFD. Plain byte
        // order of the UTF-8 text would put it last, since F0 is above EE and EF.
        EXPECT_EQ(ordered, (std::vector<std::string>{"B", "b", "\xF0\x9F\x98\x80", "\xEE\x80\x80",
                                                     "\xEF\xBF\xBD"}));
    }
}

TEST(DatabaseConnection, ReportQueryErrorSetsTheTextAndLogsOnlyWhenVerbose) {
    dbtest::TempDir dir;
    dbtest::LogCapture log(dir);
    struct Case {
        const char* what;
        // Picks the class. The verbose value reaches only FuseDBCon; the plain DBCon is
        // constructed without it, so that case expects no line despite its true.
        bool fuse;
        bool verbose;
        const char* library;
        std::string text;
        bool logged;
    };
    const Case cases[] = {
        {"verbose", true, true, "no such table: t",
         "Error executing query \"SELECT 1 FROM t\" SQLITE Error: no such table: t", true},
        {"verbose, no library text", true, true, nullptr,
         "Error executing query \"SELECT 1 FROM t\" SQLITE Error: ", true},
        {"not verbose", true, false, "x",
         "Error executing query \"SELECT 1 FROM t\" SQLITE Error: x", false},
        {"plain DBCon", false, true, "x",
         "Error executing query \"SELECT 1 FROM t\" SQLITE Error: x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one log, so each one measures from the count it found: the first goes
        // from 0 to 1, the second from 1 to 2, and the last two stay at 2.
        const size_t before = log.lines("DBCon").size();
        std::unique_ptr<DBCon> con;
        if (c.fuse) {
            con = std::make_unique<FuseDBCon>(dir.file("x.sqlite"), c.verbose);
        } else {
            con = std::make_unique<DBCon>(dir.file("x.sqlite"));
        }
        // The statement and the library's words are handed in directly, so the test needs neither
        // a database file nor a failing query.
        con->reportQueryError("DBCon::probe", "SELECT 1 FROM t", c.library);
        EXPECT_TRUE(con->isError());
        EXPECT_EQ(con->getError(), c.text);
        const std::vector<std::string> lines = log.lines("DBCon");
        if (c.logged) {
            // Must stop the test on a mismatch, because back() on an empty list is undefined.
            ASSERT_EQ(lines.size(), before + 1);
            // The prefix appears twice because the line puts "DBCon::" before the method name,
            // which already carries its own.
            EXPECT_EQ(lines.back(), "DBCon::DBCon::probe() failed: " + c.text);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
}

}  // namespace
