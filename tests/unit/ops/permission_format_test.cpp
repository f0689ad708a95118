// The download permission of an open and the texts of the trace lines, with the host seam's
// double naming the caller per thread as the kit does.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/support/log_lines.h"
#include "ops/ops_util.h"
#include "platform/support/kx_test_tmp.h"
#include "platform/text.h"
#include "support/caller_double.h"
#include "support/running_program.h"

namespace {

// The double keeps the caller per thread and the call count for the whole process, so without a
// reset on both sides a caller or count left by one test would be seen by the next test on the
// same thread.
class PermissionTest : public ::testing::Test {
protected:
    void SetUp() override { callerdouble::reset(); }
    void TearDown() override { callerdouble::reset(); }
};

// Counts lines, not occurrences: a line that holds the needle twice adds one.
int countContaining(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const std::string& line : lines) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace

// Letters come in a fixed order, RW for 2, A for 8, W for 1, then H and S for 0x1000 and 0x2000,
// and the bits left over follow in hex after a colon. 0x8000 is dropped without showing anywhere.
// With all bits set, 0xFFFFFFFF less these six bits (0xB00B) leaves 0xFFFF4FF4.
TEST(TraceFormat, OpenFlags) {
    struct Case {
        int32_t flags;
        const char* text;
    } cases[] = {
        {2 | 8 | 0x8000, "RWA"},
        {0, ""},
        {0x8000, ""},
        {1 | 0x100, "W: 0X100"},
        {1 | 0x1000 | 0x2000 | 8, "AWHS"},
        {2 | 0x40 | 0x20 | 0x10, "RW: 0X70"},
        {0x400 | 0x100, ": 0X500"},
        {static_cast<int32_t>(0xFFFFFFFF), "RWAWHS: 0XFFFF4FF4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_STREQ(openFlagsToString(c.flags).c_str(), c.text);
    }
}

// The order here is D 0x4000, N 0x8000, R 0x100, W 0x80, H 0x1000, S 0x2000, with the rest again
// in hex. 0x81B6 is 0x8000, 0x100 and 0x80 plus 0x36, hence "NRW: 0X36"; 0xFFFF less the six named
// bits (0xF180) leaves 0xE7F.
TEST(TraceFormat, Modes) {
    struct Case {
        uint32_t mode;
        const char* text;
    } cases[] = {
        {0x8000 | 0x0100 | 0x0080, "NRW"},
        {0x4000 | 0x1000 | 0x0100 | 0x0040, "DRH: 0X40"},
        {0, ""},
        {0x2000 | 0x1000, "HS"},
        {0x81B6, "NRW: 0X36"},
        {0xFFFF, "DNRWHS: 0XE7F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_STREQ(modeToString(c.mode).c_str(), c.text);
    }
}

// EXPECT_STREQ tells a null pointer from "", so the name must be a real empty string.
TEST(TraceFormat, CallerNameIsEmpty) { EXPECT_STREQ(callerName(), ""); }

// The cases pin a match on the name with its leading backslash, in exact case and anywhere in the
// path: "explorer.exe.bak" is refused, while a bare or upper-case name is allowed. The long path
// has 3 + 1000 + 13 = 1016 units and needs 1017 with its terminator; if it did not fit, the call
// would fail and the download be allowed.
TEST_F(PermissionTest, ShellProcessesAreRefusedByImagePath) {
    struct Case {
        std::u16string imagePath;
        bool allowed;
    } cases[] = {
        {u"C:\\Windows\\explorer.exe", false},
        {u"C:\\Windows\\system32\\notepad.exe", true},
        {u"C:\\Program Files\\Tool\\explorer.exe.bak", false},
        {u"C:\\Windows\\System32\\RuntimeBroker.exe", false},
        {u"RuntimeBroker.exe", true},
        {u"explorer.exe", true},
        {u"C:\\WINDOWS\\EXPLORER.EXE", true},
        {u"C:\\Windows\\runtimebroker.exe", true},
        {u"\\usr\\bin\\cat", true},
        {u"", true},
        // Long, but within the 1024 units the host is offered.
        {u"C:\\" + std::u16string(1000, u'x') + u"\\explorer.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16ToUtf8(c.imagePath));
        callerdouble::setCallerPath(c.imagePath);
        EXPECT_EQ(allowDownload(7), c.allowed);
    }
}

TEST_F(PermissionTest, ARealProcessIsNamedByItsImage) {
    KxTestTmp tmp;
    const std::string shell = tmp / "explorer.exe";
    std::filesystem::copy_file("/bin/cat", shell);
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    // /proc/pid/exe shows the path with symbolic links resolved, and RunningProgram compares it as
    // text, so a linked /bin must be resolved first.
    const std::string plain = std::filesystem::canonical("/bin/cat");

    RunningProgram shellCat(shell);
    RunningProgram plainCat(plain);
    ASSERT_TRUE(shellCat.running());
    ASSERT_TRUE(plainCat.running());

    callerdouble::setCallerProcess(shellCat.pid());
    EXPECT_FALSE(allowDownload(7));
    callerdouble::setCallerProcess(plainCat.pid());
    EXPECT_TRUE(allowDownload(7));
}

TEST_F(PermissionTest, AnUnnamedCallerMayDownloadAndItsBufferIsNotRead) {
    TestLog log(3);
    // The failing call leaves a shell's path in the buffer, so code that read it despite the false
    // return would refuse the download.
    callerdouble::setNoCaller(u"C:\\Windows\\explorer.exe");
    EXPECT_TRUE(allowDownload(7));
    EXPECT_EQ(callerdouble::calls(), 1);
    EXPECT_EQ(countContaining(log.tagged(), "allowDownload"), 0);
}

TEST_F(PermissionTest, TheImagePathIsTracedOnlyWhenTracing) {
    {
        // Each block has its own log, so the lines of the level 3 run cannot count in the level 2
        // run; the refusal itself must not depend on the level.
        TestLog log(3);
        callerdouble::setCallerPath(u"C:\\Windows\\explorer.exe");
        EXPECT_FALSE(allowDownload(7));
        std::vector<std::string> lines = log.tagged();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "TRACE allowDownload() : C:\\Windows\\explorer.exe");
    }
    {
        TestLog log(2);
        callerdouble::setCallerPath(u"C:\\Windows\\explorer.exe");
        EXPECT_FALSE(allowDownload(7));
        EXPECT_TRUE(log.tagged().empty());
    }
}

// Every worker thread of the kit may format and ask at once; each must see its own caller and its
// own texts.
TEST_F(PermissionTest, ManyThreadsAtOnce) {
    logSetLevel(0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const bool shell = t % 2 == 0;
            // Set inside the thread because the double's caller is thread-local; even threads are
            // shells, odd ones are editors with a path of their own.
            callerdouble::setCallerPath(shell ? u"C:\\Windows\\explorer.exe"
                                              : u"C:\\Tools\\editor" + utf8ToUtf16(std::to_string(t)));
            const int32_t flags = t % 2 == 0 ? (2 | 8 | 0x8000) : (1 | 0x100);
            const char* flagText = t % 2 == 0 ? "RWA" : "W: 0X100";
            const uint32_t mode = t % 2 == 0 ? 0x8000 | 0x0100 | 0x0080 : 0x4000 | 0x1000 | 0x0140;
            const char* modeText = t % 2 == 0 ? "NRW" : "DRH: 0X40";
            for (int i = 0; i < kRounds; ++i) {
                TraceText a = openFlagsToString(flags);
                TraceText b = modeToString(mode);
                // A shell must get false and an editor true, so an answer equal to shell is the
                // wrong one. Both texts are made before either is compared, which would expose a
                // buffer shared between calls or threads.
                if (allowDownload(static_cast<uint32_t>(i)) == shell ||
                    std::string(a.c_str()) != flagText || std::string(b.c_str()) != modeText ||
                    std::string(handleToString(nullptr).c_str()).rfind("handle(NULL): ", 0) != 0) {
                    ++wrong;
                }
            }
            callerdouble::reset();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
