// The conversions between the kit's Windows vocabulary and the operation table's POSIX one.
#include "host/host_convert.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kx_errno.h"

namespace {

// One separator stands between folder and name whether or not the prefix ends in one. A null or
// empty prefix leaves the name alone, and a null name still leaves the slash: "\Space" gives
// "/Space/".
TEST(HostConvert, PathJoinAndSeparators) {
    struct Case {
        const char16_t* prefix;
        const char16_t* name;
        const char* expected;
    } cases[] = {
        {u"\\", u"a.txt", "/a.txt"},
        {u"\\Space\\Docs", u"*", "/Space/Docs/*"},
        {nullptr, u"\\Space\\b.txt", "/Space/b.txt"},
        {u"", u"\\x", "/x"},
        {u"\\Space\\", u"c", "/Space/c"},
        {u"\\Sp\u00e4ce", u"\u65e5\u672c.txt",
         "/Sp\xc3\xa4"
         "ce/\xe6\x97\xa5\xe6\x9c\xac.txt"},
        {u"\\Space", nullptr, "/Space/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out = "old";
        EXPECT_EQ(toUtf8Path(c.prefix, c.name, &out), 0u);
        EXPECT_EQ(out, c.expected);
    }
    // A colon is refused in either part with 123, ERROR_INVALID_NAME, and the output is cleared.
    for (auto bad : {std::pair<const char16_t*, const char16_t*>{u"\\a:b", u"c"},
                     {u"\\a", u"c:d"},
                     {nullptr, u":"}}) {
        std::string out = "old";
        EXPECT_EQ(toUtf8Path(bad.first, bad.second, &out), 123u);
        EXPECT_TRUE(out.empty());
    }
}

TEST(HostConvert, StreamSplit) {
    std::string file, stream;
    // Starts true so that the false expected below must have been written by the call.
    bool hasStream = true;
    EXPECT_EQ(splitStreamName(u"\\Space\\report.txt", &file, &stream, &hasStream), 0u);
    EXPECT_EQ(file, "/Space/report.txt");
    EXPECT_FALSE(hasStream);
    EXPECT_TRUE(stream.empty());

    EXPECT_EQ(splitStreamName(u"\\Space\\report.txt:summary", &file, &stream, &hasStream), 0u);
    EXPECT_EQ(file, "/Space/report.txt");
    EXPECT_EQ(stream, "summary");
    EXPECT_TRUE(hasStream);

    // An empty stream name, and a stream type behind a second colon, are refused.
    for (const char16_t* bad :
         {u"\\Space\\report.txt:", u"\\Space\\report.txt:summary:$DATA", u"\\a::b"}) {
        file = stream = "old";
        hasStream = true;
        EXPECT_EQ(splitStreamName(bad, &file, &stream, &hasStream), 123u);
        EXPECT_TRUE(file.empty());
        EXPECT_TRUE(stream.empty());
        EXPECT_FALSE(hasStream);
    }
}

// Create flags start from 0x8100: reading and writing with append data adds 2 and 8, giving
// 0x810A, and writing alone adds 1 and 8, giving 0x8109. The open event has no 0x100 but marks
// write data with 0x1000, as the row with access 0x2 shows: 0x9000.
TEST(HostConvert, OpenFlagsFromAccess) {
    struct Case {
        uint32_t access;
        uint32_t attributes;
        int32_t created;  // create event
        int32_t opened;   // open event of a file (with binary)
    } cases[] = {
        // FILE_GENERIC_READ with FILE_GENERIC_WRITE includes FILE_APPEND_DATA.
        {0x12019F, 0x80, 0x810A, 0xB00A},
        {0x120089, 0x80, 0x8100, 0x8000},
        {0x120116, 0x80, 0x8109, 0xB009},
        // Attribute access only: read only, nothing else.
        {0x180, 0x80, 0x8100, 0x8000},
        // Write data without the rest of FILE_GENERIC_WRITE stays read only, but is noted.
        {0x2, 0, 0x8100, 0x9000},
        {0x120089, 0x100 | 0x10000000 | 0x08000000, 0x8170, 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        EXPECT_EQ(createOpenFlags(c.access, c.attributes), c.created);
        EXPECT_EQ(openEventFlags(c.access) | KX_O_BINARY, c.opened);
    }
    // 2, 1 and 0 are O_RDWR, O_WRONLY and O_RDONLY.
    EXPECT_EQ(accessToOpenFlags(0x12019F), 2);
    EXPECT_EQ(accessToOpenFlags(0x120116), 1);
    EXPECT_EQ(accessToOpenFlags(0), 0);
}

// Mode bits 0x100 and 0x80 are the owner's read and write permission, so the read-only attribute
// 0x1 turns 0x180 into 0x100. Hidden (0x2) and system (0x4) travel as 0x1000 and 0x2000, together
// 0x3180 on a writable file.
TEST(HostConvert, ModesAndAttributes) {
    EXPECT_EQ(createMode(0x80), 0x180);
    EXPECT_EQ(createMode(0x1), 0x100);
    EXPECT_EQ(createMode(0x2 | 0x4), 0x3180);
    EXPECT_EQ(createMode(0x10), 0x180);  // a folder gets no type bit here

    // Here a type is added, 0x4000 for attribute 0x10 and 0x8000 for 0x80; without either the mode
    // has no type, and 0x20 adds nothing.
    EXPECT_EQ(attributesToMode(0x10), 0x4180);
    EXPECT_EQ(attributesToMode(0x80), 0x8180);
    EXPECT_EQ(attributesToMode(0x1), 0x100);
    EXPECT_EQ(attributesToMode(0x2 | 0x4 | 0x20), 0x3180);

    struct Case {
        uint16_t mode;
        uint32_t attributes;
    } cases[] = {
        {0x4180, 0x10}, {0x41C0, 0x10}, {0x8180, 0x80}, {0x81B6, 0x80},
        {0x8100, 0x1},  {0x4100, 0x11}, {0x9180, 0x2},  {0xA180, 0x4},
        {0xB100, 0x7},  {0x8080, 0x80},  // write without read is not read-only
    };
    // On the way back 0x80 (normal) comes out only when no other attribute does: 0xB100 is 0x8000
    // with 0x3000 and no write bit, so it gives 0x1 | 0x2 | 0x4 = 0x7.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(modeToAttributes(c.mode), c.attributes);
    }
}

// A file time counts steps of 100 ns from 1601, so a second is 10,000,000 steps and 1970 lies at
// 116444736000000000.
TEST(HostConvert, Times) {
    EXPECT_EQ(unixToFileTime(0), 116444736000000000ULL);
    EXPECT_EQ(unixToFileTime(1), 116444736010000000ULL);
    EXPECT_EQ(unixToFileTime(-1), 116444735990000000ULL);
    // Only the low 32 bits of the seconds count, taken as signed.
    EXPECT_EQ(unixToFileTime(0x100000005LL), unixToFileTime(5));
    EXPECT_EQ(unixToFileTime(0x80000000LL), unixToFileTime(-2147483648LL));

    // Zero stays zero and does not become a date in 1601; the last line of the test, one step
    // later, shows the plain conversion.
    EXPECT_EQ(fileTimeToUnix(0), 0);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL), 0);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL + 1700000000ULL * 10000000), 1700000000);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL + 14999999), 1);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL + 15000000), 2);  // a half rounds up
    // Halves go up before 1970 too: -0.5 s becomes 0 and -1.5 s becomes -1, while one step past
    // -0.5 s becomes -1.
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL - 5000000), 0);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL - 5000001), -1);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ULL - 15000000), -1);
    EXPECT_EQ(fileTimeToUnix(1), -11644473600);
}

TEST(HostConvert, StatRecordToFileInformation) {
    KXStat st{};
    st.mode = 0x8180;
    st.size = -2;  // a size that does not fit in 31 bits comes out sign-extended
    st.atime = 100;
    st.mtime = 200;
    st.ctime = 50;
    KitFileInformation info = statToFileInformation(st);
    EXPECT_EQ(info.creationTime, unixToFileTime(50));
    EXPECT_EQ(info.lastAccessTime, unixToFileTime(100));
    EXPECT_EQ(info.lastWriteTime, unixToFileTime(200));
    // changeTime follows mtime, since ctime (50) serves as the creation time; three different
    // values make a swap visible.
    EXPECT_EQ(info.changeTime, unixToFileTime(200));
    EXPECT_EQ(info.endOfFile, -2);
    EXPECT_EQ(info.allocationSize, -2);
    EXPECT_EQ(info.fileId, 0u);
    EXPECT_EQ(info.attributes, 0x80u);
}

// Listed negative results are errno values that map to Windows codes; positive ones pass through.
// The numbers follow the Windows C runtime: 41 is its ENOTEMPTY, mapped to 145, where Linux has
// 39. Zero, unlisted values and the smallest int32_t, which has no positive counterpart, end in
// 1359.
TEST(HostConvert, ErrorTable) {
    struct Case {
        int32_t result;
        uint32_t code;
    } cases[] = {
        {-1, 86},
        {-2, 2},
        {-11, 21},
        {-13, 5},
        {-16, 148},
        {-17, 183},
        {-22, 160},
        {-28, 112},
        {-30, 19},
        {-38, 154},
        {-41, 145},
        // Windows codes already.
        {5, 5},
        {123, 123},
        {1359, 1359},
        // Everything else.
        {-138, 1359},
        {-129, 1359},
        {-20, 1359},
        {-21, 1359},
        {-5, 1359},
        {-12, 1359},
        {0, 1359},
        {-2147483647 - 1, 1359},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(errnoToWin32Error(c.result), c.code);
    }
}

// The mask must cover the whole name, byte by byte, with case counting. For "xaaab" and "*aab" the
// try right after the x fails at the third a; '*' has to take one more byte, and "aab" then fits.
TEST(HostConvert, WildcardMatch) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"a.txt", "*", true},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"a.txt", "*.txt", true},
        {"a.TXT", "*.txt", false},
        {"A.txt", "a.txt", false},
        {"a.txt", "?.txt", true},
        {"ab.txt", "?.txt", false},
        {"a.txt.bak", "*.txt", false},
        {"report.txt", "re*t.t?t", true},
        {"xaaab", "*aab", true},  // the literal run repeats its own beginning
        {"aab", "*aab", true},
        {"aaab", "*a?b", true},
        {"abcabd", "*abd", true},
        {"abc", "a**c", true},
        {"abc", "abc**", true},
        {"abc", "abc?", false},
        {"ab", "*?*?*", true},
        {"a", "*?*?*", false},
        // '?' takes one byte, so a two-byte character needs two.
        {"\xc3\xa4", "?", false},
        {"\xc3\xa4", "??", true},
        {"x\xc3\xa4.txt", "x*.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
        EXPECT_EQ(wildcardMatch(c.name, c.mask), c.match);
    }
}

// Joining adds no second slash after a root, and a root written as a backslash comes out as a
// slash. joinPathW leaves the backslashes inside a longer prefix and still joins with '/'.
TEST(HostConvert, PathPieces) {
    EXPECT_EQ(joinPath("/", "a"), "/a");
    EXPECT_EQ(joinPath("\\", "a"), "/a");
    EXPECT_EQ(joinPath("/Space", "a"), "/Space/a");
    EXPECT_EQ(joinPathW(u"\\", u"a"), u"/a");
    EXPECT_EQ(joinPathW(u"\\Space\\Docs", u"a"), u"\\Space\\Docs/a");

    struct Case {
        const char* path;
        bool split;
        const char* rest;
        const char* last;
    } cases[] = {
        {"/*", true, "/", "*"},
        {"/Space/Docs/*.txt", true, "/Space/Docs", "*.txt"},
        {"/Space/", false, "/Space/", ""},
        {"/", false, "/", ""},
        {"name", false, "name", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = c.path, last;
        // The cut is at the last slash, and the root keeps its slash. With nothing behind the
        // slash, or no slash at all, the call returns false and leaves the path as it was.
        EXPECT_EQ(splitLastComponent(&path, &last), c.split);
        EXPECT_EQ(path, c.rest);
        EXPECT_EQ(last, c.last);
    }
}

}  // namespace
