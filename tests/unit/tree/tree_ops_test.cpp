// The tree operations on a real temp folder: spaces, entering and removing nodes, moves and
// renames, path walks, real paths, local folders and listings, with what each failure leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "KXFuse/KXFile.h"
#include "common/log.h"
#include "platform/clock.h"
#include "support/tree_fixture.h"

namespace {

using treetest::logCount;
using treetest::logHas;
using treetest::throwsKX;
using treetest::TreeTest;

int64_t now() { return static_cast<int64_t>(nowMicros() / 1000000); }

// Puts old times on a node so that a later "now" stands out.
void stamp(KXFile* node, int64_t seconds) {
    // The stat is read first so that mode, size and the other fields survive; the three times are
    // all that changes.
    KXStat st{};
    node->getStat(st);
    st.atime = st.mtime = st.ctime = seconds;
    node->setStat(st);
}

// Allows two seconds for the clock moving on between the operation and the check. A fresh node
// would pass as well, so tests call stamp() first. The access time is not looked at.
bool touchedNow(const KXFile* node) {
    return std::abs(node->modificationTime() - now()) <= 2 &&
           std::abs(node->changeTime() - now()) <= 2;
}

// Taken before an operation that should fail and compared afterwards. It holds counts, not
// contents, so tests also look up the entries that matter.
struct CacheSizes {
    size_t byInode, byId, spaces;
    int32_t live;
    bool operator==(const CacheSizes& o) const {
        return byInode == o.byInode && byId == o.byId && spaces == o.spaces && live == o.live;
    }
};

CacheSizes sizes() {
    return {g_filesByInode.size(), g_inodesByFileId.size(), g_spacePaths.size(), g_liveFileCount};
}

// Besides the public calls, these tests reach the global maps and counters directly, to set up
// states that normal use does not produce and to see what is left afterwards.
class TreeOpsTest : public TreeTest {
protected:
    // The next node created takes this value as its inode. Setting it to an inode in use forces a
    // duplicate; the caller then puts the old value back so that later nodes get free inodes.
    void setNextInode(uint32_t value) {
        std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
        g_nextInode = value;
    }
    // For a node that no folder lists, either because it was not entered or because a failed
    // rename took it out. Nothing else would free it.
    void dropLoose(KXFile* node) {
        std::lock_guard<std::mutex> tree(g_fileTreeMutex);
        KXRootFolder::deleteFile(node);
    }
};

// ---- spaces ----

TEST_F(TreeOpsTest, AddSpaceEntersFolderWithLocalCopy) {
    KXFolder* docs = addSpace("Docs", 7);
    ASSERT_NE(docs, nullptr);
    // The slash is added on entry, because m_spaces itself has none. Real paths are then this text
    // plus the tree path without its leading slash.
    EXPECT_EQ(g_spacePaths.at(7), m_spaces + "/");
    EXPECT_EQ(docs->spaceId(), 7u);
    EXPECT_EQ(docs->fileId(), 0u);
    EXPECT_EQ(docs->parentInode(), 1u);
    EXPECT_TRUE(docs->hasLocalCopy());
    // 0xF000 masks the file type bits of the mode, and 0x4000 is the value for a directory.
    EXPECT_EQ(docs->mode() & 0xF000u, 0x4000u) << "mode from the local folder's stat";
    EXPECT_EQ(m_root->getFileBySpaceId(7), docs);

    KXFile* a = add(docs, "a", false);
    // The node form and the path form of realPath() find the space in different ways, so both are
    // checked for the same result.
    std::string byNode, byPath;
    m_root->realPath(a, byNode);
    m_root->realPath("/Docs/a", byPath, nullptr);
    EXPECT_EQ(byNode, m_spaces + "/Docs/a");
    EXPECT_EQ(byPath, m_spaces + "/Docs/a");
    EXPECT_EQ(treePath(a), "/Docs/a");

    // A holding folder that already ends in '/' is kept as it is.
    m_temp.makeDir("spaces/Team");
    EXPECT_TRUE(m_root->addSpace(m_spaces + "/", "Team", 8));
    EXPECT_EQ(g_spacePaths.at(8), m_spaces + "/");
}

TEST_F(TreeOpsTest, AddSpaceFailuresLeaveNoTrace) {
    addSpace("Docs", 7);
    CacheSizes before = sizes();

    // The same id again, even from another holding folder: false, nothing changes.
    std::string other = m_temp.makeDir("other");
    m_temp.makeDir("other/Else");
    EXPECT_FALSE(m_root->addSpace(other, "Else", 7));
    EXPECT_EQ(g_spacePaths.at(7), m_spaces + "/");
    EXPECT_EQ(sizes(), before);

    // No local folder: the stat's errno.
    EXPECT_TRUE(throwsKX([&] { m_root->addSpace(m_spaces, "Nope", 8); }, 674, 2,
                         m_spaces + "/Nope"));
    // The path entry must not stay behind when the folder's stat fails, or the space would count
    // as known without having a folder.
    EXPECT_EQ(g_spacePaths.count(8), 0u);
    EXPECT_EQ(sizes(), before);

    // Two spaces whose folders have the same name.
    m_temp.makeDir("other/Docs");
    // Space folders sit side by side under the root, so both would be "/Docs". The values after
    // the lambda are the throwing line, the error and the message, in the same order as in the
    // table of FindPathRestSemantics.
    EXPECT_TRUE(throwsKX([&] { m_root->addSpace(other, "Docs", 9); }, 356, 17, "Docs"));
    EXPECT_EQ(g_spacePaths.count(9), 0u);
    EXPECT_EQ(sizes(), before);
    EXPECT_EQ(names(m_root), std::vector<std::string>{"Docs"});

    // A space folder whose inode is taken already.
    m_temp.makeDir("spaces/Team");
    uint32_t next = g_nextInode;
    // The folder for "Team" is now created with the inode of "Docs", so it gets past the name
    // check and fails at the inode map.
    setNextInode(m_root->getFile("Docs")->inode());
    EXPECT_TRUE(throwsKX([&] { m_root->addSpace(m_spaces, "Team", 10); }, 683, 888,
                         "Duplicate space ID in file cache"));
    setNextInode(next);
    EXPECT_EQ(g_spacePaths.count(10), 0u);
    EXPECT_EQ(sizes(), before);
    // The failed entry must not have replaced or removed the node that rightly owns the inode.
    EXPECT_EQ(m_root->getFile("Docs")->spaceId(), 7u);
}

TEST_F(TreeOpsTest, RemoveSpaceTakesTheSubtreeOutOfEveryMap) {
    KXFolder* docs = addSpace("Docs", 7);
    KXFolder* sub = addFolder(docs, "sub", 100);
    add(sub, "deep.txt", false, 101);
    add(docs, "top.txt", false, 102);
    addSpace("Team", 8);
    add(static_cast<KXFolder*>(m_root->getFile("Team")), "keep", false, 200);
    // An old time on the root, so that the later check shows that removeSpace() set it and not the
    // adds above.
    stamp(m_root, 5);

    m_root->removeSpace(7);
    // Six nodes were entered. Docs, sub, deep.txt and top.txt go, which leaves two nodes and, of
    // the four ids, just 200.
    EXPECT_EQ(g_filesByInode.size(), 2u) << "only Team and keep remain";
    EXPECT_EQ(g_inodesByFileId.size(), 1u);
    EXPECT_EQ(m_root->getFileById(101), nullptr);
    EXPECT_NE(m_root->getFileById(200), nullptr);
    EXPECT_EQ(g_spacePaths.count(7), 0u);
    EXPECT_EQ(names(m_root), std::vector<std::string>{"Team"});
    EXPECT_TRUE(touchedNow(m_root));

    // A space known only by its path entry.
    {
        std::lock_guard<std::mutex> tree(g_fileTreeMutex);
        g_spacePaths[9] = "/nowhere/";
    }
    // There is no folder to remove here, so the path entry has to go without one.
    m_root->removeSpace(9);
    EXPECT_EQ(g_spacePaths.count(9), 0u);
    EXPECT_EQ(g_filesByInode.size(), 2u);
}

// ---- entering and removing nodes ----

TEST_F(TreeOpsTest, AddToCacheFailuresDestroyTheNodeAndKeepOtherEntries) {
    KXFolder* docs = addSpace("Docs", 7);
    KXFile* first = add(docs, "first", false, 50);

    // Same agent file id: the first node keeps the entry, also after the second leaves.
    KXFile* second = add(docs, "second", false, 50);
    // A second node with the same id is accepted into the tree but does not take over the id
    // entry.
    EXPECT_EQ(m_root->getFileById(50), first);
    m_root->removeFile(docs, second->inode());
    EXPECT_EQ(m_root->getFileById(50), first);

    // Taken before the nodes are created, so equal live counts afterwards prove that addToCache()
    // destroyed the node it refused.
    CacheSizes before = sizes();
    // Name taken: EEXIST, the node is destroyed and the id entry still points to the first node.
    KXFile* clash = m_root->createFile(docs->inode(), "first", nullptr, false, 7, 50);
    EXPECT_TRUE(throwsKX([&] { m_root->addToCache(docs, clash); }, 356, 17, "first"));
    EXPECT_EQ(sizes(), before);
    // The refused node carried id 50 as well. Cleaning it up must not remove an entry that points
    // to another node.
    EXPECT_EQ(m_root->getFileById(50), first);

    KXFile* fresh = m_root->createFile(docs->inode(), "first", nullptr, false, 7, 51);
    EXPECT_TRUE(throwsKX([&] { m_root->addToCache(docs, fresh); }, 356, 17, "first"));
    // Here the id was new, so an entry made for the refused node would now point to freed memory.
    EXPECT_EQ(m_root->getFileById(51), nullptr);
    EXPECT_EQ(sizes(), before);

    // Inode taken: the map keeps the other node.
    uint32_t next = g_nextInode;
    setNextInode(first->inode());
    KXFile* twin = m_root->createFile(docs->inode(), "twin", nullptr, false, 7, 52);
    // Restored before the failing call, since the twin already has its inode and later nodes need
    // free ones.
    setNextInode(next);
    EXPECT_TRUE(throwsKX([&] { m_root->addToCache(docs, twin); }, 887, 888, "Duplicate file ID"));
    EXPECT_EQ(m_root->getInode(first->inode()), first);
    EXPECT_EQ(m_root->getFileById(52), nullptr);
    EXPECT_EQ(sizes(), before);
    EXPECT_EQ(names(docs), std::vector<std::string>{"first"});
}

TEST_F(TreeOpsTest, NewNodesTakeStatIdsAndParent) {
    KXFolder* docs = addSpace("Docs", 7);
    KXStat st{};
    // The mode of a regular file with permissions 0644. Passing a stat at all is what marks the
    // node as having a local copy; the other nodes here are created with nullptr.
    st.mode = 0x81A4;
    st.size = 12;
    st.mtime = 99;
    KXFile* node = m_root->createFile(docs->inode(), "n", &st, false, 7, 60);
    EXPECT_TRUE(node->hasLocalCopy());
    EXPECT_EQ(node->mode(), 0x81A4u);
    EXPECT_EQ(node->modificationTime(), 99);
    EXPECT_EQ(m_root->getFileById(60), nullptr) << "not entered before addToCache";
    m_root->addToCache(docs, node);
    EXPECT_EQ(m_root->getFileById(60), node);
    EXPECT_EQ(m_root->getInode(node->inode()), node);

    // A node entered elsewhere than its stated parent gets the folder as its parent.
    KXFolder* sub = addFolder(docs, "sub");
    // Created with docs as its parent and space id 0, then entered in sub. addToCache() must
    // correct both from the folder it is given.
    KXFile* moved = m_root->createFile(docs->inode(), "m", nullptr, false, 0, 0);
    m_root->addToCache(sub, moved);
    EXPECT_EQ(moved->parentInode(), sub->inode());
    EXPECT_EQ(moved->spaceId(), 7u) << "the folder's space id is passed on";

    // Ids given later enter the id map; clearFileId takes them out again.
    KXFile* late = add(docs, "late", false);
    m_root->setKestrelixIds(late, 7, 61);
    EXPECT_EQ(m_root->getFileById(61), late);
    EXPECT_TRUE(throwsKX([&] { m_root->setKestrelixIds(late, 7, 62); }, 272, 888,
                         "setKestrelixIds(): resetting KX IDs not allowed, old (7,61) new (7,62)"));
    EXPECT_EQ(m_root->getFileById(62), nullptr);
    // Setting the file id to 0 also lifts the ban on new ids, so the call that threw above
    // succeeds below.
    late->clearFileId();
    EXPECT_EQ(late->fileId(), 0u);
    EXPECT_EQ(m_root->getFileById(61), nullptr);
    m_root->setKestrelixIds(late, 7, 62);
    EXPECT_EQ(m_root->getFileById(62), late);
    // 0 stands for "no id", so it must not find any of the nodes that have none.
    EXPECT_EQ(m_root->getFileById(0), nullptr);
}

TEST_F(TreeOpsTest, RemoveFileRefusesNonEmptyFolders) {
    KXFolder* space = addSpace("Docs", 7);
    KXFolder* docs = addFolder(space, "docs", 70);
    add(docs, "b", false, 71);
    add(docs, "a", false, 72);
    CacheSizes before = sizes();
    // The message names the children in list order, which is sorted: b was added first, yet a
    // comes first.
    EXPECT_TRUE(throwsKX([&] { m_root->removeFile(space, docs->inode()); }, 924, 41,
                         "docs: a, b"));
    EXPECT_EQ(sizes(), before);
    EXPECT_EQ(names(docs), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(space), std::vector<std::string>{"docs"});
}

TEST_F(TreeOpsTest, RemoveFileOfFileAndEmptyFolderTouchesParent) {
    KXFolder* space = addSpace("Docs", 7);
    KXFile* file = add(space, "f", false, 80);
    KXFolder* empty = addFolder(space, "e", 81);
    for (KXFile* node : {file, static_cast<KXFile*>(empty)}) {
        SCOPED_TRACE(node->name());
        // The node is gone after removeFile(), so its inode is saved for the lookup.
        uint32_t inode = node->inode();
        // Stamped again in each round, because the first removal already sets the folder's times
        // to now.
        stamp(space, 5);
        m_root->removeFile(space, inode);
        EXPECT_EQ(m_root->getInode(inode), nullptr);
        EXPECT_TRUE(touchedNow(space));
    }
    EXPECT_TRUE(names(space).empty());
    EXPECT_TRUE(g_inodesByFileId.empty());
    EXPECT_EQ(g_filesByInode.size(), 1u);
}

TEST_F(TreeOpsTest, RemoveFromParentAndLockedRemovalTakeSubtrees) {
    KXFolder* space = addSpace("Docs", 7);
    // On a space folder this call does nothing. Dropping the folder alone would leave its entry in
    // g_spacePaths.
    space->removeFromParent();
    EXPECT_EQ(m_root->getFile("Docs"), space) << "space folders leave only through removeSpace";

    KXFolder* a = addFolder(space, "a", 1);
    add(addFolder(a, "b", 2), "c", false, 3);
    KXFolder* x = addFolder(space, "x", 4);
    add(x, "y", false, 5);

    a->removeFromParent();
    EXPECT_EQ(names(space), std::vector<std::string>{"x"});
    // Unlike removeFile(), this takes a folder that still has children, and y goes along with x.
    KXFolder::removeFileLocked(space, x->inode());
    EXPECT_TRUE(names(space).empty());
    EXPECT_EQ(g_filesByInode.size(), 1u);
    EXPECT_TRUE(g_inodesByFileId.empty());
}

// ---- moves and renames ----

TEST_F(TreeOpsTest, MoveKindConflictsChangeNothing) {
    KXFolder* space = addSpace("Docs", 7);
    KXFolder* from = addFolder(space, "from");
    KXFolder* to = addFolder(space, "to");
    KXFile* file = add(from, "same", false);
    KXFolder* folder = addFolder(from, "other");
    addFolder(to, "same");
    add(to, "other", false);
    stamp(from, 5);
    stamp(to, 5);
    CacheSizes before = sizes();

    // A file cannot replace a folder (21, EISDIR) and a folder cannot replace a file (20,
    // ENOTDIR).
    EXPECT_TRUE(throwsKX([&] { m_root->moveFile(from, to, file); }, 948, 21, "same"));
    EXPECT_TRUE(throwsKX([&] { m_root->moveFile(from, to, folder); }, 948, 20, "other"));
    EXPECT_EQ(sizes(), before);
    EXPECT_EQ(names(from), (std::vector<std::string>{"other", "same"}));
    EXPECT_EQ(names(to), (std::vector<std::string>{"other", "same"}));
    // Times still at 5 show that the kinds are compared before either folder is changed.
    EXPECT_EQ(from->modificationTime(), 5);
    EXPECT_EQ(to->modificationTime(), 5);
    EXPECT_EQ(file->parentInode(), from->inode());
}

TEST_F(TreeOpsTest, MoveOntoTheFolderThatHoldsTheNodeIsRefused) {
    KXFolder* space = addSpace("Docs", 7);
    KXFolder* x = addFolder(space, "x", 1);
    KXFolder* a = addFolder(x, "a", 2);
    add(a, "inner", false, 3);
    CacheSizes before = sizes();
    // With its new name, a would land on "/Docs/x", the folder it lives in. Replacing x would
    // delete its subtree and so the node being moved.
    a->setName("x");
    EXPECT_TRUE(throwsKX([&] { m_root->moveFile(x, space, a); }, 948, 41, "x"));
    // A refused move between folders leaves the node listed but does not undo setName(), so the
    // old name is put back before the path is checked.
    a->setName("a");
    EXPECT_EQ(sizes(), before);
    EXPECT_EQ(treePath(m_root->getFileById(3)), "/Docs/x/a/inner");
}

TEST_F(TreeOpsTest, MoveReplacesSameKindEntryWithItsSubtree) {
    KXFolder* space = addSpace("Docs", 7);
    KXFolder* from = addFolder(space, "from");
    KXFolder* to = addFolder(space, "to");
    KXFolder* moving = addFolder(from, "d", 10);
    add(moving, "kept", false, 11);
    KXFolder* old = addFolder(to, "d", 20);
    add(old, "gone", false, 21);
    stamp(from, 5);
    stamp(to, 5);

    // Both folders hold a "d". The one with ids 20 and 21 is deleted with its child, while the
    // moved one keeps its child with id 11.
    m_root->moveFile(from, to, moving);
    EXPECT_TRUE(names(from).empty());
    EXPECT_EQ(names(to), std::vector<std::string>{"d"});
    EXPECT_EQ(m_root->getFile("Docs"), space);
    EXPECT_EQ(to->getFile("d"), moving);
    EXPECT_EQ(moving->parentInode(), to->inode());
    EXPECT_EQ(m_root->getFileById(20), nullptr);
    EXPECT_EQ(m_root->getFileById(21), nullptr);
    EXPECT_NE(m_root->getFileById(11), nullptr);
    EXPECT_TRUE(touchedNow(from));
    EXPECT_TRUE(touchedNow(to));
    EXPECT_EQ(treePath(m_root->getFileById(11)), "/Docs/to/d/kept");
}

TEST_F(TreeOpsTest, MoveIntoAnotherSpacePassesTheSpaceIdDown) {
    KXFolder* docs = addSpace("Docs", 7);
    KXFolder* team = addSpace("Team", 8);
    KXFolder* f = addFolder(docs, "f");
    KXFolder* g = addFolder(f, "g");
    KXFile* h = add(g, "h", false);
    m_root->moveFile(docs, team, f);
    // The real path cannot reveal a stale space id, because both spaces lie in the same holding
    // folder. That is why the ids are checked at every depth.
    for (KXFile* node : {static_cast<KXFile*>(f), static_cast<KXFile*>(g), h}) {
        EXPECT_EQ(node->spaceId(), 8u) << node->name();
    }
    std::string real;
    m_root->realPath(h, real);
    EXPECT_EQ(real, m_spaces + "/Team/f/g/h");
}

TEST_F(TreeOpsTest, RenameWithinAFolder) {
    struct Case {
        const char* label;
        bool existingIsFolder;
        bool nodeIsFolder;
        int error;  // 0: the rename replaces the existing entry
    };
    const Case cases[] = {
        {"file onto folder", true, false, 21},
        {"folder onto file", false, true, 20},
        {"file onto file", false, false, 0},
        {"folder onto folder", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KXFolder* space = addSpace("Docs", 7);
        KXFile* existing = add(space, "a", c.existingIsFolder, 30);
        if (c.existingIsFolder) {
            add(static_cast<KXFolder*>(existing), "inner", false, 31);
        }
        KXFile* node = add(space, "b", c.nodeIsFolder, 32);
        // Neighbours on both sides of "a" show that the renamed node ends up in its sorted place
        // and that the others stay.
        add(space, "0", false);
        add(space, "c", false);
        stamp(space, 5);

        // The node is still listed when its name changes. moveFile() with the same folder twice
        // then sorts it in again under the new name.
        node->setName("a");
        if (c.error != 0) {
            EXPECT_TRUE(throwsKX([&] { m_root->moveFile(space, space, node); }, 379, c.error,
                                 "a"));
            EXPECT_EQ(names(space), (std::vector<std::string>{"0", "a", "c"}));
            EXPECT_EQ(space->getFile("a"), existing);
            EXPECT_EQ(m_root->getInode(node->inode()), node) << "left in the caches";
            // The caller owns the unlisted node now.
            std::lock_guard<std::mutex> tree(g_fileTreeMutex);
            // Deleting the node also takes it out of the caches, which the check for an empty map
            // below depends on. The lock is released at the end of this branch, before
            // removeSpace() runs.
            KXRootFolder::deleteFile(node);
        } else {
            m_root->moveFile(space, space, node);
            EXPECT_EQ(names(space), (std::vector<std::string>{"0", "a", "c"}));
            EXPECT_EQ(space->getFile("a"), node);
            EXPECT_EQ(m_root->getFileById(30), nullptr);
            // The child of the replaced folder must go as well. In the file cases id 31 was not
            // given out, so the check holds there anyway.
            EXPECT_EQ(m_root->getFileById(31), nullptr);
            EXPECT_TRUE(touchedNow(space));
        }
        // Takes everything out so that the next case can enter "Docs" with id 7 again.
        m_root->removeSpace(7);
        EXPECT_TRUE(g_filesByInode.empty());
    }
}

// ---- path walks and real paths ----

TEST_F(TreeOpsTest, FindPathRestSemantics) {
    KXFolder* docs = addSpace("Docs", 7);
    add(docs, "a.txt", false);
    KXFolder* sub = addFolder(docs, "sub");
    add(sub, "x", false);
    add(m_root, "stray", false);  // a file at the root's level

    struct Case {
        const char* path;
        bool withRest;
        const char* node;  // name of the result, nullptr for none
        const char* rest;
        int line;          // a throw
        const char* message;
    };
    // With rest, a walk stops at the deepest folder it finds and hands back what is left:
    // "/Docs/new/x" gives Docs and "new/x". Without rest, anything left over gives nullptr, even
    // the trailing slash of "/Docs/". A file in the middle of a path throws in both forms.
    // Repeated slashes count as one, and case matters.
    const Case cases[] = {
        {"/Docs/a.txt/x", true, nullptr, nullptr, 485, "a.txt/x"},
        {"/Docs/a.txt/x", false, nullptr, nullptr, 485, "a.txt/x"},
        {"/stray/x", true, nullptr, nullptr, 763, "stray/x"},
        {"/Docs/new/x", true, "Docs", "new/x", 0, nullptr},
        {"/Docs/new/x", false, nullptr, nullptr, 0, nullptr},
        {"/Docs/", true, "Docs", "", 0, nullptr},
        {"/Docs/", false, nullptr, nullptr, 0, nullptr},
        {"/Docs", true, "Docs", "", 0, nullptr},
        {"/Docs/sub/x", false, "x", nullptr, 0, nullptr},
        {"//Docs//sub", true, "sub", "", 0, nullptr},
        {"/Docs/a.txt", false, "a.txt", nullptr, 0, nullptr},
        {"/Nope/y", true, "/", "Nope/y", 0, nullptr},
        {"/docs", false, nullptr, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.withRest ? " with rest" : ""));
        // A known starting text shows whether the walk sets rest, also when nothing is left over
        // and it must become empty.
        std::string rest = "untouched";
        // One lambda for both forms, so that the throwing cases and the others make exactly the
        // same call.
        auto walk = [&] { return c.withRest ? m_root->findPath(c.path, rest) : m_root->findPath(c.path); };
        if (c.line != 0) {
            EXPECT_TRUE(throwsKX([&] { walk(); }, c.line, 20, c.message));
            continue;
        }
        KXFile* hit = walk();
        if (c.node == nullptr) {
            EXPECT_EQ(hit, nullptr);
        } else {
            ASSERT_NE(hit, nullptr);
            EXPECT_EQ(hit->name(), c.node);
        }
        if (c.withRest) {
            EXPECT_EQ(rest, c.rest);
        }
    }
    // exists() takes a path relative to the given folder, without a leading slash.
    EXPECT_TRUE(m_root->exists(docs, "sub/x"));
    EXPECT_TRUE(m_root->exists(docs, "a.txt"));
    EXPECT_FALSE(m_root->exists(docs, "sub/nope"));
    // The file hangs directly under the root and belongs to no space, so no removeSpace() would
    // take it.
    m_root->removeFile(m_root, m_root->getFile("stray")->inode());
}

TEST_F(TreeOpsTest, RealPathAndSpacePath) {
    KXFolder* docs = addSpace("Docs", 7);
    KXFile* a = add(docs, "a", false);
    // Old content must be replaced, not added to.
    std::string out = "junk";
    m_root->realPath(m_root, out);
    EXPECT_EQ(out, "/");
    // Below the space folder the names need not exist in the tree; the rest of the path is
    // appended as it stands.
    m_root->realPath("/Docs/not/in/tree", out, nullptr);
    EXPECT_EQ(out, m_spaces + "/Docs/not/in/tree");
    m_root->realPath("Docs/x", out, a);
    EXPECT_EQ(out, m_spaces + "/Docs/x");
    KXRootFolder::getSpacePath(7, out);
    EXPECT_EQ(out, m_spaces + "/");

    // Space id 99 has no path entry. The node is not entered either, so it can test failing
    // lookups without changing the tree.
    KXFile* stranger = m_root->createFile(1, "s", nullptr, false, 99, 0);
    EXPECT_TRUE(throwsKX([&] { m_root->realPath(stranger, out); }, 1030, 888,
                         "realPath lookup by space id failed"));
    // Without a node the space is looked for by the first name in the path, and so it is with the
    // root as the node. Both give error 2 (ENOENT), but from different places.
    EXPECT_TRUE(throwsKX([&] { m_root->realPath("/Nope/a", out, nullptr); }, 1055, 2, "Nope/a"));
    EXPECT_TRUE(throwsKX([&] { m_root->realPath("/Nope/a", out, m_root); }, 1059, 2, "Nope/a"));
    EXPECT_TRUE(throwsKX([&] { m_root->realPath("/a", out, stranger); }, 1064, 888,
                         "realPath lookup by space id failed"));
    EXPECT_TRUE(throwsKX([&] { KXRootFolder::spacePath(99, out); }, 60, 888,
                         "spacePath lookup by space id failed"));
    EXPECT_TRUE(throwsKX([&] { m_root->getSpacePath(99, out); }, 60, 888,
                         "spacePath lookup by space id failed"));
    dropLoose(stranger);

    // A space folder whose path entry went missing.
    std::string saved = g_spacePaths.at(7);
    {
        std::lock_guard<std::mutex> tree(g_fileTreeMutex);
        g_spacePaths.erase(7);
    }
    // Docs is still found by name, so the failure now comes from the path lookup that follows and
    // not from the missing folder.
    EXPECT_TRUE(throwsKX([&] { m_root->realPath("/Docs/a", out, nullptr); }, 1064, 888,
                         "realPath lookup by space id failed"));
    std::lock_guard<std::mutex> tree(g_fileTreeMutex);
    // Put back so that the space is complete again when the test ends.
    g_spacePaths[7] = saved;
}

// ---- local folders ----

TEST_F(TreeOpsTest, CreateLocalPathMakesMissingFolders) {
    KXFolder* docs = addSpace("Docs", 7);
    KXFolder* x = addFolder(docs, "x");
    KXFolder* y = addFolder(x, "y");
    // The folder exists on disk while its node has no local copy yet, so creating it meets EEXIST,
    // which must not count as a failure.
    m_temp.makeDir("spaces/Docs/x");  // already on disk: accepted

    std::string out;
    y->createLocalPath(out);
    EXPECT_EQ(out, m_spaces + "/Docs/x/y");
    EXPECT_TRUE(std::filesystem::is_directory(out));
    for (KXFolder* node : {x, y}) {
        // Each folder on the way gets its stat from disk, not just the one asked for.
        EXPECT_TRUE(node->hasLocalCopy()) << node->name();
        EXPECT_EQ(node->mode() & 0xF000u, 0x4000u) << node->name();
    }
    // With a local copy the path is built without touching the disk.
    std::filesystem::remove(out);
    // The folder was just deleted from disk, yet y still counts as having a local copy, so the
    // call returns the path and does not create it again.
    std::string again;
    y->createLocalPath(again);
    EXPECT_EQ(again, out);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(TreeOpsTest, CreateLocalPathFailureKeepsWhatWasMade) {
    KXFolder* docs = addSpace("Docs", 7);
    KXFolder* x = addFolder(docs, "x");
    KXFolder* f = addFolder(x, "f");
    KXFolder* g = addFolder(f, "g");
    m_temp.makeDir("spaces/Docs/x");
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the call below.
    std::ofstream(m_spaces + "/Docs/x/f") << "a file where a folder should be";

    std::string out;
    // Making f meets EEXIST and passes, since the file has that name. Making g inside it then
    // fails with 20 (ENOTDIR), and the message is the full path of g.
    EXPECT_TRUE(throwsKX([&] { g->createLocalPath(out); }, 541, 20, m_spaces + "/Docs/x/f/g"));
    EXPECT_TRUE(x->hasLocalCopy());
    EXPECT_TRUE(f->hasLocalCopy()) << "EEXIST is accepted, then the stat is taken";
    EXPECT_FALSE(g->hasLocalCopy());
}

// ---- listings ----

TEST_F(TreeOpsTest, ReadDirListsTheSnapshot) {
    logSetLevel(2);
    KXFolder* docs = addSpace("Docs", 7);
    KXFile* a = add(docs, "a", false);
    KXFile* b = add(docs, "b", false);
    DirHandle handle;
    // The handle carries just the two inodes. The snapshot of the children is filled by the call
    // with offset 0, so a listing has to start there.
    handle.parentInode = docs->parentInode();
    handle.inode = docs->inode();

    std::vector<std::string> listed;
    DirEntry entry;
    int32_t offset = 0;
    // Offsets 0 and 1 are "." and "..", and child i comes at offset i + 2. With two children the
    // call at offset 4 returns false and ends the loop.
    while (m_root->readDir(handle, offset, entry)) {
        listed.push_back(entry.name);
        ++offset;
    }
    EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "a", "b"}));
    EXPECT_EQ(offset, 4);

    ASSERT_TRUE(m_root->readDir(handle, 0, entry));
    EXPECT_EQ(entry.stat.ino, docs->inode());
    EXPECT_EQ(entry.stat.nlink, 2);
    ASSERT_TRUE(m_root->readDir(handle, 1, entry));
    EXPECT_EQ(entry.stat.ino, 1) << "the parent of a space folder is the root";
    ASSERT_TRUE(m_root->readDir(handle, 2, entry));
    EXPECT_EQ(entry.stat.ino, a->inode());

    // Changes after the snapshot: an added child is not listed, a removed one leaves the entry.
    add(docs, "0", false);
    uint32_t gone = b->inode();
    m_root->removeFile(docs, gone);
    clearLog();
    // Offset 3 is snapshot index 1, the removed b, and the log message gives that index. The call
    // still returns true so that a listing goes on past a vanished entry.
    ASSERT_TRUE(m_root->readDir(handle, 3, entry));
    EXPECT_EQ(entry.name, "a") << "left as the previous call left it";
    EXPECT_EQ(logCount(m_logFile, "DEBUG", "No file for inode: " + std::to_string(gone) +
                                               ", offset 1"),
              1);
    // The snapshot still has two entries, so offset 4 is past its end even though a child was
    // added. A negative offset ends the listing too.
    EXPECT_FALSE(m_root->readDir(handle, 4, entry));
    EXPECT_FALSE(m_root->readDir(handle, -1, entry));

    // Offset 0 again takes a new snapshot.
    ASSERT_TRUE(m_root->readDir(handle, 0, entry));
    // The new snapshot is sorted, so the child added later is now first, at offset 2.
    ASSERT_TRUE(m_root->readDir(handle, 2, entry));
    EXPECT_EQ(entry.name, "0");
    EXPECT_TRUE(logHas(m_logFile, "DEBUG", "0"));
}

TEST_F(TreeOpsTest, ReadDirOfAFolderThatIsGone) {
    logSetLevel(2);
    DirHandle handle;
    handle.parentInode = 4000;
    handle.inode = 4001;
    // Leftovers of an earlier listing. Offset 0 must drop them even though the folder is not
    // found, or they would be listed as its children.
    handle.snapshot = {1, 2, 3};
    DirEntry entry;
    // A marker that shows whether readDir() writes to the stat when there is no node to take it
    // from.
    entry.stat.size = 42;
    EXPECT_TRUE(m_root->readDir(handle, 0, entry));
    EXPECT_EQ(entry.name, ".");
    EXPECT_EQ(entry.stat.size, 42) << "stat left as it was";
    EXPECT_TRUE(handle.snapshot.empty());
    // "." and ".." are reported even without their nodes, so the listing stays well formed and
    // ends at offset 2.
    EXPECT_TRUE(m_root->readDir(handle, 1, entry));
    EXPECT_EQ(entry.name, "..");
    EXPECT_FALSE(m_root->readDir(handle, 2, entry));
    EXPECT_TRUE(logHas(m_logFile, "DEBUG", "No file for inode: 4001, offset 0"));
    EXPECT_TRUE(logHas(m_logFile, "DEBUG", "No file for inode: 4000, offset 1"));
}

// ---- teardown and leak checks ----

TEST_F(TreeOpsTest, CleanTeardownReportsNoLeak) {
    KXFolder* docs = addSpace("Docs", 7);
    KXFolder* sub = addFolder(docs, "sub", 1);
    add(sub, "f", false, 2);
    addSpace("Team", 8);
    m_root->removeFile(sub, sub->getFile("f")->inode());
    // Deleting the root runs the final leak check, so the log is read after it. The pointer is
    // cleared because it would otherwise dangle.
    delete m_root;
    m_root = nullptr;
    EXPECT_FALSE(logHas(m_logFile, "ERR", "leak"));
}

TEST_F(TreeOpsTest, EntryWhileANodeIsOutsideTheCachesIsReported) {
    // Counted nodes: the root, 'Docs', the loose node and 'a'; entered: 'Docs' and 'a'.
    KXFolder* docs = addSpace("Docs", 7);
    KXFile* loose = m_root->createFile(docs->inode(), "loose", nullptr, false, 7, 0);
    clearLog();
    add(docs, "a", false);
    // The root is left out of the message: four live nodes minus the root make 3, against the 2 in
    // the inode map.
    EXPECT_EQ(logCount(m_logFile, "ERR",
                       "Possible memory leak detected: 3 objects allocated, 2 accounted for."),
              1);
    // Once the loose node is gone, the counts agree again and nothing more is written.
    dropLoose(loose);
    clearLog();
    add(docs, "b", false);
    EXPECT_FALSE(logHas(m_logFile, "ERR", "leak"));
}

TEST_F(TreeOpsTest, NodeLeftOutsideTheTreeIsReported) {
    addSpace("Docs", 7);
    // Counted as live from its creation, but no folder lists it, so deleting the root does not
    // reach it.
    KXFile* loose = m_root->createFile(1, "loose", nullptr, false, 0, 0);
    delete m_root;
    m_root = nullptr;
    EXPECT_TRUE(logHas(m_logFile, "ERR",
                       "Memory leak detected: 1 objects remain allocated after root folder freed."));
    // deleteFile() is static, so the node can still be freed after the root is gone.
    dropLoose(loose);
    m_expectLeak = true;
}

// A file system built again in one process gets a root while the counter stands beyond 1.
TEST_F(TreeOpsTest, ARootMadeAfterOthersIsStillInodeOne) {
    delete m_root;
    // If the root took its inode from the counter it would now be 100, and the parent inode 1 of
    // the space folders would lead nowhere.
    setNextInode(100);
    m_root = new KXRootFolder();
    KXFolder* docs = addSpace("Docs", 7);
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(m_root->inode(), 1u);
    EXPECT_EQ(docs->parentInode(), 1u);
    EXPECT_EQ(m_root->getInode(docs->parentInode()), m_root);
    std::string path;
    // The path is built by way of the parent inodes, so it comes out whole only if the new root is
    // found under 1.
    m_root->getPath(add(docs, "a", false), path);
    EXPECT_EQ(path, "/Docs/a");
}

}  // namespace
