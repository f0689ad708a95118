// The folder listing from the agent database, on real agent databases built by each test.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "connections/DBCon.h"
#include "support/db_fixture.h"

namespace {

using dbtest::AgentFile;

// The expected error texts quote the SQL, so this must match the query character for character,
// double spaces included. Space 1 and the flag list are part of the text, while the path stays a
// "?"; a test that compares against it must therefore list space 1.
const std::string kStatementSpace1 =
    "SELECT F.id, F.CreateTime, F.Flags, F.Permissions, F.Name, V.size FROM tbl_file F  left join "
    "tbl_version V  on F.CurrentVersionID = V.id  WHERE F.SpaceID == 1 AND f.Flags IN "
    "(4,5,12,20,21,28,132,133,140,148,149,156) AND  F.Path == ?";

class FolderListing : public dbtest::AgentDatabaseTest {
protected:
    // The listing's entries by name.
    std::map<std::string, Json::Value> byName(const Json::Value& listing) {
        // The query has no ORDER BY, so tests look entries up by name instead of relying on row
        // order. If two entries had the same name, the later one would replace the earlier, so
        // names must differ within a test.
        std::map<std::string, Json::Value> result;
        for (const Json::Value& entry : listing) {
            result[entry["name"].asString()] = entry;
        }
        return result;
    }
};

TEST_F(FolderListing, ListsOneObjectPerRowWithTheMembersAndTheirTypes) {
    AgentFile f = file(17, "/docs/", "report.txt");
    f.flags = 4;
    // The column holds a decimal number as text: 1604 is 0x0644, whose hex digits become the mode
    // 0644.
    f.permissions = "1604";
    // This is the key the join follows to the version row inserted below, where the size 1234
    // comes from.
    f.versionId = 70;
    f.createTime = 1700000000123.0;
    f.spaceId = 9;
    dbtest::insertFile(m_db, f);
    dbtest::insertVersion(m_db, 70, 1234);
    AgentFile folder = file(18, "/docs/", "sub");
    // 5 is 0x04 | 0x01, a visible folder, against the 4 of the plain file above.
    folder.flags = 5;
    folder.spaceId = 9;
    dbtest::insertFile(m_db, folder);

    FuseDBCon con(m_file);
    Json::Value listing = con.getFolderEntries(9, "/docs");
    ASSERT_FALSE(con.isError()) << con.getError();
    ASSERT_TRUE(listing.isArray());
    ASSERT_EQ(listing.size(), 2u);
    auto entries = byName(listing);

    const Json::Value& e = entries["report.txt"];
    // The checks below cover all eleven members; the count catches one that is added without a
    // check.
    EXPECT_EQ(e.getMemberNames().size(), 11u);
    EXPECT_EQ(e["fileId"].type(), Json::uintValue);
    EXPECT_EQ(e["fileId"].asUInt(), 17u);
    EXPECT_EQ(e["spaceId"].type(), Json::uintValue);
    EXPECT_EQ(e["spaceId"].asUInt(), 9u);
    EXPECT_EQ(e["name"].asString(), "report.txt");
    EXPECT_EQ(e["path"].asString(), "/docs");  // as passed, without the appended '/'
    EXPECT_EQ(e["permissions"].type(), Json::uintValue);
    EXPECT_EQ(e["permissions"].asUInt(), 0644u);
    EXPECT_EQ(e["size"].type(), Json::uintValue);
    EXPECT_EQ(e["size"].asUInt(), 1234u);
    // Milliseconds such as 1700000000123 do not fit in 32 bits, so this member is a real while the
    // other numbers are unsigned integers.
    EXPECT_EQ(e["creationDate"].type(), Json::realValue);
    EXPECT_DOUBLE_EQ(e["creationDate"].asDouble(), 1700000000123.0);
    EXPECT_EQ(e["isDir"], Json::Value(false));
    EXPECT_EQ(e["isTrashed"], Json::Value(false));
    EXPECT_EQ(e["isVirtual"], Json::Value(false));
    EXPECT_EQ(e["isVisible"], Json::Value(true));

    EXPECT_EQ(entries["sub"]["isDir"], Json::Value(true));
    EXPECT_EQ(entries["sub"]["isVisible"], Json::Value(true));
}

// The cases combine single bits: 6 is 0x04 | 0x02, 36 is 0x04 | 0x20 and 68 is 0x04 | 0x40, so
// each of these is visible and is dropped for its other bit alone. 13 is 0x0D, where 0x08 is
// refused only because 0x01 is set too; 12 has the same 0x08 without 0x01 and is listed.
TEST_F(FolderListing, ListsOnlyTheFlagsOfTheFilter) {
    struct Case {
        int64_t flags;
        bool listed;
    };
    const Case cases[] = {
        {4, true},     {5, true},    {12, true},   {132, true},  {156, true},
        {13, false},   // a folder with bit 0x08
        {6, false},    // trashed
        {36, false},   // virtual
        {0, false},    // not visible
        {1, false},    // a folder, but not visible
        {68, false},   // bit 0x40
        {7, false},
    };
    int64_t id = 1;
    for (const Case& c : cases) {
        // The name carries the flags value, so the check below can find the row again.
        AgentFile f = file(id++, "/", "flags-" + std::to_string(c.flags));
        f.flags = c.flags;
        dbtest::insertFile(m_db, f);
    }
    FuseDBCon con(m_file);
    auto entries = byName(con.getFolderEntries(1, "/"));
    ASSERT_FALSE(con.isError()) << con.getError();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // count() is used because operator[] on the map would insert the missing entry.
        EXPECT_EQ(entries.count("flags-" + std::to_string(c.flags)), c.listed ? 1u : 0u);
    }
}

TEST_F(FolderListing, SizesAndIdsAreTheLow32BitsAndAMissingSizeIsTheSigned0) {
    struct Case {
        const char* name;
        int64_t id;
        std::optional<int64_t> versionId;
        bool versionRow;
        std::optional<int64_t> size;
        Json::Value expectedSize;
        uint32_t expectedId;
    };
    // 2^32 + 5 is cut to 5, and 2^32 + 7 to 7. 3000000000 fits in 32 unsigned bits but not in 31,
    // so it would turn negative if it passed through a signed int.
    const int64_t big = int64_t(1) << 32;
    // A size can be missing in three ways: a version row with a null size, a version id without a
    // row, and no version id. The left join yields NULL for all three, which gives a signed 0,
    // while a stored 0 gives an unsigned 0.
    const Case cases[] = {
        {"null-size", 1, 101, true, std::nullopt, Json::Value(Json::Int(0)), 1},
        {"no-version-row", 2, 102, false, std::nullopt, Json::Value(Json::Int(0)), 2},
        {"no-version-id", 3, std::nullopt, false, std::nullopt, Json::Value(Json::Int(0)), 3},
        {"zero-size", 4, 104, true, 0, Json::Value(Json::UInt(0)), 4},
        {"size-2^32+5", 5, 105, true, big + 5, Json::Value(Json::UInt(5)), 5},
        {"size-3e9", 6, 106, true, 3000000000, Json::Value(Json::UInt(3000000000u)), 6},
        {"id-2^32+7", big + 7, 107, true, 10, Json::Value(Json::UInt(10)), 7},
        {"id-3e9", 3000000000, 108, true, 11, Json::Value(Json::UInt(11)), 3000000000u},
    };
    for (const Case& c : cases) {
        AgentFile f = file(c.id, "/", c.name);
        f.versionId = c.versionId;
        dbtest::insertFile(m_db, f);
        if (c.versionRow) {
            // Cases with versionRow set must also have a versionId, since it is dereferenced here.
            dbtest::insertVersion(m_db, *c.versionId, c.size);
        }
    }
    FuseDBCon con(m_file);
    auto entries = byName(con.getFolderEntries(1, "/"));
    ASSERT_FALSE(con.isError()) << con.getError();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(entries.count(c.name), 1u);
        // Looked up by name because the listed id may already be cut to its low 32 bits.
        const Json::Value& e = entries[c.name];
        // The type is compared separately, so that a signed 0 in place of an unsigned one is
        // reported as such.
        EXPECT_EQ(e["size"].type(), c.expectedSize.type());
        EXPECT_EQ(e["size"], c.expectedSize);
        EXPECT_EQ(e["fileId"].type(), Json::uintValue);
        EXPECT_EQ(e["fileId"].asUInt(), c.expectedId);
    }
}

TEST_F(FolderListing, NamesArePassedThroughUtf8AndPermissionsThroughTheModeMapping) {
    struct Case {
        int64_t id;
        std::optional<std::string> name;
        std::optional<std::string> permissions;
        std::string expectedName;
        uint32_t expectedMode;
    };
    const Case cases[] = {
        {1, std::string("bad\xFFname"), std::string("1604"), "bad\xEF\xBF\xBDname", 0644},
        {2, std::string("\xC3\xA9t\xC3\xA9"), std::string("24644"), "\xC3\xA9t\xC3\xA9", 0644},
        {3, std::string("octal"), std::string("420"), "octal", 0124},
        {4, std::nullopt, std::string("30583"), "", 0777},
        {5, std::string("no-permissions"), std::nullopt, "no-permissions", 0},
        {6, std::string("text-permissions"), std::string("rw"), "text-permissions", 0},
    };
    for (const Case& c : cases) {
        // Built directly so that name and permissions can be null. Space, path and flags keep
        // their defaults, which must put the row in space 1 at "/" with listed flags, or the query
        // below would not return it.
        AgentFile f;
        f.id = c.id;
        f.name = c.name;
        f.permissions = c.permissions;
        dbtest::insertFile(m_db, f);
    }
    FuseDBCon con(m_file);
    Json::Value listing = con.getFolderEntries(1, "/");
    ASSERT_FALSE(con.isError()) << con.getError();
    // Keyed by id, because here the name is under test: it may be null in the database or changed
    // by the re-encoding.
    std::map<uint32_t, Json::Value> byId;
    for (const Json::Value& e : listing) {
        byId[e["fileId"].asUInt()] = e;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(byId.count(c.id), 1u);
        EXPECT_EQ(byId[c.id]["name"].asString(), c.expectedName);
        // Null permissions and text without leading digits, such as "rw", both end as mode 0.
        EXPECT_EQ(byId[c.id]["permissions"].asUInt(), c.expectedMode);
    }
}

TEST_F(FolderListing, BindsTheFolderPathWithItsTrailingSlashAndNothingElse) {
    // The rows are near misses of one another: parent, child and grandchild, the same path in
    // another space, a shared prefix ("/a/bc/"), another letter case and a literal "%".
    const struct {
        int64_t id;
        const char* path;
        int64_t space;
    } rows[] = {
        {1, "/", 1},     {2, "/a/", 1},   {3, "/a/b/", 1},  {4, "/a/b/c/", 1},
        {5, "/a/b/", 2}, {6, "/a/bc/", 1}, {7, "/A/B/", 1}, {8, "/%/", 1},
    };
    for (const auto& r : rows) {
        AgentFile f = file(r.id, r.path, "n" + std::to_string(r.id));
        f.spaceId = r.space;
        dbtest::insertFile(m_db, f);
    }
    struct Case {
        uint32_t space;
        std::string folder;
        std::set<uint32_t> ids;
    };
    // "/a/b" finds id 3 and neither its child 4 nor its sibling 6. "/a/b/" gives the same result,
    // so a slash already there is not doubled, and an empty folder means "/". "/%" finds only id
    // 8, so the path is compared as a whole and not as a pattern.
    const Case cases[] = {
        {1, "/", {1}},   {1, "/a", {2}},  {1, "/a/b", {3}}, {1, "/a/b/", {3}},
        {2, "/a/b", {5}}, {1, "/A/B", {7}}, {1, "/%", {8}},  {1, "", {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        FuseDBCon con(m_file);
        Json::Value listing = con.getFolderEntries(c.space, c.folder);
        ASSERT_FALSE(con.isError()) << con.getError();
        std::set<uint32_t> ids;
        for (const Json::Value& e : listing) {
            ids.insert(e["fileId"].asUInt());
            // The member repeats the caller's spelling, so "/a/b" and "/a/b/" give different paths
            // for the same row.
            EXPECT_EQ(e["path"].asString(), c.folder);
        }
        // Comparing whole sets catches a row too many as well as a row missing.
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(FolderListing, AFolderWithoutRowsGivesNullNotAnEmptyArray) {
    AgentFile hidden = file(1, "/empty/", "trashed");
    // The folder has a row, but the flags filter removes it; the result must be the same as for a
    // folder that has none.
    hidden.flags = 6;
    dbtest::insertFile(m_db, hidden);
    for (const char* folder : {"/empty", "/missing"}) {
        SCOPED_TRACE(folder);
        FuseDBCon con(m_file);
        Json::Value listing = con.getFolderEntries(1, folder);
        // A failed query also returns null, so isError() is what tells an empty folder from a
        // failure.
        EXPECT_FALSE(con.isError());
        EXPECT_TRUE(listing.isNull());
        EXPECT_EQ(con.getError(), "No error msg.");
    }
}

// The agent indexes Path in its own order (UTF-16 code units, see the fixture); a lookup through
// the index with another order would miss rows. Paths around the surrogates and U+FFFD tell the
// code-unit order from the code-point order; a malformed folder path is re-encoded before binding.
TEST_F(FolderListing, FindsNonAsciiFoldersThroughTheIndexedCollation) {
    // Some literals are split after an escape because the "b" of "ber" is itself a hex digit and
    // would be read as part of it.
    const std::vector<std::string> folders = {
        "/\xC3\x9C" "ber",                 // Über
        "/\xC3\xBC" "ber",                 // über: a different folder, case matters
        "/\xEF\xBF\xBD",                   // U+FFFD
        "/\xF0\x9F\x98\x80",               // U+1F600, a surrogate pair
        "/\xEE\x80\x80",                   // U+E000, between the surrogates and U+FFFD
        "/z", "/Z", "/a b", "/\xE2\x82\xAC/x",
    };
    int64_t id = 1;
    for (const std::string& folder : folders) {
        // Five rows in each folder make a partial match show up as a wrong count.
        for (int i = 0; i < 5; ++i) {
            dbtest::insertFile(m_db, file(id++, folder + "/", "f" + std::to_string(i)));
        }
    }
    // Confirms that SQLite's planner picks the index for this kind of lookup; otherwise the loop
    // below could pass on a table scan and prove nothing about the index order. Column 3 of the
    // plan row is its description.
    ASSERT_EQ(m_db.rows("EXPLAIN QUERY PLAN SELECT id FROM tbl_file WHERE SpaceID == 1 AND "
                        "Path == '/z/'")[0][3].find("idx_file_space_path") != std::string::npos,
              true);
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        FuseDBCon con(m_file);
        Json::Value listing = con.getFolderEntries(1, folder);
        ASSERT_FALSE(con.isError()) << con.getError();
        EXPECT_EQ(listing.size(), 5u);
    }
    // "/a\xFF" is bound as "/a\uFFFD/"; the member keeps the bytes as they were passed.
    dbtest::insertFile(m_db, file(id++, "/a\xEF\xBF\xBD/", "repaired"));
    // The listing is asked for with the malformed byte, while the stored row has the three bytes
    // of U+FFFD in its place; they meet only if the path is re-encoded before the comparison.
    FuseDBCon con(m_file);
    Json::Value listing = con.getFolderEntries(1, "/a\xFF");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["name"].asString(), "repaired");
    EXPECT_EQ(listing[0]["path"].asString(), "/a\xFF");
}

TEST_F(FolderListing, AQuotedFolderPathStaysAParameter) {
    dbtest::insertFile(m_db, file(1, "/", "top"));
    dbtest::insertFile(m_db, file(2, "/x' OR '1'='1/", "quoted"));
    FuseDBCon con(m_file);
    // As a bound value the quotes are plain characters and the path matches the second row. Pasted
    // into the SQL, they would end the string early and turn the rest into an OR condition, so
    // that row would not be found.
    Json::Value listing = con.getFolderEntries(1, "/x' OR '1'='1");
    ASSERT_FALSE(con.isError()) << con.getError();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["name"].asString(), "quoted");
}

TEST(FolderListingFailures, ReportTheStepThatFailedWithTheLibrarysMessage) {
    dbtest::TempDir dir;
    const std::string missing = dir.file("no-such-folder/agent.sqlite");
    // The two cases stop at successive steps: the first cannot open the file, while the second
    // opens it and then fails to prepare the statement.
    const struct {
        std::string file;
        std::string text;
    } cases[] = {
        {missing,
         "Error opening database \"" + missing + "\" SQLITE Error: unable to open database file"},
        // A database without the tables (the open creates it empty).
        {dir.file("empty.sqlite"),
         "Error preparing query \"" + kStatementSpace1 +
             "\" SQLITE Error: no such table: tbl_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FuseDBCon con(c.file);
        Json::Value listing = con.getFolderEntries(1, "/");
        EXPECT_TRUE(listing.isNull());
        EXPECT_TRUE(con.isError());
        EXPECT_EQ(con.getError(), c.text);
    }
}

class FolderListingUnderFaults : public FolderListing {
protected:
    // Uses m_db straight away and does not call the base SetUp, so the database must be ready once
    // the fixture is constructed. A single transaction commits the 400 rows once instead of once
    // for each insert.
    void SetUp() override {
        // Enough rows for several pages, so a read can fail in the middle of the listing.
        m_db.exec("BEGIN");
        for (int64_t id = 1; id <= 400; ++id) {
            dbtest::insertFile(m_db,
                               file(id, "/big/", "entry-with-a-long-name-" + std::to_string(id)));
        }
        m_db.exec("COMMIT");
    }
};

TEST_F(FolderListingUnderFaults, AWritersLockFailsThePrepareAtOnce) {
    // Declared before both connections and therefore destroyed after them.
    dbtest::FaultyVfs vfs;
    dbtest::Sqlite writer(m_file);
    // An exclusive transaction keeps other connections from reading, and preparing the listing has
    // to read the schema; the error therefore names the prepare, not the execution.
    writer.exec("BEGIN EXCLUSIVE");
    // Drops what the writer's own opening and locking may have counted, so that the figure checked
    // below belongs to the listing.
    vfs.resetCounts();

    FuseDBCon con(m_file);
    Json::Value listing = con.getFolderEntries(1, "/big");
    EXPECT_TRUE(listing.isNull());
    EXPECT_TRUE(con.isError());
    EXPECT_EQ(con.getError(),
              "Error preparing query \"" + kStatementSpace1 +
                  "\" SQLITE Error: database is locked");
    // No busy handler: the library gave up on the first refusal instead of retrying.
    EXPECT_EQ(vfs.busyAnswers(), 1);
    writer.exec("COMMIT");
}

TEST_F(FolderListingUnderFaults, AStepThatFailsIsAnErrorNotTheEndOfTheFolder) {
    // A full listing first, to learn how many reads it takes on a fresh connection.
    int fullReads;
    {
        dbtest::FaultyVfs vfs;
        FuseDBCon con(m_file);
        // The baseline is usable only if the whole folder was read, so a short listing ends the
        // test here.
        ASSERT_EQ(con.getFolderEntries(1, "/big").size(), 400u);
        // Taken inside the scope, before this VFS and its connection are destroyed; the cases
        // below then start from fresh ones.
        fullReads = vfs.reads();
    }
    struct Case {
        const char* name;
        int sharedLocks;  // -1: no refusal
        int reads;        // -1: no failure
        const char* message;
    };
    // If the full listing takes N reads, allowing N - 1 makes exactly the last one fail. Each case
    // sets one limit and leaves the other at -1, so its failure has a single cause.
    const Case cases[] = {
        // Prepare reads the schema under one shared lock; the step's own lock is refused.
        {"lock refused at the step", 1, -1, "database is locked"},
        // The last page fails: rows were delivered before the failure.
        {"read fails mid-listing", -1, fullReads - 1, "disk I/O error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::FaultyVfs vfs;
        // Both limits are set before the connection exists, so its first reads count too, just as
        // they did when fullReads was measured.
        vfs.refuseSharedLocksAfter(c.sharedLocks);
        vfs.failReadsAfter(c.reads);
        FuseDBCon con(m_file);
        Json::Value listing = con.getFolderEntries(1, "/big");
        EXPECT_TRUE(con.isError());
        // Rows already delivered are discarded: the caller gets null, not a shortened listing that
        // looks complete.
        EXPECT_TRUE(listing.isNull());
        // The text says "executing", not "preparing", which shows that the statement was prepared
        // and the failure came while stepping through it.
        EXPECT_EQ(con.getError(),
                  "Error executing query \"" + kStatementSpace1 + "\" SQLITE Error: " + c.message);
    }
}

}  // namespace
