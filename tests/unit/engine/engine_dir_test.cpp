// Directory handles: listings over a snapshot of the folder's children, read in one or several
// calls.
#include <string>
#include <vector>

#include "platform/kx_errno.h"
#include "support/engine_fixture.h"

namespace {

using Names = std::vector<std::string>;

class DirHandles : public EngineTest {
protected:
    void SetUp() override {
        addSpace("Team");
        putServer("Team", "/a.txt", "a");
        putServer("Team", "/b.txt", "b");
        putServer("Team", "/c/c1.txt", "c");
        putServer("Team", "/d.txt", "d");
        putServerFolder("Team", "/empty");
        startAgent();
        startFileSystem();
        enterSpace("Team");
    }

    // Reads up to `count` entries from `offset` on (all when count is negative); stops at the
    // end, which sets offset to 0.
    Names read(DirHandle* handle, int32_t& offset, int count = -1) {
        Names names;
        DirEntry entry;
        while (count < 0 || static_cast<int>(names.size()) < count) {
            errno = 77;
            if (!fs->readDir(handle, offset, entry)) {
                EXPECT_EQ(offset, 0);
                EXPECT_EQ(errno, 0);
                break;
            }
            EXPECT_EQ(errno, 0);
            names.push_back(entry.name);
        }
        return names;
    }

    // A child that appears in the tree while a listing is open, as a server event would add it.
    void addChild(const std::string& folderPath, const std::string& name) {
        std::lock_guard<std::mutex> lock(fs->mutex());
        KXFolder* folder = static_cast<KXFolder*>(fs->root()->findPath(folderPath.substr(1)));
        KXFile* node = fs->root()->createFile(folder->inode(), name, nullptr, false, 0, 0);
        fs->root()->addToCache(folder, node);
    }
};

TEST_F(DirHandles, OpenOfAFileFailsWithNotADirectory) {
    errno = 0;
    EXPECT_EQ(fs->openDir("/Team/a.txt"), nullptr);
    EXPECT_EQ(errno, KX_ENOTDIR);
    EXPECT_EQ(log.count("KXFileSystem::openDir(\"/Team/a.txt\"), errno = 20, err str: /Team/a.txt "
                        "(KXFileSystem line 875)"),
              1)
        << log.text();
    errno = 0;
    EXPECT_EQ(fs->openDir("/Team/missing"), nullptr);
    EXPECT_EQ(errno, KX_ENOENT);
    fs->releaseDirHandle(nullptr);
}

TEST_F(DirHandles, OpenLoadsTheFolderAndListsItsSnapshot) {
    ASSERT_FALSE(view("/Team").isLoaded);
    DirHandle* handle = fs->openDir("/Team");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(view("/Team").isLoaded);
    EXPECT_EQ(handle->inode, view("/Team").inode);
    EXPECT_EQ(handle->parentInode, 1u);

    int32_t offset = 0;
    EXPECT_EQ(read(handle, offset), (Names{".", "..", "a.txt", "b.txt", "c", "d.txt", "empty"}));
    fs->releaseDirHandle(handle);
}

TEST_F(DirHandles, EmptyFolderListsDotAndDotDot) {
    DirHandle* handle = fs->openDir("/Team/empty");
    ASSERT_NE(handle, nullptr);
    int32_t offset = 0;
    DirEntry entry;
    ASSERT_TRUE(fs->readDir(handle, offset, entry));
    EXPECT_EQ(entry.name, ".");
    EXPECT_EQ(entry.stat.ino, static_cast<uint16_t>(view("/Team/empty").inode));
    EXPECT_EQ(offset, 1);
    ASSERT_TRUE(fs->readDir(handle, offset, entry));
    EXPECT_EQ(entry.name, "..");
    EXPECT_EQ(entry.stat.ino, static_cast<uint16_t>(view("/Team").inode));
    EXPECT_EQ(offset, 2);
    EXPECT_FALSE(fs->readDir(handle, offset, entry));
    EXPECT_EQ(offset, 0);
    fs->releaseDirHandle(handle);
}

TEST_F(DirHandles, ListingReadInTwoCallsGivesEachEntryOnce) {
    DirHandle* handle = fs->openDir("/Team");
    ASSERT_NE(handle, nullptr);
    int32_t offset = 0;
    Names first = read(handle, offset, 3);
    EXPECT_EQ(first, (Names{".", "..", "a.txt"}));
    EXPECT_EQ(offset, 3);
    // A change between the calls does not move the entries of the listing in progress.
    addChild("/Team", "aa.txt");
    Names second = read(handle, offset);
    EXPECT_EQ(second, (Names{"b.txt", "c", "d.txt", "empty"}));
    // Reading at 0 again takes a new snapshot, which has the new child.
    EXPECT_EQ(read(handle, offset),
              (Names{".", "..", "a.txt", "aa.txt", "b.txt", "c", "d.txt", "empty"}));
    fs->releaseDirHandle(handle);
}

}  // namespace
