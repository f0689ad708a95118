// Logging read back from a real log file: header fields, tags, thresholds, the banner, lost lines
// and many writers at once.
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "common/support/log_lines.h"
#include "platform/clock.h"

namespace {

// The text that each logInit writes as an INFO line of its own. Tests that read lines() must count
// it, while the lists from tagged() come without it. Log file, level and line counter belong to
// the whole process, so tests point the log at a file of their own through TestLog, write, and
// read that file back.
const char* const kBanner = "============== KXFileSystem Startup ==============";

void writeOneOfEachLevel() {
    for (int level : {0, 1, 2, 3, 4, 5, 9, -2}) {
        logMessage(level, "level %d", level);
    }
}

TEST(Log, HeaderFields) {
    // The log's clock is the precise real-time one; time() may lag it, so it cannot bound it.
    time_t before = static_cast<time_t>(nowMicros() / 1000000u);
    TestLog log(0);
    logMessage(LOG_WARN, "value %d and %s", 42, "text");
    time_t after = static_cast<time_t>(nowMicros() / 1000000u);

    std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "INFO");
    EXPECT_EQ(lines[0].message, kBanner);
    EXPECT_EQ(lines[1].tag, "WARN");
    EXPECT_EQ(lines[1].message, "value 42 and text");
    EXPECT_EQ(lines[1].number, lines[0].number + 1);

    // Eight hex digits and the terminator fit well within 16 bytes.
    char tid[16];
    snprintf(tid, sizeof(tid), "%08X", currentThreadId());
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.pid, 0);
        EXPECT_EQ(line.threadId, tid);
        // Local time, the year modulo 100 without a leading zero.
        bool matched = false;
        // The clock may tick between the two readings, so a line may carry any second from
        // `before` to `after`.
        for (time_t t = before; t <= after; ++t) {
            struct tm local;
            localtime_r(&t, &local);
            // tm_year counts from 1900 and tm_mon from 0: the year 2009 is 109, and 109 % 100
            // gives 9.
            matched |= line.year == local.tm_year % 100 && line.month == local.tm_mon + 1 &&
                       line.day == local.tm_mday && line.hour == local.tm_hour &&
                       line.minute == local.tm_min && line.second == local.tm_sec;
        }
        EXPECT_TRUE(matched) << line.year << "-" << line.month << "-" << line.day << " "
                             << line.hour << ":" << line.minute << ":" << line.second;
    }
    // The raw text: the message right behind the bracket, one newline per line.
    std::string raw = KxTestTmp::read(log.path());
    // Searched in the raw text because a parsed line would not show an extra space behind the
    // bracket.
    EXPECT_NE(raw.find(std::string("]") + kBanner + "\n"), std::string::npos);
    EXPECT_EQ(raw.back(), '\n');
}

// Level numbers are tags, not a scale of severity: WARN is 3 and is still written at setting 0.
// Setting 1 adds HTTPCONS, 2 adds DEBUG and 3 adds TRACE, while levels without a tag pass at each
// setting. The verbose flag is on from 1 upwards, the trace flag at 3 alone.
TEST(Log, ThresholdsPerLevelSetting) {
    struct Case {
        int setting;
        int level;
        bool trace;
        bool verbose;
        std::vector<std::string> written;
    } cases[] = {
        {0, 0, false, false, {"INFO level 0", "ERR level 1", "WARN level 3", "?? level 9", "?? level -2"}},
        {1, 1, false, true,
         {"INFO level 0", "ERR level 1", "HTTPCONS level 2", "WARN level 3", "?? level 9",
          "?? level -2"}},
        {2, 2, false, true,
         {"INFO level 0", "ERR level 1", "HTTPCONS level 2", "WARN level 3", "DEBUG level 4",
          "?? level 9", "?? level -2"}},
    };
    const std::vector<std::string> all = {"INFO level 0",  "ERR level 1",   "HTTPCONS level 2",
                                          "WARN level 3",  "DEBUG level 4", "TRACE level 5",
                                          "?? level 9",    "?? level -2"};
    // Copied into a vector so that the rows for the remaining settings can be appended.
    std::vector<Case> table(std::begin(cases), std::end(cases));
    // Every other setting, negative ones included, is level 3.
    for (int setting : {3, 4, 5, -1, 100, -100}) {
        table.push_back({setting, 3, true, true, all});
    }
    for (const Case& c : table) {
        SCOPED_TRACE(c.setting);
        TestLog log(c.setting);
        EXPECT_EQ(g_logLevel.load(), c.level);
        EXPECT_EQ(g_traceEnabled.load(), c.trace);
        EXPECT_EQ(g_verbose.load(), c.verbose);
        writeOneOfEachLevel();
        EXPECT_EQ(log.tagged(), c.written);
    }
}

// The connection classes decide for themselves whether to log, so logWrite passes no threshold.
void writeTagged(const char* tag, const char* format, ...) {
    va_list args;
    // logWrite takes a va_list, hence this variadic wrapper. va_start needs the last named
    // parameter, and va_end has to follow in the same function.
    va_start(args, format);
    logWrite(tag, format, args);
    va_end(args);
}

// HTTPCONS is written here at level 0, where logMessage would drop it, and "DBCon" is a tag that
// belongs to no level.
TEST(Log, LogWriteTakesAnyTagAtAnyLevel) {
    TestLog log(0);
    writeTagged("DBCon", "query %s", "done");
    writeTagged("HTTPCONS", "%d bytes", 12);
    EXPECT_EQ(log.tagged(), (std::vector<std::string>{"DBCon query done", "HTTPCONS 12 bytes"}));
}

TEST(Log, BannerOnEveryInitNoneOnSetLevel) {
    TestLog log(0);
    // A second logInit on the same path appends: the first banner is still there as lines[0].
    logInit(log.path().c_str(), 0);
    logSetLevel(2);
    EXPECT_EQ(g_logLevel.load(), 2);
    EXPECT_TRUE(g_verbose.load());
    EXPECT_FALSE(g_traceEnabled.load());
    logMessage(LOG_DEBUG, "after set level");
    // A negative setting counts as level 3 here as well, which switches tracing on.
    logSetLevel(-7);
    EXPECT_TRUE(g_traceEnabled.load());
    logMessage(LOG_TRACE, "tracing");
    logSetLevel(0);
    logMessage(LOG_DEBUG, "dropped");

    std::vector<LogLine> lines = log.lines();
    // Two banners and two messages; neither logSetLevel nor the dropped line left a trace.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, kBanner);
    EXPECT_EQ(lines[1].message, kBanner);
    EXPECT_EQ(lines[2].message, "after set level");
    EXPECT_EQ(lines[3].message, "tracing");
    // The numbering runs on across logInit calls; it is never reset.
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].number, lines[i - 1].number + 1);
    }
}

TEST(Log, LostLinesKeepTheNumbering) {
    KxTestTmp tmp;
    TestLog good(0);
    logMessage(LOG_INFO, "last good line");
    int lastNumber = good.lines().back().number;

    std::string folder = tmp / "later";
    std::string path = folder + "/fuse.log";
    StderrCapture capture;
    // The folder does not exist yet, so the file cannot be opened.
    logInit(path.c_str(), 0);  // the banner is lost
    logMessage(LOG_ERR, "lost too");
    EXPECT_EQ(capture.text(), "") << "a lost line goes nowhere else";
    // No new logInit follows, so a log that failed earlier must find its file by itself once the
    // folder is there.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    logMessage(LOG_WARN, "found");

    std::vector<LogLine> lines = readLogLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "found");
    // A lost line uses up no number: if the last good line was 7, the banner and "lost too" vanish
    // and "found" is 8.
    EXPECT_EQ(lines[0].number, lastNumber + 1);
}

TEST(Log, FileIsPrivateAndNeverReachedThroughALink) {
    KxTestTmp tmp;
    // With an empty umask the 0600 checked below can only come from the mode the log itself asks
    // for. The umask belongs to the whole process, so it is put back right after the file is made.
    mode_t old = umask(0);
    std::string path = tmp / "fuse.log";
    logInit(path.c_str(), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A planted link in place of the log file: the line is lost, the target untouched.
    std::string target = tmp.file("target", "precious");
    std::string planted = tmp / "planted.log";
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    // The banner of this logInit already has to be refused, not just the message after it.
    logInit(planted.c_str(), 0);
    logMessage(LOG_ERR, "must not land in the target");
    EXPECT_EQ(KxTestTmp::read(target), "precious");
    logInit(path.c_str(), 0);
}

// Logs `lines` lines to `path` in a child process with its standard error in `errPath`, so a
// writer that blocks fails the test instead of hanging it, and takes the log lock it would hold
// with it. True when the child ended within the bound.
bool logInChild(const std::string& path, int lines, const std::string& errPath) {
    pid_t child = fork();
    if (child == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        logInit(path.c_str(), 0);
        for (int i = 0; i < lines; ++i) {
            logMessage(LOG_WARN, "line %d names /home/user/Projects/a file worth reading.txt", i);
        }
        _exit(0);
    }
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    const char* factor = getenv("KX_TIME_FACTOR");
    auto bound = std::chrono::duration<double>(10.0 * (factor != nullptr ? atof(factor) : 1.0));
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another user may make the log's name first in a folder every user can write.
TEST(Log, OnlyAPrivateRegularFileOfTheUserIsWritten) {
    struct Case {
        const char* name;
        // Puts something at "fuse.log" in the folder; returns a descriptor to hold open while the
        // lines are written, or -1.
        std::function<int(const KxTestTmp&)> plant;
        const char* untouched;  // a file whose content must stay as planted, or null
        bool needsRoot;         // only root can give a file to another user
    } cases[] = {
        {"a FIFO nobody has open",
         [](const KxTestTmp& tmp) {
             EXPECT_EQ(mkfifo((tmp / "fuse.log").c_str(), 0666), 0);
             return -1;
         },
         nullptr, false},
        {"a FIFO held open but never read",
         [](const KxTestTmp& tmp) {
             EXPECT_EQ(mkfifo((tmp / "fuse.log").c_str(), 0666), 0);
             return open((tmp / "fuse.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         nullptr, false},
        {"a link to a file of the user",
         [](const KxTestTmp& tmp) {
             EXPECT_EQ(symlink(tmp.file("planted", "planted").c_str(), (tmp / "fuse.log").c_str()),
                       0);
             return -1;
         },
         "planted", false},
        {"a file of another user that everyone may write",
         [](const KxTestTmp& tmp) {
             std::string path = tmp.file("fuse.log", "planted");
             EXPECT_EQ(chmod(path.c_str(), 0666), 0);
             EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
             return -1;
         },
         "fuse.log", true},
        {"a second name of a file of the user",
         [](const KxTestTmp& tmp) {
             EXPECT_EQ(link(tmp.file("planted", "planted").c_str(), (tmp / "fuse.log").c_str()), 0);
             return -1;
         },
         "planted", false},
    };
    // More than a pipe holds, so a writer into a FIFO nobody reads would block.
    constexpr int kLines = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        KxTestTmp tmp;
        std::string path = tmp / "fuse.log";
        int held = c.plant(tmp);
        std::string errPath = tmp / "stderr";
        EXPECT_TRUE(logInChild(path, kLines, errPath)) << "the writer blocked";
        if (held >= 0) {
            char byte;
            // Nothing there: no writer (0) or none that wrote (-1, EAGAIN).
            EXPECT_LE(read(held, &byte, 1), 0) << "a line reached the FIFO";
            close(held);
        }
        if (c.untouched != nullptr) {
            EXPECT_EQ(KxTestTmp::read(tmp / c.untouched), "planted");
        }
        // The refusal is said once, not for every line, and no line goes there instead.
        EXPECT_EQ(KxTestTmp::read(errPath),
                  "WARN log file " + path +
                      " is not a private regular file of this user: its lines are dropped\n");
    }

    SCOPED_TRACE("the user's own file, made now or earlier");
    for (bool earlier : {false, true}) {
        KxTestTmp tmp;
        std::string path = tmp / "fuse.log";
        if (earlier) {
            tmp.file("fuse.log");
        }
        std::string errPath = tmp / "stderr";
        EXPECT_TRUE(logInChild(path, kLines, errPath));
        EXPECT_EQ(readLogLines(path).size(), static_cast<size_t>(kLines + 1));
        EXPECT_EQ(KxTestTmp::read(errPath), "");
    }
}

TEST(Log, ErrnoSurvivesLogging) {
    TestLog log(3);
    errno = 77;
    logMessage(LOG_INFO, "kept");
    EXPECT_EQ(errno, 77);
    // The folder in this path does not exist, so the next message takes the failing path, where
    // system calls set errno themselves.
    logInit((log.path() + ".missing/x").c_str(), 3);
    errno = 78;
    logMessage(LOG_INFO, "lost");
    EXPECT_EQ(errno, 78);
}

TEST(Log, ConcurrentWritersGetWholeLinesAndConsecutiveNumbers) {
    TestLog log(0);
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                logMessage(LOG_WARN, "thread %d line %d %s", t, i,
                           "with a tail long enough to show interleaving if there were any");
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    std::vector<LogLine> lines = log.lines();
    // The banner plus 8 * 250 lines makes 2001.
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + kThreads * kLines));
    std::map<std::string, int> threadOf;  // printed thread id -> writer index
    std::vector<int> next(kThreads, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        const LogLine& line = lines[i];
        // Steps of exactly one mean no gap, no duplicate, and a file order that matches the
        // numbering.
        EXPECT_EQ(line.number, lines[i - 1].number + 1);
        int t = -1;
        int n = -1;
        char tail[128] = {};
        // The width 127 leaves room for the terminator in `tail`, and the set reads on across
        // spaces to the end of the message.
        ASSERT_EQ(sscanf(line.message.c_str(), "thread %d line %d %127[^\n]", &t, &n, tail), 3)
            << line.message;
        EXPECT_STREQ(tail, "with a tail long enough to show interleaving if there were any");
        // `t` comes from parsed text and indexes `next`, so its range must be settled first.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(n, next[t]++) << "each writer's lines in its own order";
        // emplace leaves an existing entry alone, so `it` points at the writer first seen with
        // this thread id.
        auto [it, inserted] = threadOf.emplace(line.threadId, t);
        EXPECT_EQ(it->second, t) << "one thread id per writer";
    }
    // Each id belongs to one writer, so eight ids for eight writers means that none wrote under
    // two.
    EXPECT_EQ(threadOf.size(), static_cast<size_t>(kThreads));
}

}  // namespace
