// The test for agent files anywhere below a folder, on real agent databases built by each test.
#include <gtest/gtest.h>

#include "connections/DBCon.h"
#include "support/db_fixture.h"

namespace {

using dbtest::AgentFile;

// The full text of the query for space 1, which the failure tests find quoted in the error
// message, so a change of spacing in the query breaks them. The flag list holds 4 with each
// combination of 0x08 and 0x10: 4, 4+8=12, 4+16=20 and 4+8+16=28.
const std::string kStatementSpace1 =
    "SELECT F.id FROM tbl_file F WHERE F.SpaceID == 1 AND F.Flags IN (4,12,20,28) AND "
    "F.Path LIKE ? ESCAPE '^' LIMIT 1";

class FilesBelowFolder : public dbtest::AgentDatabaseTest {
protected:
    // Paths are stored as folders with a '/' at both ends. The ids count up, so several rows of
    // one test never clash.
    void add(const std::string& path, int64_t flags, int64_t space = 1) {
        ++m_lastId;
        AgentFile f = file(m_lastId, path, "f" + std::to_string(m_lastId));
        f.flags = flags;
        f.spaceId = space;
        dbtest::insertFile(m_db, f);
    }

    // Asks on a new connection each time. The error check matters because a failed query also
    // answers false, which would otherwise pass for "agent files found".
    bool onlyLocal(const std::string& folder, uint32_t space = 1) {
        FuseDBCon con(m_file);
        bool result = con.hasOnlyLocalFiles(space, folder);
        EXPECT_FALSE(con.isError()) << con.getError();
        return result;
    }

    int64_t m_lastId = 0;
};

TEST_F(FilesBelowFolder, OnlyPlainVisibleFilesCount) {
    struct Case {
        const char* what;
        int64_t flags;
        bool counts;
    };
    // Bit 4 has to be set, and one further bit outside 0x08 and 0x10 is enough to rule the row
    // out: 5 is 4+1, 6 is 4+2, 36 is 4+32, 68 is 4+64 and 132 is 4+128.
    const Case cases[] = {
        {"visible file", 4, true},
        {"with 0x08", 12, true},
        {"with 0x10", 20, true},
        {"with 0x08 and 0x10", 28, true},
        {"folder", 5, false},
        {"trashed", 6, false},
        {"virtual", 36, false},
        {"invisible", 0, false},
        {"bit 0x40", 68, false},
        {"bit 0x80", 132, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the first row that counts would stay and turn the later cases false.
        m_db.exec("DELETE FROM tbl_file");
        add("/a/b/c/", c.flags);  // three levels below /a
        // The answer is the reverse of the flag: one file that counts means the folder does not
        // hold only local files.
        EXPECT_EQ(onlyLocal("/a"), !c.counts);
        EXPECT_EQ(onlyLocal("/"), !c.counts);
        EXPECT_TRUE(onlyLocal("/a", 2)) << "another space";
    }
}

TEST_F(FilesBelowFolder, LooksOnlyBelowThatVeryFolder) {
    add("/axb/", 4);      // '_' must not match 'x'
    add("/a/", 4);        // the parent holds a file
    add("/ab/", 4);       // a name that the folder's name begins
    add("/50%off/", 4);   // '%' must not match "50%off" from "/50%"
    add("/x^y/", 4);
    add("/C_D/deep/", 4); // LIKE compares ASCII letters without case
    struct Case {
        const char* folder;
        bool onlyLocal;
    };
    // '_' and '%' are wildcards of LIKE, so they must be escaped in the folder's name but not in
    // the pattern's own tail. Unescaped, "/a_b" would match "/axb/", and "/50%/" followed by
    // anything would match "/50%off/". The escape character '^' needs the same care, or "/x^y"
    // would not find its own row.
    const Case cases[] = {
        {"/a_b", true},    // does not see /axb/
        {"/c_d", false},   // sees /C_D/deep/
        {"/cxd", true},
        {"/a", false},
        {"/a/", false},    // a trailing '/' is not doubled
        {"/50%", true},
        {"/50%off", false},
        {"/x^y", false},
        {"/x^", true},
        {"/x", true},
        {"/axb", false},
        {"/ax", true},
        {"/c_d/deep", false},
        {"/c_d/dee", true},
        {"/a%", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(onlyLocal(c.folder), c.onlyLocal);
    }
}

TEST_F(FilesBelowFolder, AnEmptyTreeHoldsOnlyLocalFiles) {
    // A row elsewhere shows that "/empty" is judged by its path and not by an empty table; the
    // root sees that same row.
    add("/other/", 4);
    EXPECT_TRUE(onlyLocal("/empty"));
    EXPECT_FALSE(onlyLocal("/"));
}

TEST(FilesBelowFolderFailures, AreFalseWithTheErrorFlagAndTheLibrarysMessage) {
    dbtest::TempDir dir;
    struct Case {
        const char* what;
        std::string file;
        std::string text;
    };
    // SQLite creates a missing file but not a missing folder, so this path fails at the open. The
    // second case gets past the open and fails only at the statement.
    const std::string missing = dir.file("no-such-folder/agent.sqlite");
    const Case cases[] = {
        {"cannot open", missing,
         "Error opening database \"" + missing + "\" SQLITE Error: unable to open database file"},
        {"no tables", dir.file("empty.sqlite"),
         "Error executing query \"" + kStatementSpace1 +
             "\" SQLITE Error: no such table: tbl_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FuseDBCon con(c.file);
        // False is also the answer for a folder with agent files, so a caller has to look at
        // isError() to tell the two apart.
        EXPECT_FALSE(con.hasOnlyLocalFiles(1, "/a"));
        EXPECT_TRUE(con.isError());
        EXPECT_EQ(con.getError(), c.text);
    }
}

TEST_F(FilesBelowFolder, AWritersLockFailsAtOnce) {
    dbtest::FaultyVfs vfs;
    dbtest::Sqlite writer(m_file);
    // Outside write-ahead-log mode an exclusive transaction keeps readers out too, so even this
    // SELECT is refused its lock.
    writer.exec("BEGIN EXCLUSIVE");
    // Reset once the writer holds its lock, so that the count below covers only the query's own
    // attempts.
    vfs.resetCounts();
    FuseDBCon con(m_file);
    EXPECT_FALSE(con.hasOnlyLocalFiles(1, "/a"));
    EXPECT_TRUE(con.isError());
    EXPECT_EQ(con.getError(),
              "Error executing query \"" + kStatementSpace1 +
                  "\" SQLITE Error: database is locked");
    // One refused attempt and no more: the query neither waits for the lock nor tries again.
    EXPECT_EQ(vfs.busyAnswers(), 1);
    writer.exec("COMMIT");

    // The step's own lock refused after a successful prepare is the same failure.
    vfs.refuseSharedLocksAfter(1);
    // A new connection has not read the schema yet, so its prepare uses up the one shared lock
    // that is let through, and the step meets the refusal.
    FuseDBCon second(m_file);
    EXPECT_FALSE(second.hasOnlyLocalFiles(1, "/a"));
    EXPECT_EQ(second.getError(), con.getError());
}

}  // namespace
