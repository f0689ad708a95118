// The POSIX-style file functions and text helpers on real files in a temp folder on disk.
#include "common/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/log.h"
#include "common/support/log_lines.h"
#include "platform/kx_errno.h"
#include "platform/text.h"

namespace {

// The permission bits as Linux holds them on disk, without the file type. Tests set them against
// kxMode, the view through posix_stat, because the two may differ on purpose: a read-only folder
// stays 0755 here while kxMode shows no write bit.
mode_t linuxMode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The mode as posix_stat builds it: type and permission bits together with hidden and system,
// which come from the stored attribute.
uint16_t kxMode(const std::string& path) {
    KXStat st{};
    EXPECT_EQ(posix_stat(path.c_str(), &st), 0) << path;
    return st.mode;
}

// Writes the attribute word directly, as decimal text without a terminator, so that reading is
// tested apart from posix_chmod. In that word 2 is hidden and 4 is system; "6" sets both.
void setStored(const std::string& path, const char* bits) {
    ASSERT_EQ(setxattr(path.c_str(), kAttributesXattr, bits, strlen(bits), 0), 0);
}

TEST(PosixStat, AttributeBitsInTheMode) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "abc");
    std::string folder = tmp.folder("d");

    // 0x1B6 is octal 0666: read and write for all three classes.
    EXPECT_EQ(kxMode(file), KX_S_IFREG | 0x1B6);
    setStored(file, "2");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    uint16_t mode = kxMode(file);
    EXPECT_NE(mode & KX_S_HIDDEN, 0);
    EXPECT_EQ(mode & KX_S_SYSTEM, 0);
    EXPECT_EQ(mode & KX_S_IWRITE, 0);
    // 0x124 is octal 0444, so the write bit is gone for all three classes, not just the owner.
    EXPECT_EQ(mode, KX_S_IFREG | KX_S_HIDDEN | 0x124);

    setStored(folder, "4");
    EXPECT_EQ(kxMode(folder) & (KX_S_IFMT | KX_S_HIDDEN | KX_S_SYSTEM), KX_S_IFDIR | KX_S_SYSTEM);
    setStored(folder, "6");
    // Hidden and system lie inside the KX_S_IFMT mask. Comparing mode & KX_S_IFMT with KX_S_IFDIR
    // therefore fails for a hidden folder; the two bits have to be masked out first.
    EXPECT_EQ(kxMode(folder) & KX_S_IFMT & ~KX_S_IFDIR, KX_S_HIDDEN | KX_S_SYSTEM);

    KXStat st{};
    // Cleared first, so that the code checked below must come from this call.
    errno = 0;
    EXPECT_EQ(posix_stat((tmp / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, KX_ENOENT);
}

TEST(PosixChmod, SetsReadOnlyHiddenAndSystem) {
    KxTestTmp tmp;
    std::string file = tmp.file("f");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    TestLog log(0);

    // The rows build on each other: each starts from the attributes the one before it left, so
    // their order matters. The log shows the word before and after. From 22, read-only makes it
    // 23, and swapping hidden (2) for system (4) gives 25. A change of read-only alone writes no
    // line, as the last row shows.
    struct Case {
        int mode;
        mode_t linuxAfter;
        uint16_t attributeBits;  // hidden and system as posix_stat reports them
        std::vector<std::string> logged;
    } cases[] = {
        {KX_S_HIDDEN | KX_S_IREAD | KX_S_IWRITE, 0644, KX_S_HIDDEN,
         {"WARN Setting file atributes: hidden = 1, system = 0 (20 : 22)"}},
        {KX_S_HIDDEN | KX_S_IREAD | KX_S_IWRITE, 0644, KX_S_HIDDEN, {}},  // again: no change
        // Read-only first, so the word already has 1 when hidden and system change.
        {KX_S_SYSTEM | KX_S_IREAD, 0444, KX_S_SYSTEM,
         {"WARN Setting file atributes: hidden = 0, system = 1 (23 : 25)"}},
        {KX_S_HIDDEN | KX_S_SYSTEM | KX_S_IREAD | KX_S_IWRITE, 0644, KX_S_HIDDEN | KX_S_SYSTEM,
         {"WARN Setting file atributes: hidden = 1, system = 1 (24 : 26)"}},
        // A mode without the two bits clears both attributes.
        {KX_S_IFREG | KX_S_IREAD | KX_S_IWRITE, 0644, 0,
         {"WARN Setting file atributes: hidden = 0, system = 0 (26 : 20)"}},
        {KX_S_IREAD, 0444, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The log grows over all rows, so only the lines added after this count belong to the
        // current one.
        size_t before = log.tagged().size();
        ASSERT_EQ(posix_chmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(linuxMode(file), c.linuxAfter);
        EXPECT_EQ(kxMode(file) & (KX_S_HIDDEN | KX_S_SYSTEM), c.attributeBits);
        std::vector<std::string> all = log.tagged();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.logged);
    }
}

// Windows ignores a folder's read-only attribute for what may be created in it; on Linux a folder
// without write bits refuses every new entry. The attribute is kept beside hidden and system and
// reported back, while the folder stays writable on disk.
TEST(PosixChmod, AReadOnlyFolderStillTakesNewFiles) {
    KxTestTmp tmp;
    std::string folder = tmp.folder("d");
    // Fixes the starting mode whatever the umask was, since 0755 is compared again below.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    TestLog log(0);

    ASSERT_EQ(posix_chmod(folder.c_str(), KX_S_IFDIR | KX_S_IREAD | KX_S_IEXEC), 0);
    EXPECT_EQ(linuxMode(folder), 0755u);
    EXPECT_EQ(kxMode(folder), KX_S_IFDIR | 0x16D);  // read and execute, no write bit
    // Uses plain open, so that it is the kernel that decides whether the folder accepts a new
    // entry.
    int fd = open((folder + "/saved.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    close(fd);

    // Hidden and system beside it, each change leaving the other attributes as they are.
    ASSERT_EQ(posix_chmod(folder.c_str(), KX_S_IFDIR | KX_S_HIDDEN | KX_S_IREAD), 0);
    // Removes the execute bit of owner, group and others, the last two reached by shifting it 3
    // and 6 places. What is left to compare is type, hidden and read.
    EXPECT_EQ(kxMode(folder) & ~KX_S_IEXEC & ~(KX_S_IEXEC >> 3) & ~(KX_S_IEXEC >> 6),
              KX_S_IFDIR | KX_S_HIDDEN | 0x124);
    // The word already held the read-only bit from the first call, which logged nothing; adding
    // hidden (2) turns 11 into 13.
    EXPECT_EQ(log.tagged(), std::vector<std::string>{
                                "WARN Setting file atributes: hidden = 1, system = 0 (11 : 13)"});
    // Asking for the write bit clears read-only and leaves hidden in place.
    ASSERT_EQ(posix_chmod(folder.c_str(), KX_S_IFDIR | KX_S_HIDDEN | KX_S_IREAD | KX_S_IWRITE), 0);
    EXPECT_EQ(kxMode(folder) & (KX_S_HIDDEN | KX_S_IWRITE), KX_S_HIDDEN | KX_S_IWRITE);
    ASSERT_EQ(posix_chmod(folder.c_str(), KX_S_IFDIR | KX_S_IREAD | KX_S_IWRITE), 0);
    // Folders are reported as 0777 (0x1FF) although the disk says 0755.
    EXPECT_EQ(kxMode(folder), KX_S_IFDIR | 0x1FF);
    EXPECT_EQ(linuxMode(folder), 0755u);
    // With size 0 getxattr only asks for the length, and -1 means there is no such attribute. Once
    // the last bit is cleared the attribute is removed, not kept as a zero.
    EXPECT_EQ(getxattr(folder.c_str(), kAttributesXattr, nullptr, 0), -1) << "nothing left stored";
}

TEST(PosixChmod, MissingPathTouchesNothing) {
    KxTestTmp tmp;
    TestLog log(0);
    errno = 0;
    EXPECT_EQ(posix_chmod((tmp / "missing").c_str(), KX_S_HIDDEN | KX_S_IREAD), -1);
    EXPECT_EQ(errno, KX_ENOENT);
    EXPECT_TRUE(log.tagged().empty());
}

// A file system that keeps no user xattrs reports neither bit and ignores setting them.
TEST(PosixChmod, FileSystemWithoutUserXattrs) {
    KxTestTmp tmp;
    std::string mnt = tmp.folder("ramfs");
    // Mounting needs privileges that an ordinary test run may lack; the test is then skipped, not
    // failed.
    if (mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount ramfs here: " << strerror(errno);
    }
    // Unmounts on every way out, early returns of ASSERT included. Being declared after `tmp`, it
    // is destroyed first, so the mount is gone before the temp folder is removed. MNT_DETACH lets
    // this succeed even if something still holds the mount.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::string file = mnt + "/f";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));

    // The call succeeds although the hidden bit has nowhere to go; the check of kxMode below shows
    // it missing.
    EXPECT_EQ(posix_chmod(file.c_str(), KX_S_HIDDEN | KX_S_IREAD), 0);
    EXPECT_EQ(linuxMode(file), 0444u) << "read-only still works";
    EXPECT_EQ(kxMode(file), KX_S_IFREG | 0x124);
    EXPECT_EQ(posix_chmod(file.c_str(), KX_S_IREAD | KX_S_IWRITE), 0);
    EXPECT_EQ(kxMode(file), KX_S_IFREG | 0x1B6);
    unlink(file.c_str());
}

TEST(PosixOpen, AccessBitsAreNoAttributes) {
    KxTestTmp tmp;
    std::string plain = tmp.file("plain", "abc");
    std::string hidden = tmp.file("hidden", "abc");
    setStored(hidden, "2");
    TestLog log(0);
    for (const std::string& path : {plain, hidden}) {
        SCOPED_TRACE(path);
        uint16_t before = kxMode(path);
        // KX_O_WRITE_DATA is an access bit. If it were taken for an attribute, the mode compared
        // below would change or a WARN line would appear.
        int fd = posix_open(path.c_str(), KX_O_WRONLY | KX_O_WRITE_DATA, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
        // Two bytes at offset 1 turn "abc" into "aXY".
        EXPECT_EQ(posix_pwrite(fd, "XY", 2, 1), 2);
        close(fd);
        fd = posix_open(path.c_str(), KX_O_RDWR | KX_O_APPEND | KX_O_APPEND_DATA | KX_O_BINARY, 0);
        ASSERT_GE(fd, 0);
        // O_APPEND must not reach the descriptor: on Linux, pwrite on such a descriptor appends
        // and ignores the offset it is given.
        EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_RDWR);
        close(fd);
        EXPECT_EQ(kxMode(path), before);
        EXPECT_EQ(KxTestTmp::read(path), "aXY");
    }
    EXPECT_TRUE(log.tagged().empty());

    // Creation as the engine does it: write-only and create, an existing file not truncated.
    int fd = posix_open((tmp / "new").c_str(), KX_O_WRONLY | KX_O_CREAT, KX_S_IREAD | KX_S_IWRITE);
    ASSERT_GE(fd, 0);
    close(fd);
    // Opening with create must leave an existing file's content alone, which the read below
    // confirms.
    fd = posix_open(plain.c_str(), KX_O_WRONLY | KX_O_CREAT, KX_S_IREAD | KX_S_IWRITE);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(KxTestTmp::read(plain), "aXY");
}

TEST(PosixIo, DescriptorErrorsAndOffsets) {
    KxTestTmp tmp;
    std::string file = tmp.file("f", "0123456789");
    int fd = posix_open(file.c_str(), KX_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(posix_pread(fd, buf, 3, 7), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    // Writing at the end grows the file to 12 bytes, and the cut to 11 then drops the "b".
    EXPECT_EQ(posix_pwrite(fd, "ab", 2, 10), 2);
    EXPECT_EQ(posix_ftruncate(fd, 11), 0);
    EXPECT_EQ(KxTestTmp::read(file), "0123456789a");
    // `fd` keeps its number after this, and the first three rows below use it as a closed
    // descriptor.
    close(fd);

    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"pread closed", [&] { return posix_pread(fd, buf, 1, 0); }, 9},
        {"pwrite closed", [&] { return posix_pwrite(fd, "x", 1, 0); }, 9},
        {"ftruncate closed", [&] { return posix_ftruncate(fd, 0); }, 9},
        {"pread negative offset", [&] {
             int f = posix_open(file.c_str(), KX_O_RDONLY, 0);
             int rc = posix_pread(f, buf, 1, -2);
             // close may change errno, so the value is kept across it for the check in the loop.
             int e = errno;
             close(f);
             errno = e;
             return rc;
         }, 5},
        {"ftruncate negative", [&] {
             int f = posix_open(file.c_str(), KX_O_RDWR, 0);
             int rc = posix_ftruncate(f, -1);
             int e = errno;
             close(f);
             errno = e;
             return rc;
         }, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.error);
    }
}

TEST(PosixNamespace, CreateRemoveRenameAndUtime) {
    KxTestTmp tmp;
    std::string a = tmp.file("a", "A");
    std::string b = tmp.file("b", "B");
    ASSERT_EQ(posix_mkdir((tmp / "d").c_str()), 0);
    errno = 0;
    EXPECT_EQ(posix_mkdir((tmp / "d").c_str()), -1);
    EXPECT_EQ(errno, KX_EEXIST);

    errno = 0;
    // Unlike rename on Linux, which replaces an existing target, this one refuses with 17 and
    // leaves both files as they were.
    EXPECT_EQ(posix_rename(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, 17);
    EXPECT_EQ(KxTestTmp::read(b), "B");
    EXPECT_EQ(posix_rename(a.c_str(), (tmp / "d/a").c_str()), 0);
    EXPECT_EQ(KxTestTmp::read(tmp / "d/a"), "A");

    errno = 0;
    EXPECT_EQ(posix_rmdir((tmp / "d").c_str()), -1);
    EXPECT_EQ(errno, KX_ENOTEMPTY);
    EXPECT_EQ(posix_unlink((tmp / "d/a").c_str()), 0);
    EXPECT_EQ(posix_rmdir((tmp / "d").c_str()), 0);
    errno = 0;
    EXPECT_EQ(posix_unlink((tmp / "d/a").c_str()), -1);
    EXPECT_EQ(errno, KX_ENOENT);

    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
    struct timespec later[2] = {{1500000000, 0}, {1600000000, 0}};
    // posix_utime reports success and changes nothing: the times set before it are the ones read
    // back. That holds for a missing path with null times too, which also returns 0.
    EXPECT_EQ(posix_utime(b.c_str(), later), 0);
    EXPECT_EQ(posix_utime((tmp / "missing").c_str(), nullptr), 0);
    KXStat st{};
    ASSERT_EQ(posix_stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.atime, 1000000000);
    EXPECT_EQ(st.mtime, 1100000000);
}

TEST(PosixPathLimit, Passes259AndRefuses260) {
    KxTestTmp tmp;
    std::string base = tmp.path() + "/";
    // Folders of 100 characters until the path leaves room for a short last component.
    while (259 - base.size() > 120) {
        base += std::string(100, 'd');
        ASSERT_EQ(mkdir(base.c_str(), 0777), 0);
        base += "/";
    }
    std::string fits = base + std::string(259 - base.size(), 'f');
    // The sizes above count bytes while the limit counts UTF-16 units; the two agree only for an
    // ASCII path, and this makes sure of it.
    ASSERT_EQ(utf16Length(fits), 259u);
    std::string tooLong = fits + "f";

    int fd = posix_open(fits.c_str(), KX_O_WRONLY | KX_O_CREAT, KX_S_IREAD | KX_S_IWRITE);
    ASSERT_GE(fd, 0);
    close(fd);
    KXStat st{};
    EXPECT_EQ(posix_stat(fits.c_str(), &st), 0);
    EXPECT_EQ(posix_chmod(fits.c_str(), KX_S_IREAD | KX_S_IWRITE), 0);
    EXPECT_EQ(posix_unlink(fits.c_str()), 0);
    EXPECT_EQ(posix_mkdir(fits.c_str()), 0);
    // `fits` has to be gone by now, because the loop below takes its absence as proof that no
    // shortened name was created.
    EXPECT_EQ(posix_rmdir(fits.c_str()), 0);

    TestLog log(0);
    // The rename row moves from a path that does not exist, yet 38 is expected and not KX_ENOENT,
    // so the length is checked before the file system is asked.
    struct Case {
        const char* what;
        std::function<int(const char*)> call;
    } cases[] = {
        {"open", [](const char* p) { return posix_open(p, KX_O_WRONLY | KX_O_CREAT, 0x180); }},
        {"stat", [](const char* p) { KXStat s; return posix_stat(p, &s); }},
        {"chmod", [](const char* p) { return posix_chmod(p, KX_S_HIDDEN | 0x180); }},
        {"mkdir", posix_mkdir},
        {"rmdir", posix_rmdir},
        {"unlink", posix_unlink},
        {"rename", [&](const char* p) { return posix_rename(fits.c_str(), p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(tooLong.c_str()), -1);
        EXPECT_EQ(errno, 38);
        EXPECT_NE(access(tooLong.c_str(), F_OK), 0);
        EXPECT_NE(access(fits.c_str(), F_OK), 0) << "no cut name was used";
    }
    EXPECT_TRUE(log.tagged().empty());
}

TEST(ApplyHiddenSystem, OnAUtf16Path) {
    KxTestTmp tmp;
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows. The last character needs two UTF-16 units, so the path also covers surrogate pairs.
    std::string file = tmp.file("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
    std::u16string wide = utf8ToUtf16(file);
    TestLog log(0);
    applyHiddenSystem(wide.c_str(), true, true);
    // The same request again changes nothing and so adds no line; the log checked below has two
    // lines for the three calls on this file.
    applyHiddenSystem(wide.c_str(), true, true);
    EXPECT_EQ(kxMode(file) & (KX_S_HIDDEN | KX_S_SYSTEM), KX_S_HIDDEN | KX_S_SYSTEM);
    applyHiddenSystem(wide.c_str(), false, true);
    EXPECT_EQ(kxMode(file) & (KX_S_HIDDEN | KX_S_SYSTEM), KX_S_SYSTEM);
    applyHiddenSystem(utf8ToUtf16(tmp / "missing").c_str(), true, false);
    // A null path and a missing file are both passed over without a log line.
    applyHiddenSystem(nullptr, true, false);
    EXPECT_EQ(log.tagged(),
              (std::vector<std::string>{
                  "WARN Setting file atributes: hidden = 1, system = 1 (20 : 26)",
                  "WARN Setting file atributes: hidden = 0, system = 1 (26 : 24)"}));
}

TEST(WideToUtf8, ConvertsWholeTexts) {
    std::u16string path300 = u"/";
    for (int i = 0; path300.size() < 300; ++i) {
        // Nine letters and then a slash, so the text starts "/abcdefghi/", which the last check of
        // this test relies on.
        path300 += (i % 10 == 9) ? u'/' : static_cast<char16_t>(u'a' + i % 26);
    }
    std::u16string mixed = u"/Team/\u00FC\u20AC\U0001F600";
    // Each added character is one UTF-16 unit but two bytes in UTF-8, so the output is far longer
    // than the count of units.
    while (mixed.size() < 300) {
        mixed += u"\u00DF";
    }
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {path300, utf16ToUtf8(path300)},
        {mixed, utf16ToUtf8(mixed)},
        {u"", ""},
        {u"short", "short"},
        {u"lone " + std::u16string(1, char16_t(0xD800)), "lone \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // The old content must be replaced, not added to, even when the input is empty.
        std::string out = "previous";
        EXPECT_EQ(wideToUtf8(c.in.c_str(), out), 0);
        EXPECT_EQ(out, c.out);
    }
    std::string out;
    ASSERT_EQ(wideToUtf8(path300.c_str(), out), 0);
    ASSERT_EQ(out.size(), 300u);
    EXPECT_EQ(out.substr(0, 11), "/abcdefghi/");
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro and Clang through __has_feature. That test sits in an
// #if of its own because a compiler without the feature could not parse it.
#define KX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_UNDER_ASAN 1
#endif
#endif

// A failed allocation logs the size asked for and leaves the output as it was. The address
// space is narrowed in a child, so the allocation fails for real.
TEST(WideToUtf8, FailedAllocationIsENOMEM) {
#ifdef KX_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
    KxTestTmp tmp;
    std::string logPath = tmp / "child.log";
    // A limit on address space binds the whole process and would starve the tests that follow, so
    // a child takes it on.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logInit(logPath.c_str(), 0);
        const size_t units = 48u << 20;  // 96 MiB of input, 144 MiB of output
        // Each euro sign takes three bytes in UTF-8. The input must be allocated before the limit
        // is set, or this line would be the one to fail.
        std::u16string big(units, u'\u20AC');
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        // Room for the logging, none for the result.
        FILE* maps = fopen("/proc/self/statm", "r");
        // The first field of statm is the size of the process in pages.
        unsigned long pages = 0;
        if (maps == nullptr || fscanf(maps, "%lu", &pages) != 1) {
            _exit(20);
        }
        fclose(maps);
        // The limit is the present size plus 32 MiB, far less than the 144 MiB the result needs.
        limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (32u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(21);
        }
        std::string out = "unchanged";
        int rc = wideToUtf8(big.c_str(), out);
        // _exit skips the exit handlers and buffers inherited from the parent. Status 22 means a
        // wrong result, while 20 and 21 mean that the limit could not be prepared.
        _exit(rc == KX_ENOMEM && out == "unchanged" ? 0 : 22);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<LogLine> lines = readLogLines(logPath);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].tag, "ERR");
    // One byte more than three per unit, for the terminator: 50331648 * 3 + 1 = 150994945.
    EXPECT_EQ(lines[1].message, "malloc(" + std::to_string((48u << 20) * 3 + 1) + ") Failed");
#endif
}

TEST(TraceOp, Forms) {
    TestLog log(3);
    std::string longText(300, 'x');
    traceOp("kxfs_getattr", "/a", nullptr);
    // A null text is left out together with its comma, and two nulls leave empty brackets.
    traceOp("kxfs_getattr", nullptr, "fh 3");
    traceOp("kxfs_getattr", nullptr, nullptr);
    traceOp("kxfs_rename", "/a", "/b");
    traceOp("kxfs_open", "/100%s%n", nullptr);  // texts are arguments, never a format
    // The line is cut at 255 characters: "kxfs_read(" takes 10, then 245 of the 300 x follow, and
    // the closing bracket is lost.
    traceOp("kxfs_read", longText.c_str(), nullptr);
    std::vector<std::string> expected = {
        "TRACE kxfs_getattr(/a)",     "TRACE kxfs_getattr(fh 3)", "TRACE kxfs_getattr()",
        "TRACE kxfs_rename(/a, /b)",  "TRACE kxfs_open(/100%s%n)",
        "TRACE " + ("kxfs_read(" + longText).substr(0, 255),
    };
    EXPECT_EQ(log.tagged(), expected);

    logSetLevel(2);
    traceOp("kxfs_getattr", "/a", nullptr);
    EXPECT_EQ(log.tagged().size(), expected.size());
}

}  // namespace
