// Requests on a real mount and the events they become: listings with attributes and restart,
// reads and writes at 64-bit positions, create and delete with their refusals, the short opens
// of truncate, chmod and utimens, handler errors as errno, and names the drive cannot carry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "support/kit_answers.h"
#include "support/kit_fixture.h"

using namespace kittest;

namespace {

// The time the entries are expected to carry, counted in 100-nanosecond steps from 1601 as Windows
// does. Tests subtract 116444736000000000, the steps from 1601 to 1970, and divide by 10000000 to
// get Unix seconds.
constexpr uint64_t kBaseTime = 133000000000000000ULL;

// Gives the names in recorded order for exactly this path. Events of entries below a folder are
// left out, so a folder's sequence can be compared as a whole.
std::vector<std::string> eventNames(MemoryHost& host, const std::u16string& path) {
    std::vector<std::string> out;
    for (const SeenEvent& e : host.events()) {
        // Lookups and flushes (one per close(2) of a descriptor) vary with the tool.
        if (e.path == path && e.name != "OnGetFileInfo" && e.name != "OnFlushBuffers") {
            out.push_back(e.name);
        }
    }
    return out;
}

// A copy of the first such event (name empty when there is none).
SeenEvent firstEvent(const std::vector<SeenEvent>& events, const std::string& name,
                     const std::u16string& path) {
    // Callers pass the temporary that events() returns, so the match has to be handed back by
    // value: a reference would dangle once the statement ends.
    for (const SeenEvent& e : events) {
        if (e.name == name && e.path == path) {
            return e;
        }
    }
    return SeenEvent();
}

}  // namespace

TEST(KitRequests, ListingsCarryAttributesAndRestart) {
    REQUIRE_FUSE();
    KitAnswers answers;
    KitMount m(30.0);
    m.host.addFolder(u"\\docs");
    m.host.addFile(u"\\docs\\b.txt", "12345");
    m.host.addFile(u"\\docs\\A.txt", "");
    m.host.addFolder(u"\\docs\\sub");
    m.host.addFile(u"\\docs\\ro.txt", "r");
    ASSERT_TRUE(m.start()) << m.error;

    // The listing delivers every entry with its attributes, for the cache time, so that stat of
    // an entry asks the host nothing more for as long as the kernel keeps it. A stat finds the
    // same attributes, from the kernel's cache or from a lookup after the kernel dropped it.
    struct Expected {
        const char* name;
        mode_t mode;
        off_t size;
    };
    const Expected expected[] = {
        {"b.txt", S_IFREG | 0644, 5}, {"A.txt", S_IFREG | 0644, 0}, {"sub", S_IFDIR | 0755, 0}};
    ProcessResult ls = runProcess({"ls", "-l", m.path("docs")});
    ASSERT_EQ(ls.exitCode, 0) << ls.output;
    const uint64_t docs = answers.last("lookup", "docs").node;
    EXPECT_NE(docs, 0u);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_NE(ls.output.find(e.name), std::string::npos);
        KitAnswer listed = answers.last("listing", e.name);
        ASSERT_EQ(listed.kind, "listing");
        EXPECT_EQ(listed.parent, docs);
        EXPECT_NE(listed.node, 0u);
        EXPECT_EQ(listed.entryTimeout, 30.0);
        EXPECT_EQ(listed.attrTimeout, 30.0);
        struct stat st;
        memset(&st, 0, sizeof st);
        ASSERT_EQ(stat(m.path(std::string("docs/") + e.name).c_str(), &st), 0);
        for (const struct stat& seen : {listed.attr, st}) {
            EXPECT_EQ(seen.st_mode, e.mode);
            EXPECT_EQ(seen.st_size, e.size);
            EXPECT_EQ(seen.st_mtim.tv_sec,
                      static_cast<time_t>((kBaseTime - 116444736000000000ULL) / 10000000));
        }
    }

    // The releases of ls's handles come after it has ended: the events below are this handle's.
    ASSERT_TRUE(m.balanced());
    // One handle: listed, rewound, listed again (restart), then closed in order.
    m.host.clearEvents();
    DIR* dir = opendir(m.path("docs").c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> first, second;
    while (dirent* d = readdir(dir)) {
        first.insert(d->d_name);
    }
    rewinddir(dir);
    while (dirent* d = readdir(dir)) {
        second.insert(d->d_name);
    }
    closedir(dir);
    ASSERT_TRUE(m.balanced());
    std::set<std::string> all = {".", "..", "A.txt", "b.txt", "ro.txt", "sub"};
    EXPECT_EQ(first, all);
    EXPECT_EQ(second, all);
    EXPECT_GE(m.host.count("OnEnumerateDirectory(restart)", u"\\docs"), 1);
    std::vector<std::string> order = eventNames(m.host, u"\\docs");
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "OnOpenFile");
    EXPECT_EQ(order[order.size() - 2], "OnCloseDirectoryEnumeration");
    EXPECT_EQ(order.back(), "OnCloseFile");
    SeenEvent open = firstEvent(m.host.events(), "OnOpenFile", u"\\docs");
    ASSERT_FALSE(open.name.empty());
    EXPECT_EQ(open.attributes, 0x10u) << "a folder is opened with FILE_ATTRIBUTE_DIRECTORY";
    for (const SeenEvent& e : m.host.events()) {
        if (e.name.rfind("OnEnumerateDirectory", 0) == 0) {
            EXPECT_EQ(e.extra, u"*");
        }
    }
    EXPECT_TRUE(m.balanced());
}

TEST(KitRequests, ReadsAndWritesAtPositionsBeyondFourGiB) {
    REQUIRE_FUSE();
    KitMount m;
    // 8 GiB, so that positions both below and above the 32-bit limit of 4 GiB lie inside the file.
    const int64_t size = 8LL << 30;
    m.host.addHugeFile(u"\\huge.bin", size);
    ASSERT_TRUE(m.start()) << m.error;

    int fd = open(m.path("huge.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, size);
    // One position near the start, one past 4 GiB (5368709123), and the last seven bytes, which
    // end exactly at the file's end.
    for (int64_t at : {int64_t{3}, int64_t{(5LL << 30) + 3}, int64_t{size - 7}}) {
        SCOPED_TRACE(at);
        unsigned char buf[7];
        ASSERT_EQ(pread(fd, buf, sizeof buf, at), 7);
        for (int i = 0; i < 7; ++i) {
            // The byte at a position is the position's low eight bits: 3 to 9 for the first two
            // reads, 0xF9 to 0xFF for the last.
            EXPECT_EQ(buf[i], static_cast<unsigned char>((at + i) & 0xFF));
        }
    }
    // A read of no bytes stores nothing, so the null buffer is never touched.
    ASSERT_EQ(pread(fd, nullptr, 0, size), 0);
    const int64_t writeAt = (6LL << 30) + 5;
    ASSERT_EQ(pwrite(fd, "xyz", 3, writeAt), 3);
    close(fd);
    // The bytes alone cannot prove the positions: one cut to 32 bits keeps its low eight bits and
    // would give the same pattern. The recorded events settle it.
    bool sawHighRead = false, sawWrite = false;
    for (const SeenEvent& e : m.host.events()) {
        // Not compared for equality, since the kernel reads whole pages: the read at 5 GiB + 3
        // starts at 5 GiB or is part of a larger one.
        sawHighRead |= e.name == "OnReadFile" && e.position >= (5LL << 30);
        // For a write event the attributes field holds the number of bytes written, here the 3 of
        // "xyz".
        sawWrite |= e.name == "OnWriteFile" && e.position == writeAt && e.attributes == 3;
    }
    EXPECT_TRUE(sawHighRead);
    EXPECT_TRUE(sawWrite) << "the write reached the host at its exact 64-bit position";
}

TEST(KitRequests, ProcessesWriteAndReadThroughTheDrive) {
    REQUIRE_FUSE();
    KitMount m;
    ASSERT_TRUE(m.start()) << m.error;
    ProcessResult dd = runProcess({"dd", "if=/dev/urandom", "of=" + m.path("data.bin"), "bs=1M",
                                   "count=4", "status=none"});
    ASSERT_EQ(dd.exitCode, 0) << dd.output;
    // Four blocks of 1 MiB, 4194304 bytes, all at the host by the time dd has ended.
    EXPECT_EQ(m.host.content(u"\\data.bin").size(), 4u << 20);
    uint32_t largest = 0;
    for (const SeenEvent& e : m.host.events()) {
        if (e.name == "OnWriteFile") {
            largest = std::max(largest, e.attributes);
        }
    }
    // dd hands over 1 MiB at a time; at least one request of 262144 bytes shows that this is not
    // cut into single pages.
    EXPECT_GE(largest, 256u << 10) << "large write requests";
    ProcessResult cat = runProcess({"cat", m.path("data.bin")});
    EXPECT_EQ(cat.exitCode, 0);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes.
    EXPECT_TRUE(cat.output == m.host.content(u"\\data.bin"));

    // Appending goes to the end the kernel knows.
    ProcessResult append = runProcess({"sh", "-c", "printf abc > '" + m.path("log.txt") +
                                                       "' && printf def >> '" + m.path("log.txt") + "'"});
    EXPECT_EQ(append.exitCode, 0) << append.output;
    // The first command leaves 3 bytes, so the appended "def" has to land at position 3.
    EXPECT_EQ(m.host.content(u"\\log.txt"), "abcdef");
    EXPECT_TRUE(m.balanced());
}

// A descriptor open for writing only sends every write(2) to the host as it happens: the data is
// there when write(2) returns, the host's refusal is that write's errno, a reader through another
// descriptor sees the new bytes although the kernel may keep pages for minutes, and the size and
// modification time follow every write and truncate.
TEST(KitRequests, WritesOfAWriteOnlyDescriptorReachTheHostAndEveryReaderAtOnce) {
    REQUIRE_FUSE();
    KitMount m(300.0);
    m.host.addFile(u"\\f.bin", "0123456789");
    ASSERT_TRUE(m.start()) << m.error;
    int reader = open(m.path("f.bin").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(readAt(reader, 10, 0), "0123456789");
    struct stat before;
    ASSERT_EQ(stat(m.path("f.bin").c_str(), &before), 0);
    int writer = open(m.path("f.bin").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);

    ASSERT_EQ(pwrite(writer, "abc", 3, 2), 3);
    EXPECT_EQ(m.host.content(u"\\f.bin"), "01abc56789");
    EXPECT_EQ(readAt(reader, 10, 0), "01abc56789") << "no stale page for the other descriptor";
    struct stat st;
    ASSERT_EQ(stat(m.path("f.bin").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, before.st_mtime) << "the host's modification time after the write";

    using namespace std::string_literals;
    const struct {
        const char* step;
        std::function<bool()> act;
        std::string content;
    } steps[] = {
        {"write past the end", [&] { return pwrite(writer, "XY", 2, 12) == 2; },
         "01abc56789\0\0XY"s},
        {"truncate through the descriptor", [&] { return ftruncate(writer, 4) == 0; }, "01ab"},
        {"write beyond the new end", [&] { return pwrite(writer, "Z", 1, 6) == 1; },
         "01ab\0\0Z"s},
        {"truncate by path", [&] { return truncate(m.path("f.bin").c_str(), 2) == 0; }, "01"},
        {"write at the end", [&] { return pwrite(writer, "end", 3, 2) == 3; }, "01end"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        ASSERT_TRUE(s.act()) << strerror(errno);
        EXPECT_EQ(m.host.content(u"\\f.bin"), s.content);
        const off_t size = static_cast<off_t>(s.content.size());
        struct stat byWriter, byReader, byPath;
        ASSERT_EQ(fstat(writer, &byWriter), 0);
        ASSERT_EQ(fstat(reader, &byReader), 0);
        ASSERT_EQ(stat(m.path("f.bin").c_str(), &byPath), 0);
        EXPECT_EQ(byWriter.st_size, size);
        EXPECT_EQ(byReader.st_size, size);
        EXPECT_EQ(byPath.st_size, size);
        EXPECT_EQ(readAt(reader, 64, 0), s.content);
    }

    // A refused write fails that write(2) and changes nothing; the next one goes through.
    m.host.failEvent("OnWriteFile", u"\\f.bin", 112, 1);
    errno = 0;
    EXPECT_EQ(pwrite(writer, "q", 1, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(m.host.content(u"\\f.bin"), "01end");
    EXPECT_EQ(pwrite(writer, "q", 1, 0), 1);
    EXPECT_EQ(readAt(reader, 64, 0), "q1end");
    close(writer);
    close(reader);
    EXPECT_TRUE(m.balanced());
}

TEST(KitRequests, CreateAndRemoveFollowTheWindowsSequences) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\keep.txt", "k");
    m.host.addFile(u"\\gone.txt", "g");
    m.host.addFolder(u"\\full");
    m.host.addFile(u"\\full\\x", "x");
    m.host.addFolder(u"\\empty");
    m.host.addFolder(u"\\locked");
    // The refusal is the host's answer to OnCanFileBeDeleted; the tools then report "Permission
    // denied" and the entry stays.
    m.host.refuseDelete(u"\\keep.txt");
    m.host.refuseDelete(u"\\locked");
    ASSERT_TRUE(m.start()) << m.error;

    // events is the whole sequence for path, compared in order, apart from the names that
    // eventNames leaves out.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool succeeds;
        const char* message;  // part of the failing tool's output
        std::u16string path;
        std::vector<std::string> events;
        bool existsAfter;
    };
    // In the rows that delete, OnDeleteFile comes after OnCloseFile. For a folder the check for
    // emptiness comes before the question whether it may be deleted, so a folder with entries
    // never gets as far as that question.
    const std::vector<Case> cases = {
        {"rm a file", {"rm", m.path("gone.txt")}, true, "", u"\\gone.txt",
         {"OnOpenFile", "OnCanFileBeDeleted", "OnCloseFile", "OnDeleteFile"}, false},
        {"rm refused", {"rm", "-f", m.path("keep.txt")}, false, "Permission denied", u"\\keep.txt",
         {"OnOpenFile", "OnCanFileBeDeleted", "OnCloseFile"}, true},
        {"rmdir not empty", {"rmdir", m.path("full")}, false, "not empty", u"\\full",
         {"OnOpenFile", "OnQueryDirectoryEmpty", "OnCloseFile"}, true},
        {"rmdir refused", {"rmdir", m.path("locked")}, false, "Permission denied", u"\\locked",
         {"OnOpenFile", "OnQueryDirectoryEmpty", "OnCanFileBeDeleted", "OnCloseFile"}, true},
        {"rmdir", {"rmdir", m.path("empty")}, true, "", u"\\empty",
         {"OnOpenFile", "OnQueryDirectoryEmpty", "OnCanFileBeDeleted", "OnCloseFile",
          "OnDeleteFile"},
         false},
        {"mkdir", {"mkdir", m.path("made")}, true, "", u"\\made", {"OnCreateFile", "OnCloseFile"},
         true},
        {"create", {"sh", "-c", "echo hi > '" + m.path("new.txt") + "'"}, true, "", u"\\new.txt",
         {"OnCreateFile", "OnWriteFile", "OnCloseFile"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.host.clearEvents();
        ProcessResult r = runProcess(c.argv);
        EXPECT_EQ(r.exitCode == 0, c.succeeds) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // A release can reach the host after the tool has exited, so this comes before the
        // comparison; otherwise OnCloseFile could still be missing.
        EXPECT_TRUE(m.balanced());
        EXPECT_EQ(eventNames(m.host, c.path), c.events);
        EXPECT_EQ(m.host.exists(c.path), c.existsAfter);
    }
    // Works because the create row is the last one: the log is cleared at the start of each pass
    // and still holds that row's events here.
    SeenEvent made = firstEvent(m.host.events(), "OnCreateFile", u"\\new.txt");
    ASSERT_FALSE(made.name.empty());
    EXPECT_EQ(made.access, 0x120116u) << "O_WRONLY";
    EXPECT_EQ(made.attributes, 0x80u);

    // The short opens ask for DELETE only; a file made without write bits is read-only.
    m.host.clearEvents();
    // The mode rules later opens only, so this descriptor can write although the new file has no
    // write bits.
    int fd = open(m.path("ro.txt").c_str(), O_CREAT | O_RDWR, 0444);
    ASSERT_GE(fd, 0);
    close(fd);
    SeenEvent ro = firstEvent(m.host.events(), "OnCreateFile", u"\\ro.txt");
    ASSERT_FALSE(ro.name.empty());
    // O_RDWR asks for the bits of a read-only open (0x120089) and a write-only one (0x120116)
    // together: 0x89 | 0x116 is 0x19F.
    EXPECT_EQ(ro.access, 0x12019Fu);
    EXPECT_EQ(ro.attributes, 0x1u);
    // Deleting depends on the folder's permissions and not on the file's, so the read-only file
    // can go.
    ASSERT_EQ(unlink(m.path("ro.txt").c_str()), 0);
    // The file's creation was logged as OnCreateFile, so the first OnOpenFile of this path belongs
    // to the unlink.
    SeenEvent shortOpen = firstEvent(m.host.events(), "OnOpenFile", u"\\ro.txt");
    ASSERT_FALSE(shortOpen.name.empty());
    EXPECT_EQ(shortOpen.access, 0x10000u);
    EXPECT_TRUE(m.balanced());
}

TEST(KitRequests, TruncateChmodAndUtimensRunAsShortOpens) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\f.txt", "0123456789");
    ASSERT_TRUE(m.start()) << m.error;

    ASSERT_EQ(truncate(m.path("f.txt").c_str(), 3), 0);
    EXPECT_EQ(m.host.content(u"\\f.txt"), "012");
    EXPECT_EQ(eventNames(m.host, u"\\f.txt"),
              (std::vector<std::string>{"OnOpenFile", "OnSetEndOfFile", "OnCloseFile"}));
    // The same access as an open with O_WRONLY asks for.
    EXPECT_EQ(firstEvent(m.host.events(), "OnOpenFile", u"\\f.txt").access, 0x120116u);

    m.host.clearEvents();
    ASSERT_EQ(chmod(m.path("f.txt").c_str(), 0444), 0);
    EXPECT_EQ(eventNames(m.host, u"\\f.txt"),
              (std::vector<std::string>{"OnOpenFile", "OnSetFileAttributes", "OnCloseFile"}));
    EXPECT_EQ(firstEvent(m.host.events(), "OnOpenFile", u"\\f.txt").access, 0x180u);
    // Mode 0444 has no write bits, which becomes attribute 0x1; the stat below turns it back into
    // 0444.
    EXPECT_EQ(firstEvent(m.host.events(), "OnSetFileAttributes", u"\\f.txt").attributes, 0x1u);
    struct stat st;
    ASSERT_EQ(stat(m.path("f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(chmod(m.path("f.txt").c_str(), 0644), 0);
    // The attributes are asked from the host once more after the change.
    EXPECT_EQ(m.host.events().back().name, "OnGetFileInfo");

    // Only the modification time given: the access time stays what the host reported.
    m.host.clearEvents();
    // The first entry is the access time, the second the modification time. With UTIME_OMIT in the
    // nanoseconds the seconds beside it are ignored.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, m.path("f.txt").c_str(), times, 0), 0);
    ASSERT_EQ(stat(m.path("f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    // Still 1655526400, the time the host gave the file at the start.
    EXPECT_EQ(st.st_atim.tv_sec, static_cast<time_t>((kBaseTime - 116444736000000000ULL) / 10000000));
    // Only times change here, so the event carries 0 where the chmod above carried 0x1.
    EXPECT_EQ(firstEvent(m.host.events(), "OnSetFileAttributes", u"\\f.txt").attributes, 0u);

    // O_TRUNC on open.
    m.host.clearEvents();
    int fd = open(m.path("f.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(m.host.content(u"\\f.txt"), "");
    // Index 0 is the open, so the file is cut directly after it and before anything else happens
    // to the file.
    EXPECT_EQ(eventNames(m.host, u"\\f.txt")[1], "OnSetEndOfFile");
    EXPECT_EQ(chown(m.path("f.txt").c_str(), 12345, 12345), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(m.balanced());
}

// The flush event is fsync(2)'s, with its failure as the fsync's errno; the flush of a close(2)
// raises nothing, as a Windows close flushes nothing.
TEST(KitRequests, OnlyFsyncRaisesTheFlushEvent) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\f.txt", "abc");
    ASSERT_TRUE(m.start()) << m.error;
    int fd = open(m.path("f.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "x", 1, 3), 1);
    int copy = dup(fd);
    ASSERT_GE(copy, 0);
    m.host.clearEvents();
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(fdatasync(copy), 0);
    EXPECT_EQ(m.host.count("OnFlushBuffers", u"\\f.txt"), 2);
    m.host.failEvent("OnFlushBuffers", u"\\f.txt", 112, 1);
    errno = 0;
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
    m.host.clearEvents();
    EXPECT_EQ(close(copy), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_TRUE(waitFor([&] { return m.host.count("OnCloseFile", u"\\f.txt") == 1; }, 5000));
    EXPECT_EQ(m.host.count("OnFlushBuffers"), 0);
    EXPECT_EQ(m.host.content(u"\\f.txt"), "abcx");
    EXPECT_TRUE(m.balanced());
}

// With the file open for writing, chmod and utimens go through that open as a Windows caller's
// go through its handle: no second open of the file. An open without the right to set
// attributes (read-only) leaves them to a short open.
TEST(KitRequests, AttributesGoThroughAnOpenThatMaySetThem) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\f.txt", "abc");
    ASSERT_TRUE(m.start()) << m.error;
    struct timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
    struct stat st;

    int w = open(m.path("f.txt").c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    m.host.clearEvents();
    ASSERT_EQ(futimens(w, times), 0);
    ASSERT_EQ(chmod(m.path("f.txt").c_str(), 0444), 0);
    EXPECT_EQ(eventNames(m.host, u"\\f.txt"),
              (std::vector<std::string>{"OnSetFileAttributes", "OnSetFileAttributes"}));
    ASSERT_EQ(stat(m.path("f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(fchmod(w, 0644), 0);
    ASSERT_EQ(stat(m.path("f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(write(w, "xy", 2), 2) << "the open goes on writing";
    close(w);
    EXPECT_EQ(m.host.content(u"\\f.txt"), "xyc");
    ASSERT_TRUE(waitFor([&] { return m.host.count("OnCloseFile", u"\\f.txt") == 1; }, 5000));

    int r = open(m.path("f.txt").c_str(), O_RDONLY);
    ASSERT_GE(r, 0);
    m.host.clearEvents();
    ASSERT_EQ(futimens(r, times), 0);
    EXPECT_EQ(eventNames(m.host, u"\\f.txt"),
              (std::vector<std::string>{"OnOpenFile", "OnSetFileAttributes", "OnCloseFile"}));
    EXPECT_EQ(firstEvent(m.host.events(), "OnOpenFile", u"\\f.txt").access, 0x180u);
    close(r);
    EXPECT_TRUE(m.balanced());
}

// A Windows error code thrown by a handler arrives as the mapped errno.
TEST(KitRequests, HandlerErrorsArriveAsMappedErrno) {
    REQUIRE_FUSE();
    KitMount m;
    ASSERT_TRUE(m.start()) << m.error;
    // Several codes share one errno (2 and 3 both give ENOENT), and -1 stands in the table as a
    // value that ends up as EIO.
    const struct {
        int32_t code;
        int expected;
    } cases[] = {{2, ENOENT},   {3, ENOENT},        {5, EACCES},   {183, EEXIST}, {80, EEXIST},
                 {145, ENOTEMPTY}, {87, EINVAL},    {123, EINVAL}, {112, ENOSPC}, {21, EAGAIN},
                 {19, EROFS},   {148, EBUSY},       {206, ENAMETOOLONG}, {8, ENOMEM},
                 {223, EFBIG},
                 {1359, EIO},   {31, EIO},          {-1, EIO}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case has a file of its own, "\ea" for the first up to "\er" for the eighteenth, so
        // a failure set for one case cannot touch the next. n moves on only in the following line,
        // which keeps both spellings on the same letter.
        std::u16string name = u"\\e" + std::u16string(1, static_cast<char16_t>(u'a' + n));
        std::string file = std::string("e") + static_cast<char>('a' + n++);
        m.host.addFile(name, "x");
        // Only the open is made to fail; the lookup before it still finds the file, so the errno
        // comes from this handler.
        m.host.failEvent("OnOpenFile", name, c.code);
        errno = 0;
        EXPECT_EQ(open(m.path(file).c_str(), O_RDONLY), -1);
        EXPECT_EQ(errno, c.expected);
    }
    // Any other exception from a handler is 1359, EIO.
    m.host.addFile(u"\\foreign", "x");
    m.host.throwForeign("OnOpenFile", u"\\foreign");
    EXPECT_EQ(open(m.path("foreign").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    // A failing close is not reported.
    m.host.addFile(u"\\closing", "x");
    m.host.failEvent("OnCloseFile", u"\\closing", 5);
    int fd = open(m.path("closing").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
    // A size beyond what the host can keep, by truncate and by a write far out.
    m.host.addFile(u"\\big", "x");
    errno = 0;
    EXPECT_EQ(truncate(m.path("big").c_str(), 999999999999999LL), -1);
    EXPECT_EQ(errno, EFBIG);
    int big = open(m.path("big").c_str(), O_WRONLY);
    ASSERT_GE(big, 0);
    errno = 0;
    EXPECT_EQ(pwrite(big, "x", 1, 1LL << 60), -1);
    EXPECT_EQ(errno, EFBIG);
    close(big);
    // Neither refused call may have changed the file, which still holds its one byte.
    EXPECT_EQ(m.host.content(u"\\big"), "x");
    // A lookup that fails with a code other than "not found".
    m.host.failEvent("OnGetFileInfo", u"\\denied", 5);
    struct stat st;
    // No such file was added, so ENOENT would be the plain answer; EACCES shows that the handler's
    // own code 5 came through.
    EXPECT_EQ(stat(m.path("denied").c_str(), &st), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST(KitRequests, NamesTheDriveCannotCarryAreRefused) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\ok.txt", "x");
    ASSERT_TRUE(m.start()) << m.error;
    // Refused before the host hears of them: only the renames' source may be looked up (again,
    // once the kernel let go of it, which it may do at any time).
    auto onlyTheSourceLookedUp = [&] {
        for (const SeenEvent& e : m.host.events()) {
            EXPECT_TRUE(e.name == "OnGetFileInfo" && e.path == u"\\ok.txt")
                << e.name << " reached the host";
        }
    };
    m.host.clearEvents();
    for (const std::string& bad : {std::string("back\\slash"), std::string("bad\xff\xfeutf8")}) {
        SCOPED_TRACE(bad);
        struct stat st;
        EXPECT_EQ(stat(m.path(bad).c_str(), &st), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(open(m.path(bad).c_str(), O_CREAT | O_WRONLY, 0644), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(mkdir(m.path(bad).c_str(), 0755), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(rename(m.path("ok.txt").c_str(), m.path(bad).c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    onlyTheSourceLookedUp();

    // The host reads ':' as the start of a stream name: "ok.txt:x" is not an entry of the drive,
    // and nothing of that name can be made.
    m.host.clearEvents();
    struct stat st;
    errno = 0;
    EXPECT_EQ(stat(m.path("ok.txt:x").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open(m.path("ok.txt:x").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    for (const std::string& made : {std::string("new:x"), std::string("ok.txt:y")}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(open(m.path(made).c_str(), O_CREAT | O_WRONLY, 0644), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(mkdir(m.path(made).c_str(), 0755), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(rename(m.path("ok.txt").c_str(), m.path(made).c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    onlyTheSourceLookedUp();
    EXPECT_EQ(m.host.content(u"\\ok.txt"), "x");
}

TEST(KitRequests, VolumeSizeAndQuickExtendedAttributeAnswers) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\a", "x");
    ASSERT_TRUE(m.start()) << m.error;
    struct statvfs vs;
    ASSERT_EQ(statvfs(m.root.c_str(), &vs), 0);
    // Sizes are counted in blocks of 512 bytes: 2000000 blocks are 1024000000 bytes, of which
    // 500000 blocks, 256000000 bytes, are free.
    EXPECT_EQ(vs.f_frsize, 512u);
    EXPECT_EQ(vs.f_blocks, 2000000u);
    EXPECT_EQ(vs.f_bfree, 500000u);
    EXPECT_EQ(vs.f_namemax, 255u);
    char value[64];
    // Asked twice, so that a repeated request gets the same answer as the first.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(getxattr(m.path("a").c_str(), "user.test", value, sizeof value), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(setxattr(m.path("a").c_str(), "user.test", "v", 1, 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    // ls -l may ask for extended attributes itself and has to cope with the refusal.
    ProcessResult ls = runProcess({"ls", "-l", m.root});
    EXPECT_EQ(ls.exitCode, 0) << ls.output;
}
