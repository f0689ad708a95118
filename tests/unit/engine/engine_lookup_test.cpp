// Path lookup with lazy folder loading, and the lookups by inode, against a real agent and its
// database.
#include <string>

#include "common/KXFSException.h"
#include "common/log.h"
#include "platform/kx_errno.h"
#include "support/engine_fixture.h"

namespace {

// Server: Team/a.txt, Team/docs/b.txt, Team/docs/deep/c.txt, Team/empty/.
class Lookup : public EngineTest {
protected:
    // The server's content is put in place before the agent and the file system start. Tests then
    // begin with Team known as a space but not yet loaded, which the placeholder tests depend on.
    void SetUp() override {
        addSpace("Team");
        putServer("Team", "/a.txt", "aaa");
        putServer("Team", "/docs/b.txt", "bb");
        putServer("Team", "/docs/deep/c.txt", "c");
        putServerFolder("Team", "/empty");
        startAgent();
        startFileSystem();
        enterSpace("Team");
    }

    // Fails with the errno, or answers 0 with the inode.
    int lookup(const std::string& path, uint32_t* inode = nullptr) {
        uint32_t found = 0;
        // Cleared so that the value returned on failure was set during this call and not left by
        // an earlier one.
        errno = 0;
        if (!fs->getFile(path.c_str(), found)) {
            return errno;
        }
        if (inode != nullptr) {
            *inode = found;
        }
        return 0;
    }

    // Counts load replies through the captured log, so a test compares with an earlier count, or
    // with 0 where the folder must not have been loaded.
    int loads(const std::string& folder) {
        return log.count("processKXLoadReply in folder \"" + folder + "\"");
    }
};

TEST_F(Lookup, RootIsInodeOneAndLoadsNothing) {
    size_t before = nodeCount();
    uint32_t inode = 0;
    bool isLocal = true, isFolder = false;
    ASSERT_TRUE(fs->getFile("/", inode, &isLocal, &isFolder));
    EXPECT_EQ(inode, 1u);
    EXPECT_TRUE(isFolder);
    EXPECT_EQ(nodeCount(), before);
    EXPECT_FALSE(view("/Team").isLoaded);
}

TEST_F(Lookup, FirstComponentThatIsNoSpaceFailsAndAddsNothing) {
    size_t before = nodeCount();
    // One, two and four components deep: the first component decides, so whatever follows it must
    // make no difference.
    for (const char* path : {"/Nope", "/Nope/x", "/Nope/x/y/z"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(lookup(path), KX_ENOENT);
    }
    EXPECT_EQ(nodeCount(), before);
    EXPECT_FALSE(view("/Nope").exists);
}

TEST_F(Lookup, FileAndFolderFlags) {
    uint32_t inode = 0;
    // Both flags start as the opposite of what a.txt must give, so the checks pass only if getFile
    // writes them.
    bool isLocal = true, isFolder = true;
    ASSERT_TRUE(fs->getFile("/Team/a.txt", inode, &isLocal, &isFolder));
    EXPECT_FALSE(isLocal);  // only on the server
    EXPECT_FALSE(isFolder);
    EXPECT_EQ(inode, view("/Team/a.txt").inode);
    ASSERT_TRUE(fs->getFile("/Team/docs", inode, &isLocal, &isFolder));
    EXPECT_TRUE(isFolder);
    ASSERT_TRUE(fs->getFile("/Team", inode, &isLocal, &isFolder));
    EXPECT_TRUE(isLocal);  // the space's local folder exists
    EXPECT_TRUE(isFolder);
}

TEST_F(Lookup, MissingNameInALoadedFolderFailsAtOnceWithoutPlaceholders) {
    // Looking up a.txt loads Team. From here on a missing name can be judged against the folder's
    // listing, and the counts taken below hold no first load.
    ASSERT_EQ(lookup("/Team/a.txt"), 0);
    ASSERT_TRUE(view("/Team").isLoaded);
    size_t nodes = nodeCount();
    int teamLoads = loads("Team");

    EXPECT_EQ(lookup("/Team/x"), KX_ENOENT);
    EXPECT_EQ(log.count("Missing file: \"x\" in folder \"Team\""), 1);
    // The failure's message is the real path of the requested path.
    EXPECT_EQ(log.count(localPath("Team", "/x") + " (KXFileSystem line 675)"), 1) << log.text();

    // Below a loaded folder a missing intermediate component names nothing either.
    EXPECT_EQ(lookup("/Team/x/y/z"), KX_ENOENT);
    // The count rises from 1 to 2 because "x" is again the component that is missed, while the
    // failure's message carries the whole requested path.
    EXPECT_EQ(log.count("Missing file: \"x\" in folder \"Team\""), 2);
    EXPECT_EQ(log.count(localPath("Team", "/x/y/z") + " (KXFileSystem line 675)"), 1);

    EXPECT_FALSE(view("/Team/x").exists);
    EXPECT_EQ(nodeCount(), nodes);
    EXPECT_EQ(loads("Team"), teamLoads);
}

TEST_F(Lookup, DeepPathThroughANeverLoadedSpaceMakesLoadedPlaceholders) {
    uint32_t inode = 0;
    ASSERT_EQ(lookup("/Team/docs/deep/c.txt", &inode), 0);

    NodeView team = view("/Team");
    EXPECT_FALSE(team.isLoaded);
    // The server also has a.txt and empty in Team. Their absence shows that the lookup made only
    // the node it had to pass through and did not fetch Team's listing.
    EXPECT_EQ(team.children, std::vector<std::string>{"docs"});

    // The folders on the way are placeholders; only the last one was loaded, from the database.
    NodeView docs = view("/Team/docs");
    EXPECT_TRUE(docs.isFolder);
    EXPECT_FALSE(docs.isLoaded);
    EXPECT_FALSE(docs.hasLocalCopy);
    // A placeholder has id 0 until its parent's listing supplies one, but it already has the
    // space's id.
    EXPECT_EQ(docs.fileId, 0u);
    EXPECT_EQ(docs.spaceId, spaceId("Team"));
    EXPECT_EQ(docs.children, std::vector<std::string>{"deep"});
    NodeView deep = view("/Team/docs/deep");
    EXPECT_TRUE(deep.isLoaded);
    // Being loaded does not give a folder its own id: deep knows its children, but its id comes
    // from the listing of docs, which is still unloaded.
    EXPECT_EQ(deep.fileId, 0u);
    EXPECT_EQ(deep.children, std::vector<std::string>{"c.txt"});

    NodeView c = view("/Team/docs/deep/c.txt");
    EXPECT_EQ(c.inode, inode);
    EXPECT_EQ(c.fileId, fileId("Team", "/docs/deep/c.txt"));
    EXPECT_EQ(c.spaceId, spaceId("Team"));
    EXPECT_EQ(loads("Team"), 0);

    // The placeholders take their ids from their parents' listings once those are loaded, and
    // stay the same nodes.
    ASSERT_EQ(lookup("/Team/docs/b.txt"), 0);
    EXPECT_EQ(view("/Team/docs/deep").fileId, fileId("Team", "/docs/deep"));
    // The inode must survive the merge with the listing, since a caller may still hold the number
    // from the first lookup.
    EXPECT_EQ(view("/Team/docs/deep").inode, deep.inode);
    EXPECT_EQ(view("/Team/docs").children, (std::vector<std::string>{"b.txt", "deep"}));
    // Loading docs gave deep its id but not docs itself; that takes Team's listing, which the
    // a.txt lookup below brings in.
    EXPECT_EQ(view("/Team/docs").fileId, 0u);
    ASSERT_EQ(lookup("/Team/a.txt"), 0);
    EXPECT_EQ(view("/Team/docs").fileId, fileId("Team", "/docs"));
    EXPECT_EQ(view("/Team").children, (std::vector<std::string>{"a.txt", "docs", "empty"}));
}

TEST_F(Lookup, IntermediateComponentLength) {
    struct Case {
        size_t length;
        int error;
    };
    // 254 bytes make a placeholder that is loaded (and has no child "x"); 255 are refused.
    const Case cases[] = {{254, KX_ENOENT}, {255, KX_ENAMETOOLONG}, {300, KX_ENAMETOOLONG}};
    // These cases need Team unloaded, because in a loaded folder an unknown component fails
    // without a placeholder. The leaf lookup at the end loads Team and so has to come last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string name(c.length, 'n');
        EXPECT_EQ(lookup("/Team/" + name + "/x"), c.error);
        // With 254 bytes the placeholder stays in the tree although the lookup fails; with 255 or
        // 300 the name is refused before a node is made.
        EXPECT_EQ(view("/Team/" + name).exists, c.error == KX_ENOENT);
    }
    std::string tooLong(255, 'n');
    EXPECT_EQ(log.count("err str: " + tooLong + "/x (KXFileSystem line 656)"), 1);
    // The leaf itself is not measured here.
    EXPECT_EQ(lookup("/Team/" + std::string(255, 'l')), KX_ENOENT);
}

TEST_F(Lookup, PathBelowAFileFailsWithNotADirectory) {
    // Makes a.txt known as a file. In an unloaded Team it would be just an unknown component,
    // which a lookup may turn into a placeholder folder.
    ASSERT_EQ(lookup("/Team/a.txt"), 0);
    EXPECT_EQ(lookup("/Team/a.txt/x"), KX_ENOTDIR);
    EXPECT_EQ(lookup("/Team/a.txt/x/y"), KX_ENOTDIR);
}

TEST_F(Lookup, StatsAndRealPathsByInode) {
    uint32_t inode = 0;
    ASSERT_EQ(lookup("/Team/docs/b.txt", &inode), 0);
    KXStat st{};
    ASSERT_TRUE(fs->getStats(inode, st));
    // The stat's inode number is compared in its low 16 bits only: inode 65541 would show as 5.
    EXPECT_EQ(st.ino, static_cast<uint16_t>(inode));
    EXPECT_EQ(st.size, 2);
    EXPECT_EQ(st.nlink, 1);
    ASSERT_TRUE(fs->getStats(1, st));
    EXPECT_EQ(st.mode & KX_S_IFDIR, KX_S_IFDIR);

    std::string real;
    bool isLocal = true;
    ASSERT_TRUE(fs->realPath(inode, real, &isLocal));
    EXPECT_EQ(real, localPath("Team", "/docs/b.txt"));
    EXPECT_FALSE(isLocal);

    const uint32_t unknown = 999999;
    errno = 0;
    EXPECT_FALSE(fs->getStats(unknown, st));
    EXPECT_EQ(errno, KX_ENOENT);
    EXPECT_EQ(log.count("err str: KXFileSystem::getStats() (KXFileSystem line 1632)"), 1);
    errno = 0;
    EXPECT_FALSE(fs->realPath(unknown, real));
    EXPECT_EQ(errno, KX_ENOENT);
    EXPECT_EQ(log.count("KXFileSystem::realPath(\"999999\"), errno = 2, err str:  (KXFileSystem line 1761)"), 1)
        << log.text();
}

TEST_F(Lookup, RealPathByPathNeedsOnlyTheSpace) {
    std::string real;
    // The real path is the space's local folder plus the rest of the path, so names that exist
    // nowhere still get an answer and no node is made.
    ASSERT_TRUE(fs->realPath("/Team/not/in/the/tree.txt", real));
    EXPECT_EQ(real, localPath("Team", "/not/in/the/tree.txt"));
    EXPECT_FALSE(view("/Team/not").exists);
    errno = 0;
    EXPECT_FALSE(fs->realPath("/Nope/a", real));
    EXPECT_EQ(errno, KX_ENOENT);
}

TEST_F(Lookup, ReadIsAllowedForClickedOrCachedFilesOnly) {
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(lookup("/Team/a.txt", &a), 0);
    ASSERT_EQ(lookup("/Team/docs/b.txt", &b), 0);
    ASSERT_EQ(lookup("/Team/docs/deep/c.txt", &c), 0);
    {
        // Node flags are changed under the file system's mutex. The block releases it before the
        // calls below, as a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(fs->mutex());
        fs->root()->getInode(b)->setClicked();
        fs->root()->getInode(c)->setCached(true);
    }
    // Neither clicked nor cached, so refused; b and c show that either flag alone is enough.
    EXPECT_FALSE(fs->isReadAllowed(a));
    EXPECT_TRUE(fs->isReadAllowed(b));
    EXPECT_TRUE(fs->isReadAllowed(c));
    EXPECT_FALSE(fs->isReadAllowed(999999));
}

TEST_F(Lookup, ContextTextIsCutAt255Bytes) {
    std::string path = "/Team/" + std::string(300, 'q');
    EXPECT_EQ(lookup(path), KX_ENOENT);
    // The text before the q's is 29 bytes, so 226 of the 300 q's remain and the closing quote and
    // bracket are cut off. The errno follows the cut directly.
    std::string context = ("KXFileSystem::getFile(\"" + path + "\")").substr(0, 255);
    EXPECT_EQ(log.count("Exception (KXFS): " + context + ", errno = 2"), 1) << log.text();
}

// A failed lookup's line is written as its level allows, and the errno is the same either way.
TEST_F(Lookup, FailedLookupLinesFollowTheLogLevel) {
    ASSERT_EQ(lookup("/Team/a.txt"), 0);
    const int level = g_logLevel;
    struct Case {
        int setting;
        const char* path;
        int error;
        bool written;
    };
    // A missing name is logged from level 2 up, a path below a file at all four settings. Each row
    // has its own path, so no row's line counts for another.
    const Case cases[] = {
        {0, "/Team/x0", KX_ENOENT, false},       {1, "/Team/x1", KX_ENOENT, false},
        {2, "/Team/x2", KX_ENOENT, true},        {3, "/Team/x3", KX_ENOENT, true},
        {0, "/Team/a.txt/y0", KX_ENOTDIR, true}, {1, "/Team/a.txt/y1", KX_ENOTDIR, true},
        {2, "/Team/a.txt/y2", KX_ENOTDIR, true}, {3, "/Team/a.txt/y3", KX_ENOTDIR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        logSetLevel(c.setting);
        EXPECT_EQ(lookup(c.path), c.error);
        // The level is global, so it is put back straight after the lookup, before the checks and
        // the next case.
        logSetLevel(level);
        // The trailing comma ends the number: without it "errno = 2" would also match the start of
        // "errno = 20".
        const std::string line = std::string("Exception (KXFS): KXFileSystem::getFile(\"") +
                                 c.path + "\"), errno = " + std::to_string(c.error) + ",";
        EXPECT_EQ(log.count(line), c.written ? 1 : 0) << log.text();
    }
}

}  // namespace
