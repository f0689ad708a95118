// File nodes: numbering, the setters, the stat record and the order of a folder's children.
#include <gtest/gtest.h>

#include "KXFuse/KXFile.h"
#include "common/KXFSException.h"
#include "platform/clock.h"
#include "support/tree_fixture.h"

namespace {

using treetest::throwsKX;
using treetest::TreeTest;

// Adds nodes that stay outside the tree and control over the inode counter. TearDown expects no
// live node after the root is deleted, so each node from loose must go through dropNode before its
// test ends.
class NodeTest : public TreeTest {
protected:
    // A node in no cache and no folder, deleted again by the caller through dropNode.
    KXFile* loose(const std::string& name, bool folder = false) {
        return m_root->createFile(1, name, nullptr, folder, 0, 0);
    }
    // Takes g_fileTreeMutex itself. It is a plain std::mutex, so a caller that already holds it
    // must not call this.
    void dropNode(KXFile* node) {
        std::lock_guard<std::mutex> tree(g_fileTreeMutex);
        KXRootFolder::deleteFile(node);
    }
    // The value is the number the next created node gets, not the last one used.
    void setNextInode(uint32_t value) {
        std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
        g_nextInode = value;
    }
};

TEST_F(NodeTest, RootIsInodeOneAndTheNextNodeIsTwo) {
    int64_t now = static_cast<int64_t>(nowMicros() / 1000000);
    EXPECT_TRUE(m_root->isRoot());
    EXPECT_TRUE(m_root->isFolder());
    EXPECT_TRUE(m_root->isLoaded());
    EXPECT_EQ(m_root->name(), "/");
    EXPECT_EQ(m_root->parentInode(), 1u);
    EXPECT_EQ(m_root->spaceId(), 0u);
    // The root was built in SetUp, before `now` was read, so the two may fall in different
    // seconds.
    EXPECT_LE(std::abs(m_root->modificationTime() - now), 2);
    EXPECT_EQ(m_root->getInode(1), m_root);

    KXStat st{};
    m_root->getStat(st);
    EXPECT_EQ(st.ino, 1);
    // 0x4000 is the directory type and 0x1C0 is octal 0700. A new file below has 0x8000, a regular
    // file with no permission bits yet.
    EXPECT_EQ(st.mode, 0x41C0);
    EXPECT_EQ(st.nlink, 2);

    KXFile* file = loose("f");
    KXFile* folder = loose("d", true);
    EXPECT_EQ(file->inode(), 2u);
    EXPECT_EQ(folder->inode(), 3u);
    EXPECT_EQ(file->mode(), 0x8000u);
    EXPECT_EQ(folder->mode(), 0x41C0u);
    EXPECT_FALSE(folder->isLoaded());
    EXPECT_FALSE(file->isRoot() || folder->isRoot());
    EXPECT_FALSE(file->hasLocalCopy() || file->isClicked() || file->isCached() ||
                 file->isDownloadRequested());
    // The root counts as a live node too, hence 3 here and 1 once both loose nodes are gone.
    EXPECT_EQ(g_liveFileCount, 3);
    dropNode(file);
    dropNode(folder);
    EXPECT_EQ(g_liveFileCount, 1);
}

TEST_F(NodeTest, EmptyNameIsLoggedAndKept) {
    KXFile* node = loose("");
    EXPECT_EQ(node->name(), "");
    EXPECT_TRUE(treetest::logHas(m_logFile, "ERR", "Bad name"));
    dropNode(node);
}

TEST_F(NodeTest, InodeRolloverFailsEveryConstructionAndCountsNothing) {
    // 0xFFFFFFFE is the last number that can be given out. After it the counter rests at
    // 0xFFFFFFFF, and a failed construction neither advances nor wraps it, so the second attempt
    // fails just like the first.
    setNextInode(0xFFFFFFFEu);
    KXFile* last = loose("last");
    EXPECT_EQ(last->inode(), 0xFFFFFFFEu);
    int32_t live = g_liveFileCount;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_TRUE(throwsKX([&] { loose("x"); }, 84, 28, "File ID rollover"));
        EXPECT_TRUE(throwsKX([&] { loose("y", true); }, 84, 28, "File ID rollover"));
    }
    // A constructor that throws must leave the count as it was, because no destructor runs for
    // that object to lower it again.
    EXPECT_EQ(g_liveFileCount, live);
    EXPECT_EQ(g_nextInode, 0xFFFFFFFFu);

    // A space whose folder cannot be numbered leaves no entry behind.
    m_temp.makeDir("spaces/Docs");
    EXPECT_TRUE(throwsKX([&] { m_root->addSpace(m_spaces, "Docs", 7); }, 84, 28,
                         "File ID rollover"));
    EXPECT_TRUE(g_spacePaths.empty());
    dropNode(last);
}

// A file id of 0 means that none has been given yet, so (5,0) may still become (5,9). Once it is
// set, a different id throws and the old pair stays in place.
TEST_F(NodeTest, KestrelixIdsAreGivenOnce) {
    KXFile* node = loose("a");
    node->setKestrelixIds(5, 0);
    EXPECT_EQ(node->spaceId(), 5u);
    EXPECT_EQ(node->fileId(), 0u);
    node->setKestrelixIds(5, 9);
    EXPECT_TRUE(throwsKX([&] { node->setKestrelixIds(5, 10); }, 272, 888,
                         "setKestrelixIds(): resetting KX IDs not allowed, old (5,9) new (5,10)"));
    EXPECT_EQ(node->spaceId(), 5u);
    EXPECT_EQ(node->fileId(), 9u);
    dropNode(node);
}

// The permission bits come from the argument and the type bits from the node: 0x81A4 with 0x1ED
// gives 0x81ED. Milliseconds are cut to whole seconds, so 1500999 gives 1500, and the size keeps
// its low 32 bits, so 0x10000000A gives 10.
TEST_F(NodeTest, SetAttributesKeepsTypeBitsAndTruncates) {
    struct Case {
        const char* label;
        uint16_t startMode;
        int mode;
        uint64_t millis;
        uint64_t size;
        uint32_t wantMode;
        int64_t wantSeconds;
        uint32_t wantSize;
    };
    const Case cases[] = {
        {"permissions replaced", 0x81A4, 0x1ED, 1500999, 10, 0x81ED, 1500, 10},
        {"hidden bit stays", 0x91A4, 0x1FF, 0, 0, 0x91FF, 0, 0},
        {"upper bits of the argument ignored", 0x81A4, 0xF1FF, 999, 1, 0x81FF, 0, 1},
        {"size cut to 32 bits", 0x8000, 0, 2000, 0x10000000Aull, 0x8000, 2, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KXFile* node = loose("f");
        KXStat start{};
        start.mode = c.startMode;
        // These start values differ from the wanted ones in every row, so the first setAttributes
        // has a real change to report.
        start.atime = start.mtime = start.ctime = 77;
        start.size = 5;
        node->setStat(start);
        EXPECT_TRUE(node->setAttributes(c.mode, c.millis, c.size));
        EXPECT_EQ(node->mode(), c.wantMode);
        EXPECT_EQ(node->size(), c.wantSize);
        EXPECT_EQ(node->accessTime(), c.wantSeconds);
        EXPECT_EQ(node->modificationTime(), c.wantSeconds);
        EXPECT_EQ(node->changeTime(), c.wantSeconds);
        // The result tells whether anything changed. The comparison has to use the cut values:
        // comparing 0x10000000A with the stored 10 would report a change on every call.
        EXPECT_FALSE(node->setAttributes(c.mode, c.millis, c.size)) << "nothing left to change";
        dropNode(node);
    }
}

TEST_F(NodeTest, SetStatAndUpdateStat) {
    KXFile* node = loose("f");
    node->setHasLocalCopy(true);
    KXStat st{};
    st.mode = 0x81B6;
    st.size = 123;
    st.atime = 1;
    st.mtime = 2;
    st.ctime = 3;
    st.ino = 999;  // not a node field
    // setStat copies mode, size and times only. The local copy flag set before it and the node's
    // own inode must come through untouched.
    node->setStat(st);
    EXPECT_TRUE(node->hasLocalCopy());
    EXPECT_EQ(node->inode(), 2u);
    // updateStat returns true only if the record differs from what the node holds: the same record
    // gives false, and moving ctime from 3 to 4 gives true.
    EXPECT_FALSE(node->updateStat(st));
    st.ctime = 4;
    EXPECT_TRUE(node->updateStat(st));
    EXPECT_EQ(node->changeTime(), 4);

    KXStat out{};
    node->getStat(out);
    EXPECT_EQ(out.ino, 2);
    EXPECT_EQ(out.mode, 0x81B6);
    EXPECT_EQ(out.nlink, 1);
    EXPECT_EQ(out.size, 123);
    EXPECT_EQ(out.atime, 1);
    EXPECT_EQ(out.mtime, 2);
    EXPECT_EQ(out.ctime, 4);
    EXPECT_EQ(out.dev, 0u);
    EXPECT_EQ(out.uid, 0);
    dropNode(node);
}

// 70000 - 65536 = 4464. Two nodes whose inodes lie 65536 apart therefore show the same st.ino, so
// that field cannot identify a node.
TEST_F(NodeTest, StatCarriesLowSixteenBitsOfInode) {
    setNextInode(70000);
    KXFile* node = loose("big");
    KXStat st{};
    node->getStat(st);
    EXPECT_EQ(st.ino, 4464);
    EXPECT_EQ(st.nlink, 1);
    dropNode(node);
}

// Children are kept in unsigned byte order; a name that begins another sorts first.
TEST_F(NodeTest, FindFileBisectsInUnsignedByteOrder) {
    // The bytes of "\xC3\xA9" are above every ASCII letter only when compared as unsigned. As
    // signed chars they would be negative and put that name first.
    KXFolder* docs = addSpace("Docs", 7);
    for (const char* name : {"b", "\xC3\xA9", "ab", "A", "a", "Report", "report"}) {
        add(docs, name, false);
    }
    EXPECT_EQ(names(docs), (std::vector<std::string>{"A", "Report", "a", "ab", "b", "report",
                                                     "\xC3\xA9"}));
    struct Case {
        const char* name;
        bool found;
        size_t index;
    };
    // On a miss the index is where the name would be inserted. "c" gives 5, between "b" at 4 and
    // "report" at 5, and "\xC3\xAA" gives 7, one past the end.
    const Case cases[] = {
        {"A", true, 0},    {"a", true, 2},       {"ab", true, 3},       {"aa", false, 3},
        {"", false, 0},    {"B", false, 1},      {"abc", false, 4},     {"c", false, 5},
        {"report", true, 5}, {"\xC3\xA9", true, 6}, {"\xC3\xAA", false, 7}, {"Re", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 lies outside every expected index, so a findFile that leaves the index unset is
        // noticed.
        size_t index = 99;
        KXFile* hit = docs->findFile(std::string(c.name), index);
        EXPECT_EQ(hit != nullptr, c.found);
        if (hit != nullptr) {
            EXPECT_EQ(hit->name(), c.name);
        }
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(docs->getFile(c.name), hit);
    }
}

TEST_F(NodeTest, FindFileAmongFourNames) {
    KXFolder* docs = addSpace("Docs", 7);
    for (const char* name : {"ab", "b", "a", "A"}) {
        add(docs, name, false);
    }
    ASSERT_EQ(names(docs), (std::vector<std::string>{"A", "a", "ab", "b"}));
    size_t index = 0;
    EXPECT_EQ(docs->findFile(std::string("aa"), index), nullptr);
    // The miss for "aa" and the hit for "ab" both give index 2, so only the returned pointer tells
    // them apart.
    EXPECT_EQ(index, 2u);
    KXFile* ab = docs->findFile(std::string("ab"), index);
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->name(), "ab");
    EXPECT_EQ(index, 2u);
}

TEST_F(NodeTest, SetSpaceIdStopsAtAFolderThatHasTheIdAlready) {
    KXFolder* docs = addSpace("Docs", 3);
    KXFolder* sub = addFolder(docs, "sub");
    KXFile* deep = add(sub, "deep", false);
    KXFile* file = add(docs, "file", false);
    ASSERT_EQ(deep->spaceId(), 3u);
    // The qualified call picks the base version instead of the folder's own, which goes down to
    // the children. The tree now holds mixed ids: docs 3, sub 9, deep 3 and file 8.
    sub->KXFile::setSpaceId(9);  // sub's own id only: its child keeps 3
    file->setSpaceId(8);

    // docs already has id 3, so the call ends there and the differing ids below it stay.
    docs->setSpaceId(3);
    EXPECT_EQ(sub->spaceId(), 9u);
    EXPECT_EQ(deep->spaceId(), 3u);
    EXPECT_EQ(file->spaceId(), 8u);

    // 4 is new to docs and to sub, so this time the change passes through both and reaches deep.
    docs->setSpaceId(4);
    for (KXFile* node : {static_cast<KXFile*>(docs), static_cast<KXFile*>(sub), deep, file}) {
        EXPECT_EQ(node->spaceId(), 4u) << node->name();
    }
}

// setName changes only the name and does not sort again. The list stays out of byte order, "z"
// before "b", until moveFile enters the node anew, so a rename needs both steps.
TEST_F(NodeTest, SetNameKeepsThePlaceInTheFolder) {
    KXFolder* docs = addSpace("Docs", 3);
    KXFile* a = add(docs, "a", false);
    add(docs, "b", false);
    std::vector<uint32_t> before = docs->childInodes();
    a->setName("z");
    EXPECT_EQ(docs->childInodes(), before);
    EXPECT_EQ(names(docs), (std::vector<std::string>{"z", "b"}));
    // moveFile within the folder then puts it where its new name belongs.
    m_root->moveFile(docs, docs, a);
    EXPECT_EQ(names(docs), (std::vector<std::string>{"b", "z"}));
}

}  // namespace
