// Folder loading: the merge of a folder's local copy and the agent database's listing. The spaces'
// local copies live below a holding folder of the test's own, which the agent never scans, so the
// database holds exactly what the server folder and the test's SQL put there.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "connections/DBCon.h"
#include "platform/kx_errno.h"
#include "support/engine_fixture.h"

namespace {

using Names = std::vector<std::string>;

class Loading : public EngineTest {
protected:
    // Server content first (server(...)), then start().
    void start() {
        putLocalFolder("Team", "/", privateHolding());
        startAgent();
        startFileSystem();
        enterSpace("Team", privateHolding());
        team = spaceId("Team");
    }

    void local(const std::string& rel, const std::string& data = "") {
        putLocal("Team", rel, data, privateHolding());
    }

    int lookup(const std::string& path) {
        uint32_t inode = 0;
        errno = 0;
        return fs->getFile(path.c_str(), inode) ? 0 : errno;
    }

    // A row of the agent database in a folder of Team (path within the space, ending in '/').
    void row(const std::string& folder, const std::string& name, int flags) {
        agentSql("INSERT INTO tbl_file (CreateTime, Flags, Permissions, Name, Path, SpaceID)"
                 " VALUES (1000, " + std::to_string(flags) + ", 1911, '" + name + "', '" + folder +
                 "', " + std::to_string(team) + ")");
    }

    // A visible file row at the top of Team with its id, its name as an SQL expression and its
    // creation time as SQL text.
    void topRow(uint32_t id, const std::string& nameSql, const std::string& createTime) {
        agentSql("INSERT INTO tbl_file (id, CreateTime, Flags, Permissions, Name, Path, SpaceID)"
                 " VALUES (" + std::to_string(id) + ", " + createTime + ", 4, 1911, " + nameSql +
                 ", '/', " + std::to_string(team) + ")");
    }

    uint32_t team = 0;
};

TEST_F(Loading, DiskAndListingMergeByName) {
    addSpace("Team");
    putServer("Team", "/both.txt", "server-bytes");
    putServer("Team", "/serverOnly.txt", "12345");
    putServer("Team", "/sub/inner.txt", "i");
    local("/both.txt", "abc");
    local("/localOnly.txt", "xy");
    local("/.hidden", "h");
    local("/bad:name", "cannot exist on the drive");
    start();
    const uint32_t permissions = 0x0750;
    agentSql("UPDATE tbl_file SET CreateTime = 1999999, Permissions = " +
             std::to_string(permissions) + " WHERE Name = 'serverOnly.txt'");

    ASSERT_EQ(lookup("/Team/both.txt"), 0);
    NodeView folder = view("/Team");
    EXPECT_TRUE(folder.isLoaded);
    EXPECT_EQ(folder.children,
              (Names{".hidden", "both.txt", "localOnly.txt", "serverOnly.txt", "sub"}));

    // On disk and listed: the disk's node with the agent's ids.
    NodeView both = view("/Team/both.txt");
    EXPECT_TRUE(both.hasLocalCopy);
    EXPECT_EQ(both.size, 3u);
    EXPECT_EQ(both.fileId, fileId("Team", "/both.txt"));
    EXPECT_EQ(both.spaceId, team);
    // Only on disk: no agent id, the folder's space.
    NodeView localOnly = view("/Team/localOnly.txt");
    EXPECT_TRUE(localOnly.hasLocalCopy);
    EXPECT_EQ(localOnly.fileId, 0u);
    EXPECT_EQ(localOnly.spaceId, team);
    // Only listed: the listing's size, permission bits and creation date in seconds.
    NodeView serverOnly = view("/Team/serverOnly.txt");
    EXPECT_FALSE(serverOnly.hasLocalCopy);
    EXPECT_EQ(serverOnly.size, 5u);
    EXPECT_EQ(serverOnly.mode & 0777u, permissionsToMode(std::to_string(permissions).c_str()));
    EXPECT_EQ(serverOnly.mode & KX_S_IFMT, KX_S_IFREG);
    EXPECT_EQ(serverOnly.mtime, 1999);
    EXPECT_EQ(serverOnly.fileId, fileId("Team", "/serverOnly.txt"));
    NodeView sub = view("/Team/sub");
    EXPECT_TRUE(sub.isFolder);
    EXPECT_FALSE(sub.isLoaded);
    EXPECT_FALSE(sub.hasLocalCopy);
}

TEST_F(Loading, ListedNameWithALocalFileInAFolderThatWasNotScanned) {
    addSpace("Team");
    putServer("Team", "/p/q.txt", "s");
    local("/p/q.txt", "local!");
    local("/p/unknown.txt", "not listed, and p is not scanned");
    start();
    // Team is never loaded: 'p' is a placeholder without local copy, loaded from the listing.
    ASSERT_EQ(lookup("/Team/p/q.txt"), 0);
    EXPECT_FALSE(view("/Team").isLoaded);
    EXPECT_FALSE(view("/Team/p").hasLocalCopy);
    NodeView q = view("/Team/p/q.txt");
    EXPECT_TRUE(q.hasLocalCopy);
    EXPECT_EQ(q.size, 6u);
    EXPECT_FALSE(q.isFolder);
    EXPECT_EQ(q.fileId, fileId("Team", "/p/q.txt"));
    EXPECT_EQ(view("/Team/p").children, Names{"q.txt"});
}

TEST_F(Loading, LocalFolderGoneBeforeItsScanLeavesTheListing) {
    addSpace("Team");
    putServer("Team", "/sub/s.txt", "s");
    local("/sub/l.txt", "l");
    start();
    ASSERT_EQ(lookup("/Team/sub"), 0);
    ASSERT_TRUE(view("/Team/sub").hasLocalCopy);
    const std::string real = localPath("Team", "/sub", privateHolding());
    ASSERT_EQ(system(("rm -rf '" + real + "'").c_str()), 0);

    ASSERT_EQ(lookup("/Team/sub/s.txt"), 0);
    EXPECT_EQ(log.count("KXFolder::load() FindFirstFile(\"" + real + "/\") failed, errno: "), 1)
        << log.text();
    EXPECT_TRUE(view("/Team/sub").isLoaded);
    EXPECT_EQ(view("/Team/sub").children, Names{"s.txt"});
}

TEST_F(Loading, TrashedVirtualAndInvisibleRowsAddNothingAndGiveNoIds) {
    addSpace("Team");
    putServer("Team", "/plain.txt", "p");
    local("/virtual.txt");
    local("/invisible.txt");
    local("/trashedLocal.txt");
    start();
    row("/", "trashed.txt", 0x06);
    row("/", "trashedLocal.txt", 0x06);
    row("/", "virtual.txt", 0x24);
    row("/", "invisible.txt", 0x00);

    ASSERT_EQ(lookup("/Team/plain.txt"), 0);
    EXPECT_EQ(view("/Team").children,
              (Names{"invisible.txt", "plain.txt", "trashedLocal.txt", "virtual.txt"}));
    for (const char* name : {"/Team/invisible.txt", "/Team/trashedLocal.txt", "/Team/virtual.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(view(name).fileId, 0u);
        EXPECT_TRUE(view(name).hasLocalCopy);
    }
}

TEST_F(Loading, IdAlreadyElsewhereInTheTreeIsIgnored) {
    addSpace("Team");
    putServer("Team", "/A/f.txt", "f");
    putServerFolder("Team", "/B");
    start();
    ASSERT_EQ(lookup("/Team/A/f.txt"), 0);
    // The agent now lists the file in B; the tree still holds it in A (no event told it).
    agentSql("UPDATE tbl_file SET Path = '/B/' WHERE id = " +
             std::to_string(fileId("Team", "/A/f.txt")));
    EXPECT_EQ(lookup("/Team/B/f.txt"), KX_ENOENT);
    EXPECT_TRUE(view("/Team/B").isLoaded);
    EXPECT_TRUE(view("/Team/B").children.empty());
    EXPECT_EQ(view("/Team/A").children, Names{"f.txt"});
}

TEST_F(Loading, EmptyListingStillLoadsTheFolder) {
    addSpace("Team");
    putServerFolder("Team", "/E");
    start();
    EXPECT_EQ(lookup("/Team/E/x"), KX_ENOENT);
    EXPECT_EQ(log.count("processKXLoadReply in folder \"E\", No content."), 1);
    EXPECT_TRUE(view("/Team/E").isLoaded);
}

TEST_F(Loading, NameOfANodeWithAnotherIdFailsTheLoad) {
    addSpace("Team");
    putServer("Team", "/a.txt", "a");
    start();
    {
        std::lock_guard<std::mutex> lock(fs->mutex());
        KXFolder* folder = static_cast<KXFolder*>(fs->root()->getFileBySpaceId(team));
        KXFile* node = fs->root()->createFile(folder->inode(), "a.txt", nullptr, false, team, 424242);
        fs->root()->addToCache(folder, node);
    }
    EXPECT_EQ(lookup("/Team/x"), KX_EOTHER);
    EXPECT_FALSE(view("/Team").isLoaded);
    EXPECT_EQ(view("/Team/a.txt").fileId, 424242u);
    EXPECT_EQ(log.count("resetting KX IDs not allowed"), 1) << log.text();
}

// Rows the tree cannot show as they stand: a time before 1970 is a real time; a time no 64-bit
// count holds, and the second of two rows of one name, are left out with a line naming the row;
// the rest of the folder lists.
TEST_F(Loading, NoRowHoldsUpItsFolder) {
    addSpace("Team");
    putServer("Team", "/plain.txt", "p");
    local("/local.txt", "l");
    start();
    struct Case {
        uint32_t id;
        const char* name;
        const char* createTime;
        bool listed;
        int64_t mtime;
    };
    const Case cases[] = {
        {90001, "1969.txt", "-31536000000", true, -31536000},
        {90002, "last-ms-of-1969.txt", "-1", true, -1},
        {90003, "first-second.txt", "1999", true, 1},
        {90004, "unsigned-count.txt", "1.8e19", true, 18000000000000000},
        {90005, "beyond-64-bits.txt", "1e30", false, 0},
        {90006, "below-64-bits.txt", "-1e30", false, 0},
        {90007, "twice.txt", "5000", true, 5},
        {90008, "twice.txt", "7000", false, 0},
        {90009, "local.txt", "5000", true, 0},
        {90010, "local.txt", "7000", false, 0},
    };
    for (const Case& c : cases) {
        topRow(c.id, std::string("'") + c.name + "'", c.createTime);
    }

    ASSERT_EQ(lookup("/Team/plain.txt"), 0);
    EXPECT_TRUE(view("/Team").isLoaded);
    EXPECT_EQ(view("/Team").children,
              (Names{"1969.txt", "first-second.txt", "last-ms-of-1969.txt", "local.txt",
                     "plain.txt", "twice.txt", "unsigned-count.txt"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.name);
        const std::string row = "row " + std::to_string(c.id) + " ";
        EXPECT_EQ(log.count(row), c.listed ? 0 : 1) << log.text();
        if (c.listed) {
            NodeView node = view(std::string("/Team/") + c.name);
            EXPECT_EQ(node.fileId, c.id);
            if (!node.hasLocalCopy) {
                EXPECT_EQ(node.mtime, c.mtime);
            }
        }
    }
    EXPECT_EQ(log.count("row 90005 \"beyond-64-bits.txt\" left out, creation time 1e+30 out of "
                        "range"),
              1);
    EXPECT_EQ(log.count("row 90008 left out, an earlier row has the name \"twice.txt\""), 1);
    EXPECT_TRUE(view("/Team/local.txt").hasLocalCopy);
}

// Names from the database get the check names from events get: one that is empty, "." or "..",
// or holds '/', '\' or a NUL, would name no entry or another one; its row is left out.
TEST_F(Loading, RowsWithNamesThatNameNoEntryOfTheFolderAreLeftOut) {
    addSpace("Team");
    putServer("Team", "/srv/side.txt", "the other file's bytes");
    local("/a", "the local copy of a");
    start();
    const char* const names[] = {"''", "'.'", "'..'", "'x/y'", "'srv\\side.txt'",
                                 "'a' || char(0) || 'zz'", "char(0)"};
    uint32_t id = 91000;
    for (const char* name : names) {
        topRow(++id, name, "1000");
    }

    ASSERT_EQ(lookup("/Team/a"), 0);
    EXPECT_TRUE(view("/Team").isLoaded);
    EXPECT_EQ(view("/Team").children, (Names{"a", "srv"}));
    ASSERT_EQ(lookup("/Team/srv/side.txt"), 0);
    EXPECT_EQ(view("/Team/a").fileId, 0u) << "the row of \"a\\0zz\" is not the file a";
    EXPECT_EQ(view("/Team/srv").children, Names{"side.txt"});
    EXPECT_EQ(log.count("left out, bad name"), 7) << log.text();
    EXPECT_EQ(log.count("row 91005 left out, bad name \"srv\\side.txt\""), 1);
}

TEST_F(Loading, RealPathTooLongForTheEnumeration) {
    addSpace("Team");
    putServer("Team", "/deep/srv.txt", "s");
    // The holding folder is padded so that the real path of Team/deep is 258 bytes: it can be
    // stat'ed (259 units at most), but with '/' and "*" it no longer fits 260 units.
    std::string holding = privateHolding() + "/";
    const size_t padding = 258 - std::string("/Team/deep").size();
    if (holding.size() + 1 > padding) {
        GTEST_SKIP() << "the temp folder's path is too long to build the case: " << holding;
    }
    holding += std::string(padding - holding.size(), 'p');
    putLocalFolder("Team", "/deep", holding);
    putLocal("Team", "/deep/loc.txt", "x", holding);
    putLocalFolder("Team", "/", privateHolding());
    startAgent();
    startFileSystem();
    enterSpace("Team", holding);
    const std::string real = localPath("Team", "/deep", holding);
    ASSERT_EQ(real.size(), 258u);

    ASSERT_EQ(lookup("/Team/deep"), 0);
    ASSERT_TRUE(view("/Team/deep").hasLocalCopy);
    ASSERT_EQ(lookup("/Team/deep/srv.txt"), 0);
    EXPECT_EQ(log.count("KXFolder::load() FindFirstFile(\"" + real + "/\") failed, errno: 206"), 1)
        << log.text();
    EXPECT_TRUE(view("/Team/deep").isLoaded);
    EXPECT_EQ(view("/Team/deep").children, Names{"srv.txt"});
    EXPECT_FALSE(view("/Team/deep/srv.txt").hasLocalCopy);
}

// The agent database, read through a copy the test controls, first cannot be read and then can:
// the first lookup fails with EAGAIN after the disk scan, the next loads again without
// duplicating the disk's entries.
TEST_F(Loading, UnreadableDatabaseFailsWithEagainAndTheNextLoadAddsNothingTwice) {
    enum Fault { kNotADatabase, kLocked };
    for (Fault fault : {kNotADatabase, kLocked}) {
        SCOPED_TRACE(fault == kNotADatabase ? "not a database" : "locked");
        TempDir dir("engine-db");
        addSpace("Team");
        putServer("Team", "/srv.txt", "s");
        local("/d1.txt", "1");
        local("/d2.txt", "2");
        if (!agent.running()) {
            putLocalFolder("Team", "/", privateHolding());
            startAgent();
        }
        const std::string copy = dir.file("agent-copy.sqlite");
        sqlite3* locker = nullptr;
        if (fault == kNotADatabase) {
            writeFile(copy, std::string(4096, 'x'));
        } else {
            agentSql("VACUUM INTO '" + copy + "'");
            ASSERT_EQ(sqlite3_open(copy.c_str(), &locker), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(locker, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr,
                                   nullptr, nullptr),
                      SQLITE_OK);
        }
        fs.reset();
        startFileSystem(copy);
        enterSpace("Team", privateHolding());

        EXPECT_EQ(lookup("/Team/srv.txt"), KX_EAGAIN);
        EXPECT_FALSE(view("/Team").isLoaded);
        EXPECT_EQ(view("/Team").children, (Names{"d1.txt", "d2.txt"}));

        if (locker != nullptr) {
            sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(locker);
        } else {
            unlink(copy.c_str());
            agentSql("VACUUM INTO '" + copy + "'");
        }
        EXPECT_EQ(lookup("/Team/srv.txt"), 0);
        EXPECT_TRUE(view("/Team").isLoaded);
        EXPECT_EQ(view("/Team").children, (Names{"d1.txt", "d2.txt", "srv.txt"}));
        EXPECT_EQ(nodeCount(), 4u);
        fs.reset();
    }
}

}  // namespace
