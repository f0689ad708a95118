// The per-file handlers through the real kit on a real mount, over the model operation table:
// open flags from the access modes, folders opened with opendir only, the record of a new folder,
// file information, times, the may-delete question, the error table; and, called with the kit's
// own arguments, what a mount cannot reach (positions past 4 GiB, a FILETIME of 0, a single time,
// named streams).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "kit/CallbackFileSystem.h"
#include "ops/host_services.h"
#include "platform/text.h"
#include "support/host_fixture.h"

namespace {

using hosttest::HostTest;

// Each test compares what a caller sees with what the model table recorded. Some tests mount the
// model and issue Linux system calls, so a request passes through the kernel and the kit to the
// handlers. Others skip the mount, install a table with useOperations and pass hand-made
// CBFileInfo objects to the FuseBridge handlers. Files and injected failures are set up in the
// model before the request, and callsOf, liveHandles and the record in the CBFileInfo are examined
// afterwards. A release can arrive after close() has returned, so mounted tests mostly poll for
// zero live handles.
class HostFiles : public HostTest {};

// An operation that was not called gives -1 instead of reading back() of an empty list, so a
// missing call shows up as a failed comparison and not as a crash.
int32_t lastFlags(const std::string& op) {
    auto calls = model::callsOf(op);
    return calls.empty() ? -1 : calls.back().flags;
}

TEST_F(HostFiles, OpenFlagsFromTheAccessMask) {
    REQUIRE_FUSE();
    model::addFile("/a.txt", "abc");
    ASSERT_TRUE(mount()) << error;
    // The two writable rows differ only in their lowest bits: write only has 0x1 (0xB009), read
    // and write has 0x2 (0xB00A), and the bits 0x8, 0x1000, 0x2000 and 0x8000 are the same in
    // both.
    struct Case {
        int openFlags;
        int32_t expected;
    } cases[] = {
        {O_RDONLY, 0x8000},  // FILE_GENERIC_READ
        {O_WRONLY, 0xB009},  // FILE_GENERIC_WRITE: write only, append, 0x1000, 0x2000, binary
        {O_RDWR, 0xB00A},    // both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openFlags);
        int fd = open(path("/a.txt").c_str(), c.openFlags);
        ASSERT_GE(fd, 0) << strerror(errno);
        // Earlier rounds leave their calls in the record, so the last one is the open just made.
        EXPECT_EQ(lastFlags("open"), c.expected);
        close(fd);
    }
    // A new file: read and write, append, create, binary; a mode without write bits is read-only.
    int fd = open(path("/new.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    // 0x810A is 0x8000 + 0x100 + 0x8 + 0x2. Against the 0xB00A of an existing file opened for
    // both, the create bit 0x100 is added and the pair 0x3000 is absent.
    EXPECT_EQ(lastFlags("create"), 0x810A);
    // 0x8180 is octal 100600, a regular file with the owner's read and write bits; the group and
    // other bits of 0644 do not reach the entry.
    EXPECT_EQ(model::callsOf("create").back().mode, 0x8180);
    close(fd);
    // The mode of a new file limits later opens, not this one, so creating with 0444 and writing
    // through the same descriptor is allowed.
    fd = open(path("/ro.txt").c_str(), O_CREAT | O_WRONLY, 0444);
    ASSERT_GE(fd, 0) << strerror(errno);
    // 0x8100 is octal 100400: the owner's write bit 0x80 is gone.
    EXPECT_EQ(model::callsOf("create").back().mode, 0x8100);
    close(fd);
    // The kernel sends the release on its own after close() returns, so the count is polled; an
    // immediate check could still see the last handle.
    EXPECT_TRUE(hosttest::waitFor([] { return model::liveHandles() == 0; }));
}

// Guards g_caller, which is written while a request is served and read by the test body.
std::mutex g_callerMutex;
std::string g_caller;
// The entry that openNamingTheCaller passes on to. Table entries are plain function pointers and
// can capture nothing, so it is kept in a global, and it must be set before the first open
// arrives.
int32_t (*g_modelOpen)(const char*, FuseFileInfo*) = nullptr;

// An open that asks, as the download permission does, who is calling.
int32_t openNamingTheCaller(const char* path, FuseFileInfo* fi) {
    char16_t buffer[1024];
    // Goes in as the room in the buffer and comes back as the length of the name, both counted in
    // char16_t units.
    uint32_t length = 1024;
    std::string name = getCallerProcessName(buffer, &length)
                           ? utf16ToUtf8(std::u16string(buffer, length))
                           : "<none>";
    {
        // The lock covers the assignment alone, so the model's open runs without it.
        std::lock_guard<std::mutex> lock(g_callerMutex);
        g_caller = name;
    }
    return g_modelOpen(path, fi);
}

TEST_F(HostFiles, CallerProcessNameInsideARequest) {
    REQUIRE_FUSE();
    model::addFile("/a.txt", "abc");
    // A copy of the table, so that the fixture's own entries stay as they are and just the open is
    // replaced.
    FuseOperations naming = ops;
    g_modelOpen = ops.open;
    naming.open = openNamingTheCaller;
    ASSERT_TRUE(mount('H', &naming)) << error;
    // The file is read by a separate program, so the name found must be that of the requesting
    // process and not of the test itself. The exit code 0 also shows that the wrapped open still
    // served the request.
    ASSERT_EQ(hosttest::runProgram({"cat", path("/a.txt")}), 0);
    std::string caller;
    {
        std::lock_guard<std::mutex> lock(g_callerMutex);
        caller = g_caller;
    }
    // The image path of the requesting program, with '\' for '/'.
    ASSERT_GE(caller.size(), 4u);
    EXPECT_EQ(caller.substr(caller.size() - 4), "\\cat") << caller;
    EXPECT_EQ(caller.find('/'), std::string::npos);
    // Outside a request nobody can be named.
    char16_t buffer[64];
    uint32_t length = 64;
    EXPECT_FALSE(getCallerProcessName(buffer, &length));
}

TEST_F(HostFiles, FoldersOpenWithOpendirOnly) {
    REQUIRE_FUSE();
    model::addFolder("/Space");
    model::addFile("/Space/a.txt");
    ASSERT_TRUE(mount()) << error;
    DIR* d = opendir(path("/Space").c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (readdir(d) != nullptr) {
        ++entries;
    }
    // The entries ".", ".." and "a.txt".
    EXPECT_EQ(entries, 3);
    closedir(d);
    auto opens = model::callsOf("opendir");
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().path, "/Space");
    EXPECT_EQ(opens.back().flags & 0x8000, 0);  // no binary bit for a folder
    EXPECT_TRUE(model::callsOf("open").empty());
    // This wait must come before the releasedir calls are read, because the release may arrive
    // after closedir() has returned.
    EXPECT_TRUE(hosttest::waitFor([] { return model::liveHandles() == 0; }));
    auto releases = model::callsOf("releasedir");
    ASSERT_FALSE(releases.empty());
    // The handle given back must be the one the last opendir handed out, and it goes to
    // releasedir; the check below shows that no file release was used for it.
    EXPECT_EQ(releases.back().fh, opens.back().fh);
    EXPECT_TRUE(model::callsOf("release").empty());
}

TEST_F(HostFiles, NewFolderIsOpenedSoItsCloseReleasesAHandle) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    ASSERT_EQ(mkdir(path("/made").c_str(), 0755), 0) << strerror(errno);
    auto made = model::callsOf("mkdir");
    ASSERT_EQ(made.size(), 1u);
    // 0x180 is octal 600: the 0755 asked for is not passed on, and there is no file type bit,
    // unlike the 0x8180 of a new file.
    EXPECT_EQ(made[0].mode, 0x180);
    auto opens = model::callsOf("opendir");
    ASSERT_FALSE(opens.empty());
    // The first opendir is taken, since it belongs to the new folder's own record; any later one
    // would not matter here.
    EXPECT_EQ(opens.front().path, "/made");
    auto releases = model::callsOf("releasedir");
    ASSERT_FALSE(releases.empty());
    EXPECT_EQ(releases.front().fh, opens.front().fh);
    // Checked without polling, so the opened handle must already be released when mkdir() returns.
    EXPECT_EQ(model::liveHandles(), 0u);
    EXPECT_EQ(log().find("failed"), std::string::npos);
}

TEST_F(HostFiles, FileInformation) {
    REQUIRE_FUSE();
    model::addFolder("/Space");
    model::addFile("/Space/f.txt", "12345", 0x8180, 1700000000);
    // 0x8100 lacks the owner's write bit 0x80 that 0x8180 has, which makes this the read-only
    // file.
    model::addFile("/Space/ro.txt", "", 0x8100);
    model::addFile("/Space/epoch.txt", "", 0x8180, 0);
    ASSERT_TRUE(mount()) << error;
    struct stat st;
    // Cleared first, so that the value checked below comes from this stat and not from an earlier
    // call.
    errno = 0;
    EXPECT_NE(stat(path("/Space/missing").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(stat(path("/Space").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat(path("/Space/f.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mtime, 1700000000);
    ASSERT_EQ(stat(path("/Space/ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);  // read-only attribute
    // A time of 0 Unix seconds is FILETIME 116444736000000000, which is 0 again on Linux.
    ASSERT_EQ(stat(path("/Space/epoch.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 0);

    // The starting values are chosen to show a write: id is 9 and must become 0, links is 0 and
    // must become 1. For the missing path further down, exists is still true and must be turned to
    // false although the handler throws.
    bool exists = true;
    uint64_t times[4] = {};
    int64_t eof = 0, alloc = 0;
    uint64_t id = 9;
    uint32_t attributes = 0, links = 0;
    // Called directly because stat() does not show the raw FILETIME values, the attributes or the
    // id. The path is written as the kit gives it, with backslashes from the root of the volume.
    FuseBridge::onGetFileInfo(bridge.kit(), u"\\Space\\epoch.txt", &exists, &times[0], &times[1],
                              &times[2], &times[3], &eof, &alloc, &id, &attributes, &links, nullptr,
                              nullptr, nullptr, nullptr);
    EXPECT_TRUE(exists);
    // Creation, access, write and change time all come out as the same value for this file, since
    // the model holds 0 for it.
    for (uint64_t t : times) {
        EXPECT_EQ(t, 116444736000000000ULL);
    }
    EXPECT_EQ(attributes, 0x80u);  // neither hidden nor system, both owner bits: normal
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(links, 1u);
    // A try block instead of EXPECT_THROW, because the code inside the exception is checked as
    // well; ADD_FAILURE covers a call that returns normally.
    try {
        FuseBridge::onGetFileInfo(bridge.kit(), u"\\Space\\missing", &exists, &times[0], &times[1],
                                  &times[2], &times[3], &eof, &alloc, &id, &attributes, &links,
                                  nullptr, nullptr, nullptr, nullptr);
        ADD_FAILURE() << "a missing path was found";
    } catch (const ECBFSConnectError& e) {
        EXPECT_EQ(e.GetCode(), 2);
        EXPECT_FALSE(exists);
    }
}

TEST_F(HostFiles, ReadWriteTruncateAndAttributes) {
    REQUIRE_FUSE();
    model::addFile("/f.txt", "hello");
    ASSERT_TRUE(mount()) << error;
    int fd = open(path("/f.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(pread(fd, buf, sizeof buf, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "ello");
    EXPECT_EQ(pwrite(fd, "XY", 2, 5), 2);
    EXPECT_EQ(fsync(fd), 0);
    // Past what the entries' offsets hold: refused, and the start of the file is left alone.
    const off_t past4G = (off_t{1} << 32) + 1;
    errno = 0;
    EXPECT_EQ(pwrite(fd, "!!", 2, past4G), -1);
    EXPECT_EQ(errno, EFBIG);
    errno = 0;
    EXPECT_EQ(ftruncate(fd, past4G), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(model::data("/f.txt"), "helloXY");
    EXPECT_EQ(ftruncate(fd, 3), 0);
    close(fd);
    EXPECT_EQ(model::data("/f.txt"), "hel");
    EXPECT_FALSE(model::callsOf("flush").empty());

    ASSERT_EQ(chmod(path("/f.txt").c_str(), 0444), 0);
    EXPECT_EQ(model::modeOf("/f.txt") & 0x80, 0);
    ASSERT_EQ(chmod(path("/f.txt").c_str(), 0644), 0);
    EXPECT_NE(model::modeOf("/f.txt") & 0x80, 0);
    timeval tv[2] = {{1600000000, 0}, {1650000000, 600000}};
    ASSERT_EQ(utimes(path("/f.txt").c_str(), tv), 0);
    auto utimens = model::callsOf("utimens");
    ASSERT_FALSE(utimens.empty());
    EXPECT_EQ(utimens.back().times[0], 1600000000);
    EXPECT_EQ(utimens.back().times[1], 1650000001);  // to the nearest second, a half up
    EXPECT_TRUE(hosttest::waitFor([] { return model::liveHandles() == 0; }));
}

// Called with the kit's arguments: a record without a path reaches the entry with the path "".
TEST_F(HostFiles, PositionsAndTimesAsTheKitGivesThem) {
    model::addFile("", "0123456789abcdef");
    bridge.useOperations(&ops);
    CallbackFileSystem* kit = bridge.kit();
    CBFileInfo info;
    char buf[4];
    uint32_t n = 0;
    FuseBridge::onReadFile(kit, &info, 10, buf, 4, &n);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    // Positions beyond the table's signed 32-bit offsets never reach an entry cut to their low
    // bits: a write at 4 GiB + 2 would land at offset 2, over the file's first bytes.
    constexpr int64_t k4G = int64_t{1} << 32, kMax = INT32_MAX;
    enum Op { Read, Write, SetSize };
    struct Case {
        Op op;
        int64_t position;
        uint32_t count;
        int64_t offset;  // what the entry gets, or -1 when it is not called
        uint32_t code;   // the request's failure, or 0
    } cases[] = {
        {Read, k4G + 10, 4, -1, 0},  // past the end: nothing read
        {Read, kMax + 1, 4, -1, 0},
        {Read, kMax, 4, kMax, 0},
        {Write, k4G + 2, 2, -1, 223},
        {Write, kMax + 1, 2, -1, 223},
        {Write, kMax - 1, 2, -1, 223},  // its last byte would make the file 2 GiB
        {Write, kMax - 2, 2, kMax - 2, 0},
        {SetSize, k4G + 7, 0, -1, 223},
        {SetSize, kMax + 1, 0, -1, 223},
        {SetSize, -1, 0, -1, 87},
        {SetSize, kMax, 0, kMax, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " at " + std::to_string(c.position));
        const char* entry = c.op == Read ? "read" : c.op == Write ? "write" : "ftruncate";
        size_t before = model::callsOf(entry).size();
        uint32_t code = 0;
        n = 99;
        try {
            if (c.op == Read) {
                FuseBridge::onReadFile(kit, &info, c.position, buf, c.count, &n);
            } else if (c.op == Write) {
                FuseBridge::onWriteFile(kit, &info, c.position, "zz", c.count, &n);
            } else {
                FuseBridge::onSetEndOfFile(kit, &info, c.position);
            }
        } catch (const ECBFSConnectError& e) {
            code = static_cast<uint32_t>(e.GetCode());
        }
        EXPECT_EQ(code, c.code);
        auto calls = model::callsOf(entry);
        if (c.offset < 0) {
            EXPECT_EQ(calls.size(), before);
            if (c.op == Read) {
                EXPECT_EQ(n, 0u);
            }
        } else {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().offset, c.offset);
        }
    }

    uint64_t zero = 0, some = 116444736000000000ULL + 20000000;
    FuseBridge::onSetFileAttributes(kit, &info, nullptr, nullptr, &zero, &zero, nullptr, 0);
    auto utimens = model::callsOf("utimens");
    ASSERT_EQ(utimens.size(), 1u);
    EXPECT_EQ(utimens[0].times[0], 0);
    EXPECT_EQ(utimens[0].times[1], 0);
    // One time alone sets no time, attributes 0 change no attribute.
    FuseBridge::onSetFileAttributes(kit, &info, nullptr, &some, nullptr, &some, &some, 0);
    FuseBridge::onSetFileAttributes(kit, &info, nullptr, nullptr, &some, nullptr, nullptr, 0);
    EXPECT_EQ(model::callsOf("utimens").size(), 1u);
    EXPECT_TRUE(model::callsOf("chmod").empty());
    FuseBridge::onSetFileAttributes(kit, &info, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    0x1 | 0x2);
    ASSERT_EQ(model::callsOf("chmod").size(), 1u);
    EXPECT_EQ(model::callsOf("chmod")[0].mode, 0x1100);
    // A flush of the whole volume does nothing.
    FuseBridge::onFlushBuffers(kit, nullptr);
    EXPECT_TRUE(model::callsOf("flush").empty());
}

TEST_F(HostFiles, MayDeleteAndDelete) {
    REQUIRE_FUSE();
    model::addFile("/ro.txt", "", 0x8100);
    model::addFile("/rw.txt");
    model::addFolder("/empty");
    model::addFolder("/full");
    model::addFile("/full/x");
    ASSERT_TRUE(mount()) << error;
    // A read-only file may not be deleted: the question answers no without an error.
    errno = 0;
    // The refusal comes from the question alone: the access entry is asked, the caller gets
    // EACCES, and the unlink entry is not reached.
    EXPECT_NE(unlink(path("/ro.txt").c_str()), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(model::exists("/ro.txt"));
    EXPECT_TRUE(model::callsOf("unlink").empty());
    auto access = model::callsOf("access");
    ASSERT_FALSE(access.empty());
    // Mode 2 asks for write permission, the W_OK of access().
    EXPECT_EQ(access.back().mode, 2);

    EXPECT_EQ(unlink(path("/rw.txt").c_str()), 0);
    EXPECT_FALSE(model::exists("/rw.txt"));
    EXPECT_EQ(rmdir(path("/empty").c_str()), 0);
    EXPECT_FALSE(model::exists("/empty"));
    // Counted before the attempt on the full folder, which may or may not add a call of its own.
    EXPECT_EQ(model::callsOf("rmdir").size(), 1u);
    errno = 0;
    EXPECT_NE(rmdir(path("/full").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_TRUE(model::exists("/full"));

    // Any other failure of the question fails the request.
    model::failOp("access", -5);
    errno = 0;
    EXPECT_NE(unlink(path("/full/x").c_str()), 0);
    // EIO and not EACCES: a failure of -5 must not be mistaken for the plain no that a read-only
    // file gets.
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(hosttest::waitFor([] { return model::liveHandles() == 0; }));
}

TEST_F(HostFiles, RenameAndTheErrorTable) {
    REQUIRE_FUSE();
    model::addFile("/a.txt", "a");
    model::addFile("/b.txt", "b");
    model::addFolder("/d");
    ASSERT_TRUE(mount()) << error;
    ASSERT_EQ(rename(path("/a.txt").c_str(), path("/d/a.txt").c_str()), 0);
    EXPECT_TRUE(model::exists("/d/a.txt"));
    auto renames = model::callsOf("rename");
    ASSERT_FALSE(renames.empty());
    EXPECT_EQ(renames.back().path, "/a.txt");
    // Both paths reach the entry with forward slashes, counted from the root of the volume and not
    // from the mount point.
    EXPECT_EQ(renames.back().second, "/d/a.txt");

    // Each row covers two steps: the entry's result becomes a Windows code, given in the row's
    // comment, and the kit turns that into the errno the program sees. The results are not Linux
    // errno numbers: -38 means a name that is too long here, while Linux uses 38 for ENOSYS.
    struct Case {
        int32_t result;
        int linuxErrno;
    } cases[] = {
        {-138, EIO},          // a download that timed out: 1359
        {-17, EEXIST},        // 183
        {-13, EACCES},        // 5
        {-28, ENOSPC},        // 112
        {-11, EAGAIN},        // 21
        {-2, ENOENT},         // 2
        {-22, EINVAL},        // 160
        {-38, ENAMETOOLONG},  // 154
        {-129, EIO},          // a refused cross-space move: 1359
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // Limited to this path, and set anew in each round with the next result.
        model::failOp("open", c.result, "/b.txt");
        errno = 0;
        EXPECT_LT(open(path("/b.txt").c_str(), O_RDONLY), 0);
        EXPECT_EQ(errno, c.linuxErrno);
    }
    // Given without a path, so it applies to both rmdir calls below.
    model::failOp("rmdir", -41);
    errno = 0;
    EXPECT_NE(rmdir(path("/d2").c_str()), 0);  // missing
    ASSERT_EQ(mkdir(path("/d2").c_str(), 0755), 0);
    // The folder is empty, so the ENOTEMPTY must come from the injected -41 and not from its
    // contents.
    EXPECT_NE(rmdir(path("/d2").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);  // 145
    EXPECT_TRUE(hosttest::waitFor([] { return model::liveHandles() == 0; }));
}

TEST_F(HostFiles, FailedOpenOrCreateLeavesNoRecord) {
    model::addFile("/f.txt");
    bridge.useOperations(&ops);
    CallbackFileSystem* kit = bridge.kit();
    // Opening and creating are separate handlers, so both are tried, each with two results. The
    // code is the one the exception must carry.
    struct Case {
        const char* op;
        int32_t result;
        uint32_t code;
    } cases[] = {{"open", -138, 1359}, {"open", -17, 183}, {"create", -41, 145}, {"create", -2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + std::to_string(c.result));
        model::failOp(c.op, c.result);
        CBFileInfo info;
        try {
            if (std::string(c.op) == "open") {
                // The third argument is the access mask: 0x120089 is FILE_GENERIC_READ, and
                // 0x12019F below adds FILE_GENERIC_WRITE to it.
                FuseBridge::onOpenFile(kit, u"\\f.txt", 0x120089, 0x80, 7, &info, nullptr);
            } else {
                FuseBridge::onCreateFile(kit, u"\\g.txt", 0x12019F, 0x80, 7, &info, nullptr);
            }
            ADD_FAILURE() << "no failure";
        } catch (const ECBFSConnectError& e) {
            EXPECT_EQ(static_cast<uint32_t>(e.GetCode()), c.code);
        }
        // A record left in the context would be taken for an open file by a later event on the
        // same CBFileInfo.
        EXPECT_EQ(info.GetContext(), nullptr);
        // Also drops the injected failure, as the opens after the loop must succeed. The file has
        // to be added again for the next round.
        model::reset();
        model::addFile("/f.txt");
    }
    // A failed second open of a shared record takes back only its own share.
    {
        CBFileInfo shared;
        FuseBridge::onOpenFile(kit, u"\\f.txt", 0x120089, 0x80, 7, &shared, nullptr);
        auto* record = static_cast<FuseFileInfo*>(shared.GetContext());
        ASSERT_NE(record, nullptr);
        model::failOp("open", -13);
        // The second open asks for writing (0x120116) on a CBFileInfo that already holds a record,
        // so it joins that record before it fails.
        EXPECT_THROW(FuseBridge::onOpenFile(kit, u"\\f.txt", 0x120116, 0x80, 7, &shared, nullptr),
                     ECBFSConnectError);
        // The first opener still uses this record, so it must be the same object with its count
        // back at 1, neither freed nor left at 2.
        EXPECT_EQ(shared.GetContext(), record);
        EXPECT_EQ(record->openCount, 1);
        // A result of 0 lifts the injected failure.
        model::failOp("open", 0);
        // With the count at 1, this single close is the last one: it clears the context and
        // releases the handle.
        FuseBridge::onCloseFile(kit, &shared, nullptr);
        EXPECT_EQ(shared.GetContext(), nullptr);
        EXPECT_EQ(model::liveHandles(), 0u);
    }
    // A release that fails still ends the record (the kit logs the failed close).
    CBFileInfo info;
    FuseBridge::onOpenFile(kit, u"\\f.txt", 0x120089, 0x80, 7, &info, nullptr);
    ASSERT_NE(info.GetContext(), nullptr);
    model::failOp("release", -22);
    try {
        FuseBridge::onCloseFile(kit, &info, nullptr);
        ADD_FAILURE() << "no failure";
    } catch (const ECBFSConnectError& e) {
        EXPECT_EQ(e.GetCode(), 160);
    }
    EXPECT_EQ(info.GetContext(), nullptr);
}

// The kit refuses names with ':' before any event, so named streams reach the handlers only from
// a kit that passes them; these are called with the kit's arguments.
TEST_F(HostFiles, StreamsRefusedWithoutTheirEntries) {
    model::addFolder("/Space");
    model::addFile("/Space/report.txt", "body");
    // The fixture's plain table, which has no entries for named streams.
    bridge.useOperations(&ops);
    CallbackFileSystem* kit = bridge.kit();
    // The code tells the two kinds of refusal apart: 87 for a well-formed stream name that the
    // table cannot serve, 123 for a name whose form is wrong. The create flag picks the handler.
    struct Case {
        const char16_t* path;
        bool create;
        int32_t code;
    } cases[] = {
        {u"\\Space\\report.txt:summary", false, 87},         // no getNamedStream
        {u"\\Space\\new.txt:summary", true, 87},             // no setNamedStream
        {u"\\Space\\report.txt:", false, 123},               // an empty stream name
        {u"\\Space\\report.txt:summary:$DATA", false, 123},  // a stream type
        {u"\\a:b:c", true, 123},
    };
    for (const Case& c : cases) {
        CBFileInfo info;
        try {
            if (c.create) {
                FuseBridge::onCreateFile(kit, c.path, 0x12019F, 0x80, 7, &info, nullptr);
            } else {
                FuseBridge::onOpenFile(kit, c.path, 0x120089, 0x80, 7, &info, nullptr);
            }
            ADD_FAILURE() << "accepted";
        } catch (const ECBFSConnectError& e) {
            EXPECT_EQ(e.GetCode(), c.code);
        }
        EXPECT_EQ(info.GetContext(), nullptr);
    }
    // The refusal must come before the file itself is touched: nothing is created under the part
    // before the colon, and no entry is called to open it.
    EXPECT_FALSE(model::exists("/Space/new.txt"));
    EXPECT_TRUE(model::callsOf("create").empty());
    EXPECT_TRUE(model::callsOf("open").empty());
    // The file's information stands for its stream's.
    bool exists = false;
    uint64_t t[4];
    int64_t eof = 0, alloc = 0;
    uint64_t id = 0;
    uint32_t attributes = 0, links = 0;
    FuseBridge::onGetFileInfo(kit, u"\\Space\\report.txt:summary", &exists, &t[0], &t[1], &t[2],
                              &t[3], &eof, &alloc, &id, &attributes, &links, nullptr, nullptr,
                              nullptr, nullptr);
    EXPECT_TRUE(exists);
    // The four bytes of "body", the size of the file and not of a stream.
    EXPECT_EQ(eof, 4);
}

TEST_F(HostFiles, StreamsLoadedWithTheirEntries) {
    model::addFile("/f.txt", "body");
    model::setStream("/f.txt", "big", std::string(3000, 'b'));
    model::setStream("/f.txt", "empty", "");
    FuseOperations withStreams = model::tableWithStreams();
    bridge.useOperations(&withStreams);
    CallbackFileSystem* kit = bridge.kit();
    // The record's kit path is "" here, not the stream's, so its close releases nothing: the
    // release of "" fails, and the record goes all the same.
    auto close = [&](CBFileInfo* info) {
        EXPECT_THROW(FuseBridge::onCloseFile(kit, info, nullptr), ECBFSConnectError);
        EXPECT_EQ(info->GetContext(), nullptr);
    };

    CBFileInfo info;
    FuseBridge::onOpenFile(kit, u"\\f.txt:big", 0x120089, 0x80, 7, &info, nullptr);
    auto* fi = static_cast<FuseFileInfo*>(info.GetContext());
    ASSERT_NE(fi, nullptr);
    EXPECT_TRUE(fi->isStream);
    // Asserted and not just expected, because the next line reads 3000 bytes from streamData.
    ASSERT_EQ(fi->streamSize, 3000);
    EXPECT_EQ(std::string(fi->streamData, 3000), std::string(3000, 'b'));
    // The content comes from the stream entries alone; the file that carries the stream is not
    // opened.
    EXPECT_TRUE(model::callsOf("open").empty());
    close(&info);

    CBFileInfo empty;
    FuseBridge::onOpenFile(kit, u"\\f.txt:empty", 0x120089, 0x80, 7, &empty, nullptr);
    fi = static_cast<FuseFileInfo*>(empty.GetContext());
    ASSERT_NE(fi, nullptr);
    // An empty stream still counts as a stream. Size 0 alone does not tell it from one that could
    // not be loaded; isStream does.
    EXPECT_TRUE(fi->isStream);
    EXPECT_EQ(fi->streamSize, 0);
    close(&empty);

    // A stream the entry cannot size stays unloaded, and the open succeeds.
    CBFileInfo missing;
    FuseBridge::onOpenFile(kit, u"\\f.txt:none", 0x120089, 0x80, 7, &missing, nullptr);
    fi = static_cast<FuseFileInfo*>(missing.GetContext());
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(fi->isStream);
    close(&missing);

    CBFileInfo created;
    FuseBridge::onCreateFile(kit, u"\\f.txt:note", 0x12019F, 0x80, 7, &created, nullptr);
    // Starts as "x", so that the empty value below proves the stream was found and read back.
    std::string value = "x";
    ASSERT_TRUE(model::stream("/f.txt", "note", &value));
    EXPECT_EQ(value, "");
    EXPECT_EQ(model::callsOf("setNamedStream").back().flags, 1);
    close(&created);

    bool exists = false;
    uint64_t t[4];
    int64_t eof = 0, alloc = 0;
    uint64_t id = 0;
    uint32_t attributes = 0, links = 0;
    FuseBridge::onGetFileInfo(kit, u"\\f.txt:big", &exists, &t[0], &t[1], &t[2], &t[3], &eof,
                              &alloc, &id, &attributes, &links, nullptr, nullptr, nullptr, nullptr);
    // With the stream entries present, the size is the stream's 3000 bytes and no longer the 4 of
    // the file's body.
    EXPECT_EQ(eof, 3000);
    EXPECT_EQ(alloc, 3000);
}

}  // namespace
