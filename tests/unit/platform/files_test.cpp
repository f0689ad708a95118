// The platform's file functions on real files in a temp folder on disk.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/kx_errno.h"
#include "platform/support/kx_test_tmp.h"
#include "platform/win_error.h"

namespace {

// The mask keeps the set-id and sticky bits along with the permissions and drops the file type, so
// results compare directly with chmod values such as 0444. Links are followed, as stat does.
mode_t linuxMode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string xattrOf(const std::string& path) {
    char buf[32];
    ssize_t n = getxattr(path.c_str(), kAttributesXattr, buf, sizeof(buf));
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// Goes through kxGetFileAttributes itself. A failure is recorded against the path but does not
// stop the calling test.
uint32_t attributesOf(const std::string& path) {
    uint32_t a = 0;
    EXPECT_TRUE(kxGetFileAttributes(path.c_str(), &a)) << path;
    return a;
}

// A path of exactly `units` UTF-16 units (all ASCII) below the folder: nested folders of 199
// characters, created, and a last component that is left for the caller.
std::string pathOfUnits(const KxTestTmp& tmp, size_t units) {
    std::string p = tmp.path();
    // Each round adds 200 characters, and going on only above 201 leaves at least one and at most
    // 200 for the last name. With a folder path of 20 characters and 259 units, 239 are left, one
    // round makes 220, and the last component is a slash and 38 letters. The folder path must be
    // at least two shorter than the wanted length, since the subtraction is unsigned.
    while (units - p.size() > 201) {
        p += "/" + std::string(199, 'd');
        // The result is not checked because a second call with a nearby length walks the same
        // folders: the 259 and 260 unit paths of one test share theirs.
        mkdir(p.c_str(), 0777);
    }
    return p + "/" + std::string(units - p.size() - 1, 'f');
}

// A Unix socket bound at the path (a socket file on disk); -1 when that fails.
int boundSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address holds the path in a fixed array together with its terminating NUL, so a path
    // that exactly fills the array is already too long. Without this check snprintf would cut the
    // name and the socket would appear somewhere else.
    if (path.size() >= sizeof(addr.sun_path)) {
        return -1;
    }
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    // The bind is what creates the socket file. On success the caller owns the descriptor and
    // closes it; the file stays on disk after that, so it can still be tested.
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// One table holds what is reported and what is refused. Existing objects that are neither file nor
// folder answer KX_EACCES, which keeps them apart from missing names (KX_ENOENT) and from paths
// that go through a file (KX_ENOTDIR).
TEST(FilesStat, RegularFilesAndFoldersOnly) {
    KxTestTmp tmp;
    std::string file = tmp.file("f.txt", "hello");
    std::string folder = tmp.folder("d");
    symlink(file.c_str(), (tmp / "link").c_str());
    symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str());
    mkfifo((tmp / "fifo").c_str(), 0644);
    std::string sockPath = tmp / "sock";
    int sock = boundSocket(sockPath);
    ASSERT_GE(sock, 0);

    struct Case {
        std::string path;
        int result;
        int error;
        uint16_t type;
        int32_t size;
    } cases[] = {
        {file, 0, 0, KX_S_IFREG, 5},
        {folder, 0, 0, KX_S_IFDIR, 0},
        {tmp / "link", 0, 0, KX_S_IFREG, 5},  // links are followed
        {tmp / "dangling", -1, KX_ENOENT, 0, 0},
        {tmp / "missing", -1, KX_ENOENT, 0, 0},
        {file + "/below", -1, KX_ENOTDIR, 0, 0},
        {tmp / "fifo", -1, KX_EACCES, 0, 0},
        {sockPath, -1, KX_EACCES, 0, 0},
        {"/dev/null", -1, KX_EACCES, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KXStat st{};
        // Cleared for each row, so an error left by the row before cannot pass for this one's.
        errno = 0;
        ASSERT_EQ(kxStat(c.path.c_str(), &st), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
            continue;
        }
        // Only the type bits are compared here, since the permission bits depend on the umask;
        // ModeIsTheOwnerBitsRepeated covers those.
        EXPECT_EQ(st.mode & KX_S_IFMT, c.type);
        // A folder must report 0, although Linux gives most folders a size of their own.
        EXPECT_EQ(st.size, c.size);
        EXPECT_EQ(st.uid, 0);
        EXPECT_EQ(st.gid, 0);
        EXPECT_GE(st.nlink, 1);
    }
    close(sock);
}

// The one-look form answers what kxStat and kxGetFileAttributes answer one after the other.
TEST(FilesStat, WithAttributesMatchesStatAndAttributes) {
    KxTestTmp tmp;
    std::string plain = tmp.file("plain", "hello");
    std::string readOnly = tmp.file("ro", "x");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    std::string hidden = tmp.file("hidden");
    // The attribute is stored as decimal text made of the Windows bits: 2 is hidden and 4 is
    // system, so "6" is both. The folder below gets "3", which is hidden and read-only (2 + 1).
    ASSERT_EQ(setxattr(hidden.c_str(), kAttributesXattr, "6", 1, 0), 0);
    std::string folder = tmp.folder("d");
    std::string roFolder = tmp.folder("rod");
    ASSERT_EQ(setxattr(roFolder.c_str(), kAttributesXattr, "3", 1, 0), 0);
    symlink(hidden.c_str(), (tmp / "link").c_str());
    mkfifo((tmp / "fifo").c_str(), 0644);

    struct Case {
        std::string path;
        uint32_t attributes;  // what kxGetFileAttributes must also give; 0 where kxStat fails
        int error;
    } cases[] = {
        {plain, KX_FILE_ATTRIBUTE_ARCHIVE, 0},
        {readOnly, KX_FILE_ATTRIBUTE_ARCHIVE | KX_FILE_ATTRIBUTE_READONLY, 0},
        {hidden, KX_FILE_ATTRIBUTE_ARCHIVE | KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_SYSTEM,
         0},
        {folder, KX_FILE_ATTRIBUTE_DIRECTORY, 0},
        {roFolder,
         KX_FILE_ATTRIBUTE_DIRECTORY | KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_READONLY, 0},
        {tmp / "link",
         KX_FILE_ATTRIBUTE_ARCHIVE | KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_SYSTEM, 0},
        {tmp / "missing", 0, KX_ENOENT},
        {plain + "/below", 0, KX_ENOTDIR},
        {tmp / "fifo", 0, KX_EACCES},
        {"/dev/null", 0, KX_EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KXStat both{};
        // A value no row expects. It must still be there after a failure, which shows that the
        // call writes the word only when it also reports the file.
        uint32_t attributes = 0xDEAD;
        errno = 0;
        const int rc = kxStatWithAttributes(c.path.c_str(), &both, &attributes);
        if (c.error != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(attributes, 0xDEADu) << "no word for a file that is not reported";
            continue;
        }
        ASSERT_EQ(rc, 0) << errno;
        // Nothing touches the file between the two calls, and looking at a file does not change
        // its times, so even the access time has to be equal.
        KXStat alone{};
        ASSERT_EQ(kxStat(c.path.c_str(), &alone), 0);
        EXPECT_EQ(both.dev, alone.dev);
        EXPECT_EQ(both.ino, alone.ino);
        EXPECT_EQ(both.mode, alone.mode);
        EXPECT_EQ(both.nlink, alone.nlink);
        EXPECT_EQ(both.size, alone.size);
        EXPECT_EQ(both.atime, alone.atime);
        EXPECT_EQ(both.mtime, alone.mtime);
        EXPECT_EQ(both.ctime, alone.ctime);
        EXPECT_EQ(attributes, c.attributes);
        EXPECT_EQ(attributesOf(c.path), c.attributes);
    }
}

// The three owner bits appear at the owner, group and others positions. For 0600 the owner part is
// 0x180, shifted right by three it is 0x30 and by six it is 0x6. Mode 0077 has no owner bits and
// so leaves the bare file type.
TEST(FilesStat, ModeIsTheOwnerBitsRepeated) {
    KxTestTmp tmp;
    std::string file = tmp.file("f");
    struct Case {
        mode_t linux;
        uint16_t expected;
    } cases[] = {
        {0600, KX_S_IFREG | 0x180 | 0x30 | 0x6},
        {0400, KX_S_IFREG | 0x100 | 0x20 | 0x4},
        {0700, KX_S_IFREG | 0x1C0 | 0x38 | 0x7},
        {0077, KX_S_IFREG},  // group and others never count
        {04755, KX_S_IFREG | 0x1C0 | 0x38 | 0x7},  // nor set-id bits
        {0000, KX_S_IFREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linux);
        // Even mode 0000 can be examined afterwards, because stat needs search permission on the
        // folders above and none on the file.
        ASSERT_EQ(chmod(file.c_str(), c.linux), 0);
        KXStat st{};
        ASSERT_EQ(kxStat(file.c_str(), &st), 0);
        EXPECT_EQ(st.mode, c.expected);
    }
}

TEST(FilesStat, TimesAndIdentity) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "x");
    // Access and modification time differ on purpose, so a mix-up of the two fields would show.
    // Both lie well in the past, which lets the creation time be told from them below.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    KXStat st{};
    ASSERT_EQ(kxStat(file.c_str(), &st), 0);
    struct stat ls;
    ASSERT_EQ(stat(file.c_str(), &ls), 0);
    EXPECT_EQ(st.atime, 1000000000);
    EXPECT_EQ(st.mtime, 1200000000);
    // The inode number is cut to its low 16 bits, so two files can share a value here. The device
    // number keeps 32 bits.
    EXPECT_EQ(st.ino, static_cast<uint16_t>(ls.st_ino));
    EXPECT_EQ(st.dev, static_cast<uint32_t>(ls.st_dev));
    // The change-time field is the creation time: setting the times does not move it back.
    EXPECT_GT(st.ctime, 1200000000);
    // Setting the times moved Linux' own change time to the present, and the file cannot have been
    // created after that, so this is the upper bound.
    EXPECT_LE(st.ctime, ls.st_ctim.tv_sec);
}

TEST(FilesStat, FilesOf2GiBOrMoreOverflow) {
    KxTestTmp tmp;
    std::string file = tmp.file("big");
    struct Case {
        off_t size;
        // 0x7FFFFFFF is the largest size a signed 32-bit field holds and 0x80000000 the first that
        // does not fit. The last size would turn into a harmless looking 5 if it were merely cut
        // to 32 bits, so it catches a check made after the narrowing.
        int result;
    } cases[] = {{0x7FFFFFFF, 0}, {0x80000000LL, -1}, {0x100000005LL, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(truncate(file.c_str(), c.size), 0);  // sparse: costs no disk
        KXStat st{};
        errno = 0;
        EXPECT_EQ(kxStat(file.c_str(), &st), c.result);
        if (c.result == 0) {
            EXPECT_EQ(st.size, 0x7FFFFFFF);
        } else {
            EXPECT_EQ(errno, KX_EOVERFLOW);
        }
    }
}

TEST(FilesAttributes, WordAsWindowsReportsIt) {
    KxTestTmp tmp;
    std::string file = tmp.file("f");
    std::string folder = tmp.folder("d");
    EXPECT_EQ(attributesOf(file), KX_FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(attributesOf(folder), KX_FILE_ATTRIBUTE_DIRECTORY);

    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(attributesOf(file), KX_FILE_ATTRIBUTE_ARCHIVE | KX_FILE_ATTRIBUTE_READONLY);
    // Only the owner's write bit makes a file writable in the Windows sense.
    ASSERT_EQ(chmod(file.c_str(), 0466), 0);
    EXPECT_EQ(attributesOf(file), KX_FILE_ATTRIBUTE_ARCHIVE | KX_FILE_ATTRIBUTE_READONLY);

    // The rows write to the same folder one after the other. The stored text must be a number as a
    // whole: "2x" gives no bits at all, where a lenient parse would give hidden.
    struct Case {
        const char* stored;
        uint32_t bits;
    } cases[] = {
        {"2", KX_FILE_ATTRIBUTE_HIDDEN},
        {"4", KX_FILE_ATTRIBUTE_SYSTEM},
        {"6", KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_SYSTEM},
        // A folder keeps its read-only attribute there too.
        {"7", KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_SYSTEM | KX_FILE_ATTRIBUTE_READONLY},
        {"1", KX_FILE_ATTRIBUTE_READONLY},
        {"junk", 0},
        {"2x", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // With flags 0 setxattr creates the attribute or replaces the one from the row before, so
        // no cleaning up is needed in between.
        ASSERT_EQ(setxattr(folder.c_str(), kAttributesXattr, c.stored, strlen(c.stored), 0), 0);
        EXPECT_EQ(attributesOf(folder), KX_FILE_ATTRIBUTE_DIRECTORY | c.bits);
    }
    // A file's read-only is its write bit alone: only 2 and 4 are read from there.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // Of the stored 7 only 6 counts for a file. Its mode is 0644, so it is writable and the 1 in
    // the stored number must not make it read-only.
    ASSERT_EQ(setxattr(file.c_str(), kAttributesXattr, "7", 1, 0), 0);
    EXPECT_EQ(attributesOf(file), KX_FILE_ATTRIBUTE_ARCHIVE | KX_FILE_ATTRIBUTE_HIDDEN |
                                      KX_FILE_ATTRIBUTE_SYSTEM);

    uint32_t a = 0;
    errno = 0;
    EXPECT_FALSE(kxGetFileAttributes((tmp / "missing").c_str(), &a));
    EXPECT_EQ(errno, KX_ENOENT);
}

// Follows one file through several settings and looks at both places where the state is kept. Each
// call states the complete set of attributes, so a bit that is not named is cleared.
TEST(FilesAttributes, SetKeepsBitsInTheXattrAndReadOnlyInTheWriteBits) {
    KxTestTmp tmp;
    std::string file = tmp.file("f");
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);

    // In these calls 1 is read-only, 2 is hidden and 4 is system. Read-only goes to the mode and
    // is left out of the stored text, which is therefore "2" and not "3".
    ASSERT_TRUE(kxSetFileAttributes(file.c_str(), KX_FILE_ATTRIBUTE_ARCHIVE | 2 | 1));
    EXPECT_EQ(xattrOf(file), "2");
    EXPECT_EQ(linuxMode(file), 0444u);
    EXPECT_EQ(attributesOf(file), KX_FILE_ATTRIBUTE_ARCHIVE | 2 | 1);

    ASSERT_TRUE(kxSetFileAttributes(file.c_str(), KX_FILE_ATTRIBUTE_ARCHIVE | 4));
    EXPECT_EQ(xattrOf(file), "4");
    // The file began as 0666 and became 0444. Making it writable again returns only the owner's
    // write bit, so the result is 0644.
    EXPECT_EQ(linuxMode(file), 0644u);

    // Neither bit: nothing is stored at all.
    ASSERT_TRUE(kxSetFileAttributes(file.c_str(), KX_FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(xattrOf(file), "<none>");
    // Normal is accepted as a request for no special attribute, but reading never gives it back: a
    // plain file reports archive.
    ASSERT_TRUE(kxSetFileAttributes(file.c_str(), KX_FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(attributesOf(file), KX_FILE_ATTRIBUTE_ARCHIVE);

    errno = 0;
    EXPECT_FALSE(kxSetFileAttributes((tmp / "missing").c_str(), 2));
    EXPECT_EQ(errno, KX_ENOENT);
}

// Linux wants write permission for a user xattr; Windows lets anyone who may change attributes
// hide a read-only file. Root passes every permission check, so the case runs as another user.
TEST(FilesAttributes, ReadOnlyFileCanBeHiddenByItsOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to another user";
    }
    KxTestTmp tmp(KxTestTmp::OtherUsers);
    std::string folder = tmp.folder("shared");
    // The other user has to pass through the temp folder to reach the shared one. The shared
    // folder then changes owner, so that this user can create files in it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    std::string file = folder + "/f";
    // Giving up root cannot be undone, so it happens in a child process. Test assertions made
    // there would not reach the parent; instead each step that can fail has its own exit code from
    // 10 to 15.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must change first. Once the user is no longer root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        // The mode applies to later opens only, so this call gets a writable descriptor for a file
        // that is read-only from its creation.
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0444);
        if (fd < 0) {
            _exit(11);
        }
        close(fd);
        if (!kxSetFileAttributes(file.c_str(), KX_FILE_ATTRIBUTE_ARCHIVE | 1 | 2)) {
            _exit(12);
        }
        uint32_t a = 0;
        if (!kxGetFileAttributes(file.c_str(), &a) || a != (KX_FILE_ATTRIBUTE_ARCHIVE | 1 | 2)) {
            _exit(13);
        }
        // The attribute word alone could hide a leftover, so the mode is read as well: no write
        // bit for owner, group or others may remain once the hidden bit is stored.
        struct stat st;
        if (stat(file.c_str(), &st) != 0 || (st.st_mode & 0222) != 0) {
            _exit(14);
        }
        // Hidden first, read-only in the same call, from a writable file.
        if (chmod(file.c_str(), 0644) != 0 ||
            !kxSetFileAttributes(file.c_str(), KX_FILE_ATTRIBUTE_ARCHIVE | 1 | 4) ||
            !kxGetFileAttributes(file.c_str(), &a) || a != (KX_FILE_ATTRIBUTE_ARCHIVE | 1 | 4)) {
            _exit(15);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The number printed on a mismatch names the step in the child that failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FilesChmod, OnlyTheWriteBitCounts) {
    KxTestTmp tmp;
    std::string file = tmp.file("f");
    // In the requested mode 0x100 is read, 0x80 is write and 0x40 is execute. Taking write away
    // clears it for everyone, while giving it returns only the owner's: 0555 with 0x80 becomes
    // 0755, not 0777.
    struct Case {
        mode_t before;
        int mode;
        mode_t after;
    } cases[] = {
        {0666, 0x100, 0444},          // read-only: every write bit goes
        {0644, 0x100 | 0x40, 0444},   // execute asks for nothing
        {0444, 0x180, 0644},          // writable: the owner's write bit comes back
        {0555, 0x80, 0755},
        {0640, 0x180, 0640},          // nothing else changes
        {0600, 0x1FF, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Every row sets its own starting mode, so rows can be added or moved freely.
        ASSERT_EQ(chmod(file.c_str(), c.before), 0);
        ASSERT_EQ(kxChmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(linuxMode(file), c.after);
    }
    errno = 0;
    EXPECT_EQ(kxChmod((tmp / "missing").c_str(), 0x180), -1);
    EXPECT_EQ(errno, KX_ENOENT);
}

// A folder's write bits stay: its read-only attribute is kept beside hidden and system, so new
// entries can still be made in it, as on Windows.
TEST(FilesChmod, AFolderKeepsReadOnlyInTheXattr) {
    KxTestTmp tmp;
    std::string folder = tmp.folder("d");
    ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
    // These rows build on each other and must stay in this order. The stored number goes from 1 to
    // 3 when hidden joins, to 2 when chmod takes read-only away, to 5 for read-only and system,
    // and at last the attribute is gone.
    struct Case {
        const char* what;
        std::function<bool()> change;
        const char* stored;
        uint32_t attributes;
    } cases[] = {
        {"chmod read-only", [&] { return kxChmod(folder.c_str(), 0x100) == 0; }, "1",
         KX_FILE_ATTRIBUTE_READONLY},
        {"hidden beside it",
         [&] { return kxSetFileAttributes(folder.c_str(), KX_FILE_ATTRIBUTE_DIRECTORY | 1 | 2); },
         "3", KX_FILE_ATTRIBUTE_READONLY | KX_FILE_ATTRIBUTE_HIDDEN},
        {"chmod writable keeps hidden", [&] { return kxChmod(folder.c_str(), 0x180) == 0; }, "2",
         KX_FILE_ATTRIBUTE_HIDDEN},
        {"set read-only and system",
         [&] { return kxSetFileAttributes(folder.c_str(), KX_FILE_ATTRIBUTE_DIRECTORY | 1 | 4); },
         "5", KX_FILE_ATTRIBUTE_READONLY | KX_FILE_ATTRIBUTE_SYSTEM},
        {"set nothing",
         [&] { return kxSetFileAttributes(folder.c_str(), KX_FILE_ATTRIBUTE_DIRECTORY); },
         "<none>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.change());
        EXPECT_EQ(xattrOf(folder), c.stored);
        EXPECT_EQ(attributesOf(folder), KX_FILE_ATTRIBUTE_DIRECTORY | c.attributes);
        // Checked after every change: the folder's mode must never move, whichever call changed
        // the attributes.
        EXPECT_EQ(linuxMode(folder), 0750u);
    }
    // The folder is made read-only once more, so that the new file and the subfolder below prove
    // that entries can still be added.
    ASSERT_EQ(kxChmod(folder.c_str(), 0x100), 0);
    std::string inside = folder + "/new";
    int fd = kxOpen(inside.c_str(), KX_O_WRONLY | KX_O_CREAT, 0x180);
    EXPECT_GE(fd, 0);
    kxClose(fd);
    EXPECT_EQ(kxMkdir((folder + "/sub").c_str()), 0);
}

TEST(FilesOpen, FlagsAreTranslated) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "0123456789");

    struct Case {
        const char* what;
        int flags;
        int access;  // expected O_ACCMODE
        std::string contentAfter;
    } cases[] = {
        {"read", KX_O_RDONLY | KX_O_BINARY, O_RDONLY, "0123456789"},
        {"write", KX_O_WRONLY, O_WRONLY, "0123456789"},
        {"read-write, random, sequential", KX_O_RDWR | KX_O_RANDOM | KX_O_SEQUENTIAL, O_RDWR,
         "0123456789"},
        {"truncate", KX_O_WRONLY | KX_O_TRUNC, O_WRONLY, ""},
        {"append", KX_O_WRONLY | KX_O_APPEND, O_WRONLY, "0123456789"},
        {"create an existing file", KX_O_RDWR | KX_O_CREAT, O_RDWR, "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is written anew for each row, since the truncating row leaves it without
        // content.
        tmp.file("f", "0123456789");
        int fd = kxOpen(file.c_str(), c.flags, 0);
        ASSERT_GE(fd, 0);
        // Asks the kernel for the flags the descriptor really has, so the translation is checked
        // by its effect.
        int status = fcntl(fd, F_GETFL);
        EXPECT_EQ(status & O_ACCMODE, c.access);
        // KX_O_APPEND must not become O_APPEND. On Linux a positioned write to such a descriptor
        // ignores its offset and goes to the end of the file.
        EXPECT_EQ(status & O_APPEND, 0);
        EXPECT_EQ(status & O_NONBLOCK, 0) << "the open's guard against FIFOs is lifted";
        // Close-on-exec must be set, or programs started by this process would inherit the open
        // file.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        EXPECT_EQ(KxTestTmp::read(file), c.contentAfter);
    }

    errno = 0;
    // Write-only and read-write exclude each other, so the pair is refused as an invalid argument
    // even though the file exists.
    EXPECT_EQ(kxOpen(file.c_str(), KX_O_WRONLY | KX_O_RDWR, 0), -1);
    EXPECT_EQ(errno, KX_EINVAL);
    errno = 0;
    EXPECT_EQ(kxOpen((tmp / "missing").c_str(), KX_O_RDONLY, 0), -1);
    EXPECT_EQ(errno, KX_ENOENT);
    errno = 0;
    EXPECT_EQ(kxOpen(file.c_str(), KX_O_WRONLY | KX_O_CREAT | KX_O_EXCL, 0x180), -1);
    EXPECT_EQ(errno, KX_EEXIST);
}

// Only regular files open: a folder fails as the runtime's open does, and a FIFO fails at once
// instead of holding the caller until a peer comes. Should an open ever wait, the test opens the
// FIFO's other end itself, so it fails instead of hanging.
TEST(FilesOpen, OnlyRegularFilesOpenAndNothingWaits) {
    KxTestTmp tmp;
    std::string folder = tmp.folder("d");
    std::string fifo = tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string sockPath = tmp / "sock";
    int sock = boundSocket(sockPath);
    ASSERT_GE(sock, 0);

    struct Case {
        std::string path;
        int flags;
    } cases[] = {
        {folder, KX_O_RDONLY},
        {folder, KX_O_RDWR},
        {fifo, KX_O_RDONLY},
        {fifo, KX_O_WRONLY},
        {fifo, KX_O_RDWR | KX_O_CREAT | KX_O_TRUNC},
        {sockPath, KX_O_RDONLY},
        {"/dev/null", KX_O_RDWR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        // The open runs on a thread of its own so that the test can limit the wait. errno belongs
        // to each thread, so it has to be returned together with the descriptor.
        auto opened = std::async(std::launch::async, [&c] {
            errno = 0;
            int fd = kxOpen(c.path.c_str(), c.flags, KX_S_IREAD | KX_S_IWRITE);
            return std::make_pair(fd, errno);
        });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waits for a peer";
            // On Linux a FIFO opened for reading and writing counts as both ends, so this releases
            // a waiting reader as well as a waiting writer. It must stay open until the waiting
            // call has returned.
            int peer = open(c.path.c_str(), O_RDWR | O_NONBLOCK);
            opened.wait();
            close(peer);
        }
        std::pair<int, int> result = opened.get();
        // An unexpected success still yields a descriptor, which is closed before the checks so
        // that one failing row does not leak into the next.
        if (result.first >= 0) {
            close(result.first);
        }
        EXPECT_EQ(result.first, -1);
        EXPECT_EQ(result.second, KX_EACCES);
    }
    close(sock);

    // A regular file's descriptor blocks as usual.
    std::string file = tmp.file("f", "abc");
    int fd = kxOpen(file.c_str(), KX_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

TEST(FilesOpen, AppendDoesNotMovePositionedWrites) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "abcdef");
    int fd = kxOpen(file.c_str(), KX_O_WRONLY | KX_O_APPEND | KX_O_BINARY, 0);
    ASSERT_GE(fd, 0);
    // Two bytes at offset 1 turn "abcdef" into "aXYdef". Had the append flag reached Linux, the
    // result would be "abcdefXY".
    ASSERT_EQ(kxPwrite(fd, "XY", 2, 1), 2);
    kxClose(fd);
    EXPECT_EQ(KxTestTmp::read(file), "aXYdef");
}

TEST(FilesOpen, CreatedFileIsReadOnlyWithoutTheWriteBit) {
    KxTestTmp tmp;
    // The umask shapes the mode of new files and belongs to the whole process, so it is fixed for
    // the two creates and put back at the end.
    mode_t oldMask = umask(022);
    int fd = kxOpen((tmp / "rw").c_str(), KX_O_WRONLY | KX_O_CREAT, KX_S_IREAD | KX_S_IWRITE);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(linuxMode(tmp / "rw"), 0644u);
    // The mode holds only for later opens: this descriptor may write, although the file it creates
    // ends up as 0444.
    fd = kxOpen((tmp / "ro").c_str(), KX_O_WRONLY | KX_O_CREAT, KX_S_IREAD);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(linuxMode(tmp / "ro"), 0444u);
    umask(oldMask);
}

// A symbolic link is read through, but nothing is written or created through one: a create over
// a dangling link makes no file where it points, and a write open of a link to a file fails.
TEST(FilesOpen, WritesAndCreatesFollowNoSymbolicLink) {
    KxTestTmp tmp;
    std::string target = tmp.file("target", "outside");
    std::string toFile = tmp / "to-file";
    std::string dangling = tmp / "dangling";
    ASSERT_EQ(symlink(target.c_str(), toFile.c_str()), 0);
    ASSERT_EQ(symlink((tmp / "made").c_str(), dangling.c_str()), 0);
    struct Case {
        // A reference is enough, because the strings it names are locals that live longer than the
        // table.
        const std::string& path;
        int flags;
    } cases[] = {
        {dangling, KX_O_WRONLY | KX_O_CREAT},
        {dangling, KX_O_RDONLY | KX_O_CREAT},
        {dangling, KX_O_RDWR | KX_O_CREAT | KX_O_EXCL},
        {toFile, KX_O_WRONLY | KX_O_CREAT},
        {toFile, KX_O_WRONLY},
        {toFile, KX_O_RDWR},
        {toFile, KX_O_RDONLY | KX_O_TRUNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        errno = 0;
        int fd = kxOpen(c.path.c_str(), c.flags, KX_S_IREAD | KX_S_IWRITE);
        if (fd >= 0) {
            close(fd);
        }
        EXPECT_EQ(fd, -1);
        // With KX_O_EXCL the link itself counts as a name that is already taken, so the answer is
        // KX_EEXIST. The other rows are refused for going through a link and give KX_EACCES.
        EXPECT_EQ(errno, c.flags & KX_O_EXCL ? KX_EEXIST : KX_EACCES);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "made"));
    EXPECT_EQ(KxTestTmp::read(target), "outside");

    int fd = kxOpen(toFile.c_str(), KX_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    // Reading through the link works: "outside" has seven bytes, so a request for eight gives
    // seven.
    EXPECT_EQ(kxPread(fd, buf, sizeof(buf), 0), 7);
    close(fd);

    // A regular file that stands at the name is opened by a create, not truncated.
    fd = kxOpen(target.c_str(), KX_O_WRONLY | KX_O_CREAT, KX_S_IREAD);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(KxTestTmp::read(target), "outside");
}

TEST(FilesIo, PositionedReadWriteAndTheirErrors) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "hello world");
    // Three descriptors for one file, one for each access mode. They share the content, so the
    // write through rw is seen by the read through ro, but each has its own rights.
    int rw = kxOpen(file.c_str(), KX_O_RDWR, 0);
    int wo = kxOpen(file.c_str(), KX_O_WRONLY, 0);
    int ro = kxOpen(file.c_str(), KX_O_RDONLY, 0);
    ASSERT_GE(rw, 0);
    ASSERT_GE(wo, 0);
    ASSERT_GE(ro, 0);

    char buf[32] = {};
    EXPECT_EQ(kxPread(rw, buf, 5, 6), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(kxPread(rw, buf, sizeof(buf), 100), 0);  // past the end: nothing, no error
    EXPECT_EQ(kxPwrite(rw, "W", 1, 6), 1);
    EXPECT_EQ(kxPread(ro, buf, 11, 0), 11);
    EXPECT_EQ(std::string(buf, 11), "hello World");
    // Positioned calls leave the descriptor's own position alone.
    EXPECT_EQ(lseek(rw, 0, SEEK_CUR), 0);

    // Only the number is kept. Nothing may be opened between here and the end of the table,
    // because a new descriptor would get this number and the rows for a closed one would then act
    // on it.
    int closed = kxOpen(file.c_str(), KX_O_RDONLY, 0);
    ASSERT_EQ(kxClose(closed), 0);
    // The errors make a distinction that Linux does not: a number that is not open gives KX_EBADF,
    // while an open descriptor used against its access mode gives KX_EIO. A negative offset also
    // counts as KX_EIO.
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"read closed", [&] { return kxPread(closed, buf, 1, 0); }, KX_EBADF},
        {"write closed", [&] { return kxPwrite(closed, "x", 1, 0); }, KX_EBADF},
        {"read -1", [&] { return kxPread(-1, buf, 1, 0); }, KX_EBADF},
        {"read write-only", [&] { return kxPread(wo, buf, 1, 0); }, KX_EIO},
        {"write read-only", [&] { return kxPwrite(ro, "x", 1, 0); }, KX_EIO},
        {"read negative offset", [&] { return kxPread(rw, buf, 1, -1); }, KX_EIO},
        {"dup closed", [&] { return kxDup(closed); }, KX_EBADF},
        {"flush closed", [&] { return kxFlushFile(closed); }, KX_EBADF},
        {"close closed", [&] { return kxClose(closed); }, KX_EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.error);
    }
    close(rw);
    close(wo);
    close(ro);
}

TEST(FilesIo, AnOpenFileHasANameUntilItIsRemoved) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "abc");
    int fd = kxOpen(file.c_str(), KX_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(kxHasName(fd));
    // A renamed file still has a name, so the answer must not depend on the path it was opened by.
    ASSERT_EQ(rename(file.c_str(), (tmp / "g").c_str()), 0);
    EXPECT_TRUE(kxHasName(fd));
    ASSERT_EQ(unlink((tmp / "g").c_str()), 0);
    errno = 0;
    // The descriptor is still open and usable here; what has gone is the last directory entry.
    // After the close the error changes to KX_EBADF, so the caller can tell the two apart.
    EXPECT_FALSE(kxHasName(fd));
    EXPECT_EQ(errno, KX_ENOENT);
    close(fd);
    EXPECT_FALSE(kxHasName(fd));
    EXPECT_EQ(errno, KX_EBADF);
}

TEST(FilesIo, Truncate) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "0123456789");
    int rw = kxOpen(file.c_str(), KX_O_RDWR, 0);
    int ro = kxOpen(file.c_str(), KX_O_RDONLY, 0);
    ASSERT_EQ(kxFtruncate(rw, 4), 0);
    EXPECT_EQ(KxTestTmp::read(file), "0123");
    ASSERT_EQ(kxFtruncate(rw, 6), 0);
    // Growing from 4 to 6 adds two zero bytes. The length is given explicitly, since a string
    // built from the bare literal would end at the first of them.
    EXPECT_EQ(KxTestTmp::read(file), std::string("0123\0\0", 6));

    int closed = kxOpen(file.c_str(), KX_O_RDWR, 0);
    kxClose(closed);
    // Unlike a positioned write, a truncate through a read-only descriptor answers KX_EBADF. A
    // negative size is an invalid argument even on a writable one.
    struct Case {
        int fd;
        int64_t size;
        int error;
    } cases[] = {{rw, -1, KX_EINVAL}, {ro, 2, KX_EBADF}, {closed, 2, KX_EBADF}, {-1, 2, KX_EBADF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        errno = 0;
        EXPECT_EQ(kxFtruncate(c.fd, c.size), -1);
        EXPECT_EQ(errno, c.error);
    }
    // None of the refused calls may have changed the length set before them.
    EXPECT_EQ(KxTestTmp::read(file).size(), 6u);
    close(rw);
    close(ro);
}

TEST(FilesNamespace, MkdirRmdirUnlinkErrors) {
    KxTestTmp tmp;
    std::string file = tmp.file("f");
    std::string full = tmp.folder("full");
    tmp.file("full/x");
    std::string readOnly = tmp.file("ro", "keep");
    // Linux would let this file be deleted, since that depends on the folder's permissions and not
    // on the file's. The refusal expected below therefore has to come from kxUnlink.
    chmod(readOnly.c_str(), 0444);

    EXPECT_EQ(kxMkdir((tmp / "new").c_str()), 0);
    EXPECT_EQ(kxRmdir((tmp / "new").c_str()), 0);
    // This also prepares the table: the row for a missing file uses the same path again.
    EXPECT_EQ(kxUnlink(file.c_str()), 0);
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"mkdir existing", [&] { return kxMkdir(full.c_str()); }, KX_EEXIST},
        {"mkdir below missing", [&] { return kxMkdir((tmp / "no/sub").c_str()); }, KX_ENOENT},
        {"rmdir not empty", [&] { return kxRmdir(full.c_str()); }, KX_ENOTEMPTY},
        {"rmdir missing", [&] { return kxRmdir((tmp / "gone").c_str()); }, KX_ENOENT},
        {"unlink missing", [&] { return kxUnlink(file.c_str()); }, KX_ENOENT},
        // The runtime's answers: neither a folder nor a read-only file is deleted.
        {"unlink folder", [&] { return kxUnlink(full.c_str()); }, KX_EACCES},
        {"unlink read-only", [&] { return kxUnlink(readOnly.c_str()); }, KX_EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.error);
    }
}

// Both the kernel's no-replace rename and the fallback for file systems without it.
TEST(FilesRename, NeverReplaces) {
    using Rename = int (*)(const char*, const char*);
    struct Variant {
        const char* name;
        Rename rename;
    } variants[] = {{"renameat2", kxRename}, {"fallback", kxRenameWithoutNoReplace}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // Both variants start from a fresh folder, because the successful renames at the end use
        // up the files.
        KxTestTmp tmp;
        std::string a = tmp.file("a", "A");
        std::string b = tmp.file("b", "B");
        std::string d = tmp.folder("d");
        std::string e = tmp.folder("e");
        tmp.file("d/inner", "I");

        errno = 0;
        EXPECT_EQ(v.rename(a.c_str(), b.c_str()), -1);
        EXPECT_EQ(errno, KX_EEXIST);
        errno = 0;
        // The folder e is empty on purpose. A plain Linux rename would quietly replace an empty
        // folder with another one, so this is the case that needs its own protection.
        EXPECT_EQ(v.rename(d.c_str(), e.c_str()), -1);
        EXPECT_EQ(errno, KX_EEXIST);
        errno = 0;
        // A plain Linux rename would report that the target is a folder; both variants must give
        // the same error as for any other name that is taken.
        EXPECT_EQ(v.rename(a.c_str(), d.c_str()), -1);
        EXPECT_EQ(errno, KX_EEXIST);
        errno = 0;
        EXPECT_EQ(v.rename((tmp / "missing").c_str(), (tmp / "c").c_str()), -1);
        EXPECT_EQ(errno, KX_ENOENT);
        EXPECT_EQ(KxTestTmp::read(a), "A");
        EXPECT_EQ(KxTestTmp::read(b), "B");

        // An unusual value that has to survive a successful call, including any step inside it
        // that failed and was recovered from.
        errno = 1234;
        ASSERT_EQ(v.rename(a.c_str(), (tmp / "c").c_str()), 0);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(KxTestTmp::read(tmp / "c"), "A");
        EXPECT_NE(access(a.c_str(), F_OK), 0);
        errno = 1234;
        ASSERT_EQ(v.rename(d.c_str(), (e + "/moved").c_str()), 0);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(KxTestTmp::read(e + "/moved/inner"), "I");
        EXPECT_NE(access(d.c_str(), F_OK), 0);
    }
}

// A second file system for moves between two: /dev/shm where it is not the test folder's.
class OtherFileSystemTmp {
public:
    explicit OtherFileSystemTmp(const std::string& beside) {
        struct stat a, b;
        std::string pattern = "/dev/shm/kx-move-XXXXXX";
        // Different device numbers prove that a move between the two folders crosses a file
        // system. If any check fails path_ stays empty, and tests must ask available() before they
        // use the other members. mkdtemp writes the chosen name into the pattern.
        if (stat(beside.c_str(), &a) == 0 && stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev &&
            mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~OtherFileSystemTmp() {
        // The form with an error code is used so that a failed removal throws nothing out of the
        // destructor.
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    bool available() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) {
            out.push_back(e.path().filename());
        }
        // Directory order is not defined, so the names are sorted to make them comparable with a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

TEST(FilesRename, MovesFilesButNotFoldersToAnotherFileSystem) {
    KxTestTmp tmp;
    OtherFileSystemTmp other(tmp.path());
    if (!other.available()) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::string data(300000, 'x');
    // Every seventh byte depends on its position, so a block that is lost, repeated or moved while
    // copying would change the content and not just the length.
    for (size_t i = 0; i < data.size(); i += 7) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    std::string a = tmp.file("a", data);
    // The read-only attribute is set before the old times. The file can then show that both its
    // mode and its modification time arrive on the other side, where a plain copy would carry the
    // present time.
    ASSERT_TRUE(kxSetFileAttributes(a.c_str(), KX_FILE_ATTRIBUTE_READONLY));
    struct timespec old[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), old, 0), 0);
    KXStat before{};
    ASSERT_EQ(kxStat(a.c_str(), &before), 0);

    errno = 1234;
    ASSERT_EQ(kxRename(a.c_str(), (other / "a").c_str()), 0);
    EXPECT_EQ(errno, 1234);
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_EQ(KxTestTmp::read(other / "a"), data);
    KXStat after{};
    ASSERT_EQ(kxStat((other / "a").c_str(), &after), 0);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(after.size, before.size);
    // The target is the only entry, so no helper file used during the move may remain.
    EXPECT_EQ(other.names(), std::vector<std::string>{"a"});

    // Failures leave the source where it was and nothing beside the target.
    std::string b = tmp.file("b", "B");
    std::string taken = other / "taken";
    {
        // The temporary stream is destroyed at the end of the statement, which writes the byte and
        // closes the file before the table uses it.
        std::ofstream(taken) << "T";
    }
    std::string d = tmp.folder("d");
    // A file is moved by copying, but a folder is refused with KX_EXDEV. The first two rows show
    // that the target is still checked as in a move within one file system.
    struct Case {
        const char* what;
        std::string from, to;
        int error;
    } cases[] = {
        {"target exists", b, taken, KX_EEXIST},
        {"target folder missing", b, other / "no/b", KX_ENOENT},
        {"folder", d, other / "d", KX_EXDEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(kxRename(c.from.c_str(), c.to.c_str()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(access(c.from.c_str(), F_OK), 0);
    }
    EXPECT_EQ(KxTestTmp::read(b), "B");
    EXPECT_EQ(KxTestTmp::read(taken), "T");
    EXPECT_EQ(other.names(), (std::vector<std::string>{"a", "taken"}));
}

TEST(FilesListDirectory, SkipsNamesTheDriveCannotShow) {
    KxTestTmp tmp;
    std::vector<std::string> good = {"plain.txt", "Grüße", "\xF0\x9F\x98\x80 smile", "sub"};
    for (const std::string& n : good) {
        tmp.file(n);
    }
    // Linux accepts all of these names. The first two contain the Windows separators for paths and
    // streams, the third a byte that never occurs in UTF-8, and the last an overlong form of the
    // slash.
    for (const char* bad : {"back\\slash", "stream:name", "bad\xFFutf8", "over\xC0\xAFlong"}) {
        tmp.file(bad);
    }
    // The list starts with an entry that must be gone afterwards: the call replaces the content
    // and does not add to it.
    std::vector<std::string> names = {"left over"};
    errno = 77;
    ASSERT_TRUE(kxListDirectory(tmp.path().c_str(), &names));
    EXPECT_EQ(errno, 77);
    std::sort(names.begin(), names.end());
    std::sort(good.begin(), good.end());
    EXPECT_EQ(names, good);

    // Each failure is reported twice, in errno and as the Windows last error. Both are cleared
    // before each row, so neither can be left over from the row before.
    struct Case {
        std::string path;
        int error;
        uint32_t lastError;
    } cases[] = {
        {tmp / "missing", KX_ENOENT, ERROR_FILE_NOT_FOUND},
        {tmp / "plain.txt", KX_ENOTDIR, ERROR_PATH_NOT_FOUND},
        {tmp.path() + "/" + std::string(300, 'x'), KX_ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        kxSetLastError(0);
        errno = 0;
        EXPECT_FALSE(kxListDirectory(c.path.c_str(), &names));
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(kxGetLastError(), c.lastError);
    }
}

TEST(FilesDiskSpace, MatchesStatvfs) {
    KxTestTmp tmp;
    uint64_t freeBytes = 0;
    uint64_t total = 0;
    ASSERT_TRUE(kxDiskSpace(tmp.path().c_str(), &freeBytes, &total));
    struct statvfs vfs;
    ASSERT_EQ(statvfs(tmp.path().c_str(), &vfs), 0);
    // The total must match exactly, as it does not move while files are written.
    EXPECT_EQ(total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    // Free space moves with other writers; it stays within a few MiB and below the total.
    uint64_t expected = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    EXPECT_LE(freeBytes, total);
    // The larger value comes first in the subtraction because both are unsigned and would wrap
    // otherwise. The allowance is 64 MiB.
    EXPECT_LT(freeBytes > expected ? freeBytes - expected : expected - freeBytes, 64u << 20);

    kxSetLastError(0);
    EXPECT_FALSE(kxDiskSpace((tmp / "missing").c_str(), &freeBytes, &total));
    EXPECT_EQ(errno, KX_ENOENT);
    EXPECT_EQ(kxGetLastError(), ERROR_FILE_NOT_FOUND);
}

// 259 UTF-16 units pass whole; 260 fail before Linux sees the path, so even a call that would
// have failed differently reports the length.
TEST(FilesPathLimit, Is259Utf16Units) {
    KxTestTmp tmp;
    std::string fits = pathOfUnits(tmp, 259);
    ASSERT_EQ(fits.size(), 259u);
    std::string tooLong = pathOfUnits(tmp, 260);
    ASSERT_EQ(tooLong.size(), 260u);
    // Units, not bytes: two-byte characters count once, four-byte ones twice.
    // A folder of 199 units, so that the last component stays within Linux' 255 bytes.
    std::string base = pathOfUnits(tmp, 199);
    ASSERT_EQ(mkdir(base.c_str(), 0777), 0);
    base += "/";
    // The base has 199 units and a slash, so 59 are left. They are filled with 59 two-byte
    // characters, which makes a path of 259 units but 318 bytes.
    const size_t room = 259 - base.size();
    std::string umlauts = base;
    for (size_t i = 0; i < room; ++i) {
        umlauts += "\xC3\xBC";
    }
    std::string astral = base;
    // Each of these characters takes two units, so 29 of them fill 58 of the 59. The odd one left
    // is filled with a plain letter, which brings this path to exactly 259 as well.
    for (size_t i = 0; i + 2 <= room; i += 2) {
        astral += "\xF0\x9F\x98\x80";
    }
    if (room % 2 == 1) {
        astral += "a";
    }

    for (const std::string& p : {fits, umlauts, astral}) {
        SCOPED_TRACE(p.size());
        EXPECT_TRUE(kxPathFits(p.c_str()));
        int fd = kxOpen(p.c_str(), KX_O_WRONLY | KX_O_CREAT, 0x180);
        ASSERT_GE(fd, 0) << errno;
        close(fd);
        KXStat st{};
        EXPECT_EQ(kxStat(p.c_str(), &st), 0);
        // Removing the file also shows that unlink accepts the full length.
        EXPECT_EQ(kxUnlink(p.c_str()), 0);
    }

    // One more character makes 260 units, while the last component has only 120 bytes. Linux would
    // take that name, so the failure can come only from the unit limit.
    std::string longUmlauts = umlauts + "\xC3\xBC";
    std::string existing = tmp.file("exists");
    using Call = std::function<int(const char*)>;
    // Every function that takes a path is brought to one shape, 0 or -1. Those that return a bool
    // are converted, and rename appears twice so that each of its two paths is checked.
    struct Case {
        const char* what;
        Call call;
    } cases[] = {
        {"stat", [](const char* p) { KXStat st; return kxStat(p, &st); }},
        {"open", [](const char* p) { return kxOpen(p, KX_O_WRONLY | KX_O_CREAT, 0x180); }},
        {"chmod", [](const char* p) { return kxChmod(p, 0x180); }},
        {"mkdir", kxMkdir},
        {"rmdir", kxRmdir},
        {"unlink", kxUnlink},
        {"rename from", [&](const char* p) { return kxRename(p, (tmp / "to").c_str()); }},
        {"rename to", [&](const char* p) { return kxRename(existing.c_str(), p); }},
        {"get attributes", [](const char* p) { uint32_t a; return kxGetFileAttributes(p, &a) ? 0 : -1; }},
        {"stat with attributes", [](const char* p) { KXStat st; uint32_t a; return kxStatWithAttributes(p, &st, &a); }},
        {"set attributes", [](const char* p) { return kxSetFileAttributes(p, 2) ? 0 : -1; }},
    };
    for (const std::string& p : {tooLong, longUmlauts}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(p.size()));
            errno = 0;
            EXPECT_EQ(c.call(p.c_str()), -1);
            // Most of these paths do not exist, so calls such as stat or unlink would answer
            // KX_ENOENT if the path were looked up before its length was checked.
            EXPECT_EQ(errno, KX_ENAMETOOLONG);
        }
        EXPECT_NE(access(p.c_str(), F_OK), 0) << "nothing was created under a cut name";
    }
    // The source of the refused rename must still be where it was.
    EXPECT_EQ(access(existing.c_str(), F_OK), 0);
}

TEST(FilesErrno, SuccessLeavesErrnoAlone) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "abc");
    std::string folder = tmp.folder("d");
    // Several rows involve a step that fails in the normal course of things. Reading or removing
    // an absent xattr sets errno on Linux, yet the call as a whole succeeds and must not let that
    // value out.
    struct Case {
        const char* what;
        std::function<bool()> call;
    } cases[] = {
        {"stat", [&] { KXStat st; return kxStat(file.c_str(), &st) == 0; }},
        {"attributes without xattr", [&] { uint32_t a; return kxGetFileAttributes(file.c_str(), &a); }},
        {"stat with attributes", [&] { KXStat st; uint32_t a; return kxStatWithAttributes(file.c_str(), &st, &a) == 0; }},
        {"clear absent xattr", [&] { return kxSetFileAttributes(file.c_str(), 0x20); }},
        {"list", [&] { std::vector<std::string> n; return kxListDirectory(folder.c_str(), &n); }},
        {"disk space", [&] { uint64_t a, b; return kxDiskSpace(folder.c_str(), &a, &b); }},
        {"chmod", [&] { return kxChmod(file.c_str(), 0x180) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before each row to a value that no call would produce, so any write to errno shows
        // up, even one that sets it to 0.
        errno = 4321;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, 4321);
    }
}

}  // namespace
