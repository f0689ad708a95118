// Renames on a real mount: open records closed and reopened around the rename event (also with
// a read in flight), the three-step replace of an existing target and its undo, kinds and flags.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/kit_fixture.h"

using namespace kittest;

namespace {

// Goes through the raw system call so that the flags reach the kernel, which plain rename() has no
// room for. It returns 0, or -1 with errno set, so a caller can read errno right after it.
int renameFlags(const std::string& from, const std::string& to, unsigned flags) {
    return static_cast<int>(
        syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// Returns the first match in the order the host recorded, or SIZE_MAX when there is none. SIZE_MAX
// is above every real index, so a missing event on the left of EXPECT_LT fails the test by itself.
size_t indexOf(const std::vector<SeenEvent>& events, const std::string& name,
               const std::u16string& path) {
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == name && events[i].path == path) {
            return i;
        }
    }
    return SIZE_MAX;
}

}  // namespace

TEST(KitRename, OpenFilesAreClosedAndReopenedUnderTheNewName) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\a.txt", "first file");
    m.host.addFolder(u"\\dir");
    m.host.addFile(u"\\dir\\inner.txt", "inside");
    ASSERT_TRUE(m.start()) << m.error;

    // Direct reads reach the host every time, so that the record each one uses shows.
    int fd = open(m.path("a.txt").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    int inner = open(m.path("dir/inner.txt").c_str(), O_RDWR);
    ASSERT_GE(inner, 0);
    EXPECT_EQ(readAt(fd, 5, 0), "first");
    const std::u16string opener = m.host.callerOf(u"\\a.txt");
    ASSERT_FALSE(opener.empty());

    m.host.clearEvents();
    ProcessResult mv = runProcess({"mv", m.path("a.txt"), m.path("b.txt")});
    ASSERT_EQ(mv.exitCode, 0) << mv.output;
    std::vector<SeenEvent> events = m.host.events();
    size_t close = indexOf(events, "OnCloseFile", u"\\a.txt");
    size_t renamed = indexOf(events, "OnRenameOrMoveFile", u"\\a.txt");
    size_t reopen = indexOf(events, "OnOpenFile", u"\\b.txt");
    ASSERT_NE(renamed, SIZE_MAX);
    EXPECT_EQ(events[renamed].extra, u"\\b.txt");
    EXPECT_LT(close, renamed);
    EXPECT_LT(renamed, reopen);
    ASSERT_NE(reopen, SIZE_MAX);
    EXPECT_EQ(events[reopen].access, 0x120089u) << "reopened with the open's own access";
    // The reopen serves that open: the caller the host is told of is still its opener, not mv.
    EXPECT_EQ(m.host.callerOf(u"\\b.txt"), opener);
    // The old descriptor reads on, now through the record of the new name.
    m.host.clearEvents();
    EXPECT_EQ(readAt(fd, 4, 6), "file");
    EXPECT_EQ(m.host.count("OnReadFile", u"\\b.txt"), 1);

    // A folder's move takes the open records below it along.
    m.host.clearEvents();
    mv = runProcess({"mv", m.path("dir"), m.path("moved")});
    ASSERT_EQ(mv.exitCode, 0) << mv.output;
    EXPECT_NE(indexOf(m.host.events(), "OnOpenFile", u"\\moved\\inner.txt"), SIZE_MAX);
    EXPECT_EQ(m.host.callerOf(u"\\moved\\inner.txt"), opener);
    EXPECT_EQ(readAt(inner, 6, 0), "inside");
    ASSERT_EQ(pwrite(inner, "IN", 2, 0), 2);
    EXPECT_EQ(m.host.content(u"\\moved\\inner.txt"), "INside");
    ::close(fd);
    ::close(inner);
    EXPECT_TRUE(waitFor([&] { return m.host.opens == m.host.closes; }, 5000));
}

// The rename closes an open listing and its folder's open around the rename event and reopens
// the folder; the host frees its listing at the close, so the listing that follows is a new one
// with a fresh context, and it is closed once.
TEST(KitRename, AListingOpenAcrossARenameOfItsFolderStartsAfresh) {
    REQUIRE_FUSE();
    // listedAfter is where the listed folder lies after the rename: renamedTo itself in the first
    // case, a child of it in the second.
    const struct {
        const char* name;
        const char* renamedFrom;
        const char* renamedTo;
        const char* listedAfter;
    } cases[] = {
        {"the folder itself", "top/dir", "top/moved", "top/moved"},
        {"a folder above it", "top", "over", "over/dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own mount, since the rename changes the tree and the counts below
        // cover everything since the start.
        KitMount m;
        m.host.addFolder(u"\\top");
        m.host.addFolder(u"\\top\\dir");
        m.host.addFile(u"\\top\\dir\\a", "a");
        m.host.addFile(u"\\top\\dir\\b", "b");
        ASSERT_TRUE(m.start()) << m.error;
        DIR* dir = opendir(m.path("top/dir").c_str());
        ASSERT_NE(dir, nullptr);
        std::set<std::string> before, after;
        while (dirent* d = readdir(dir)) {
            before.insert(d->d_name);
        }
        // The stream is still open here and has been read to its end, so the rename meets a
        // listing that the host has already begun.
        ASSERT_EQ(rename(m.path(c.renamedFrom).c_str(), m.path(c.renamedTo).c_str()), 0);
        // Without the rewind the stream would stay at its end and the second loop would add
        // nothing.
        rewinddir(dir);
        while (dirent* d = readdir(dir)) {
            after.insert(d->d_name);
        }
        closedir(dir);
        EXPECT_TRUE(waitFor([&] { return m.host.opens == m.host.closes; }, 20000));
        std::set<std::string> all = {".", "..", "a", "b"};
        EXPECT_EQ(before, all);
        EXPECT_EQ(after, all);
        EXPECT_EQ(m.host.count("OnEnumerateDirectory(closed context)"), 0);
        EXPECT_EQ(m.host.count("OnCloseDirectoryEnumeration(closed context)"), 0);
        std::u16string listed = drivePath(c.listedAfter);
        // The rewound listing may arrive as a plain or as a restarted enumeration, so the two
        // counts are added.
        EXPECT_GE(m.host.count("OnEnumerateDirectory", listed) +
                      m.host.count("OnEnumerateDirectory(restart)", listed),
                  1)
            << "the listing after the rename asked the host under the new path";
        // The listing from before the rename is closed under the old path, so only the new one
        // counts here.
        EXPECT_EQ(m.host.count("OnCloseDirectoryEnumeration", listed), 1);
    }
}

TEST(KitRename, ARenameWaitsForAReadInFlight) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\slow.txt", "slow content");
    ASSERT_TRUE(m.start()) << m.error;
    int fd = open(m.path("slow.txt").c_str(), O_RDONLY | O_DIRECT);
    // Where direct opens are refused a buffered one will do: nothing of the file has been read
    // yet, so the first read still has to go to the host.
    if (fd < 0) {
        fd = open(m.path("slow.txt").c_str(), O_RDONLY);
    }
    ASSERT_GE(fd, 0);
    // Set before the reader starts, so that its read cannot slip through.
    m.host.holdReads(u"\\slow.txt");
    std::string got;
    std::thread reader([&] { got = readAt(fd, 4, 0); });
    // The rename may start only once the host really holds the read; otherwise it could finish
    // first and the test would show nothing.
    ASSERT_TRUE(m.host.waitReadHeld(10000));
    int renamed = -1;
    std::thread mover([&] { renamed = rename(m.path("slow.txt").c_str(), m.path("fast.txt").c_str()); });
    // The rename has begun (it looked up its target) while the read is still held.
    EXPECT_TRUE(waitFor([&] { return m.host.count("OnGetFileInfo", u"\\fast.txt") > 0; }, 10000));
    // The target's lookup has been seen, so a count of zero means the rename is waiting, not that
    // its thread has yet to run.
    EXPECT_EQ(m.host.count("OnRenameOrMoveFile"), 0);
    m.host.releaseReads();
    // Both threads write to locals of the test, so got and renamed are read only after the joins.
    reader.join();
    mover.join();
    EXPECT_EQ(got, "slow");
    EXPECT_EQ(renamed, 0);
    std::vector<SeenEvent> events = m.host.events();
    EXPECT_LT(indexOf(events, "OnReadFile done", u"\\slow.txt"),
              indexOf(events, "OnCloseFile", u"\\slow.txt"))
        << "no request runs on a record while it is being closed";
    // Position 5 of "slow content" is where "content" starts; the descriptor opened under the old
    // name still reads it.
    EXPECT_EQ(readAt(fd, 7, 5), "content");
    close(fd);
}

TEST(KitRename, RenameOverAnExistingNameReplacesItWithoutLosingData) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\new.txt", "new version");
    m.host.addFile(u"\\old.txt", "old version");
    m.host.addFile(u"\\keep.txt", "kept");
    m.host.addFile(u"\\try.txt", "attempt");
    ASSERT_TRUE(m.start()) << m.error;

    // Kept open across the rename, so that the replaced target has an open record of its own.
    int oldFd = open(m.path("old.txt").c_str(), O_RDONLY);
    ASSERT_GE(oldFd, 0);
    ASSERT_EQ(rename(m.path("new.txt").c_str(), m.path("old.txt").c_str()), 0);
    EXPECT_EQ(m.host.content(u"\\old.txt"), "new version");
    EXPECT_FALSE(m.host.exists(u"\\new.txt"));
    std::vector<std::string> listed = listedNames(m.root);
    EXPECT_EQ(listed, (std::vector<std::string>{"keep.txt", "old.txt", "try.txt"}))
        << "no set-aside entry is left";
    ProcessResult cat = runProcess({"cat", m.path("old.txt")});
    EXPECT_EQ(cat.output, "new version");
    close(oldFd);

    // When the second step fails, the target is renamed back and the failure reported.
    m.host.failEvent("OnRenameOrMoveFile", u"\\try.txt", 5, 1);
    errno = 0;
    // The failure is tied to the source path \try.txt, so the step that sets keep.txt aside still
    // succeeds and the move after it fails. Code 5 arrives as EACCES.
    EXPECT_EQ(rename(m.path("try.txt").c_str(), m.path("keep.txt").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(m.host.content(u"\\keep.txt"), "kept");
    EXPECT_EQ(m.host.content(u"\\try.txt"), "attempt");
    EXPECT_EQ(listedNames(m.root), (std::vector<std::string>{"keep.txt", "old.txt", "try.txt"}));
    // The host's content was checked above; this reads the restored name through the drive, from
    // another process.
    ProcessResult again = runProcess({"cat", m.path("keep.txt")});
    EXPECT_EQ(again.output, "kept");
}

// The host may refuse to delete the set-aside target after all (a folder that holds more than
// its emptiness answer said, a file it may not delete): the replace is undone, so that nothing
// stays under a hidden name, and fails.
TEST(KitRename, AReplacedTargetThatCannotBeDeletedIsPutBack) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFolder(u"\\src");
    m.host.addFile(u"\\src\\y", "y");
    m.host.addFolder(u"\\looks-empty");
    m.host.addFile(u"\\new", "new version");
    m.host.addFile(u"\\old", "old version");
    ASSERT_TRUE(m.start()) << m.error;
    const size_t entries = m.host.treeSize();
    // The refusal stays from the first case that asks for it on.
    const struct {
        const char* from;
        const char* to;
        int32_t deleteFails;  // the Windows code of the delete event's failure; 0: refused
        int expected;
    } cases[] = {
        {"src", "looks-empty", 145, ENOTEMPTY},
        {"src", "looks-empty", 0, ENOTEMPTY},
        {"new", "old", 0, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + ", delete fails with " +
                     std::to_string(c.deleteFails));
        if (c.deleteFails != 0) {
            m.host.failEvent("OnDeleteFile", u"*", c.deleteFails, 1);
        } else {
            m.host.refuseDelete(u"*");
        }
        errno = 0;
        EXPECT_EQ(rename(m.path(c.from).c_str(), m.path(c.to).c_str()), -1);
        EXPECT_EQ(errno, c.expected);
        EXPECT_EQ(m.host.treeSize(), entries) << "no set-aside entry is left";
        EXPECT_EQ(listedNames(m.root),
                  (std::vector<std::string>{"looks-empty", "new", "old", "src"}));
    }
    EXPECT_EQ(m.host.content(u"\\src\\y"), "y");
    EXPECT_TRUE(listedNames(m.path("looks-empty")).empty());
    EXPECT_EQ(m.host.content(u"\\new"), "new version");
    EXPECT_EQ(m.host.content(u"\\old"), "old version");
    ProcessResult cat = runProcess({"cat", m.path("old")});
    EXPECT_EQ(cat.output, "old version");
}

TEST(KitRename, KindsAndFlagsDecideBeforeAnythingMoves) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\file", "f");
    m.host.addFile(u"\\other", "o");
    m.host.addFolder(u"\\dir");
    m.host.addFolder(u"\\full");
    m.host.addFile(u"\\full\\x", "x");
    m.host.addFolder(u"\\empty");
    m.host.addFolder(u"\\src");
    m.host.addFile(u"\\src\\y", "y");
    ASSERT_TRUE(m.start()) << m.error;
    // expected is 0 for success, otherwise the errno. The cases share one mount and run in order:
    // a refused rename leaves the tree as it was, so later rows can use the same names.
    const struct {
        const char* from;
        const char* to;
        unsigned flags;
        int expected;
    } cases[] = {
        {"file", "dir", 0, EISDIR},
        {"dir", "file", 0, ENOTDIR},
        {"dir", "full", 0, ENOTEMPTY},
        {"file", "other", RENAME_NOREPLACE, EEXIST},
        {"file", "other", RENAME_EXCHANGE, EINVAL},
        {"missing", "somewhere", 0, ENOENT},
        {"src", "empty", 0, 0},
        {"file", "file", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        m.host.clearEvents();
        errno = 0;
        int rc = renameFlags(m.path(c.from), m.path(c.to), c.flags);
        // errno means something only after a failure, so a success is turned into 0 to fit the
        // same column.
        EXPECT_EQ(rc == 0 ? 0 : errno, c.expected);
        // Only refusals are held to no rename event: moving src over empty needs them, while
        // renaming a file to itself succeeds without doing anything.
        if (c.expected != 0) {
            EXPECT_EQ(m.host.count("OnRenameOrMoveFile"), 0);
        }
    }
    EXPECT_TRUE(m.host.exists(u"\\empty\\y")) << "a folder replaced an empty folder";
    EXPECT_FALSE(m.host.exists(u"\\src"));
    EXPECT_EQ(m.host.content(u"\\file"), "f");
    EXPECT_EQ(m.host.content(u"\\full\\x"), "x");
}

TEST(KitRename, ARecordWhoseReopenFailsAnswersEio) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\a", "data");
    ASSERT_TRUE(m.start()) << m.error;
    int fd = open(m.path("a").c_str(), O_RDONLY | O_DIRECT);
    bool direct = fd >= 0;
    if (!direct) {
        fd = open(m.path("a").c_str(), O_RDONLY);
    }
    ASSERT_GE(fd, 0);
    m.host.failEvent("OnOpenFile", u"\\b", 5, 1);
    // The rename itself has worked by the time the reopen under \b fails, so it reports success
    // and only the held descriptor suffers.
    ASSERT_EQ(rename(m.path("a").c_str(), m.path("b").c_str()), 0);
    EXPECT_EQ(m.host.content(u"\\b"), "data");
    // The read is checked only on a direct descriptor, since a buffered one may be served by the
    // page cache.
    if (direct) {
        char buf[512];
        EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
        EXPECT_EQ(errno, EIO);
    }
    // Taken after the rename has closed the old record, so one more close for the broken record
    // would show as a difference of one.
    int closesBefore = m.host.closes;
    // Its flush fails too; the release still ends the record.
    errno = 0;
    // close(2) passes on the error of the flush, and the descriptor is gone all the same.
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(waitFor([&] { return m.host.opens == m.host.closes; }, 5000));
    EXPECT_EQ(m.host.closes, closesBefore) << "the broken record has no open to close";
}
