#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "common/FuseContext.h"
#include "platform/clock.h"

std::atomic<int32_t> g_logLevel{0};
std::atomic<bool> g_traceEnabled{false};
std::atomic<bool> g_verbose{false};

namespace {

std::mutex g_logMutex;
std::unique_ptr<std::string> g_logFile;  // replaced only by logInit
int32_t g_logSequence = 0;               // guarded by g_logMutex
std::string g_refusedPath;               // guarded by g_logMutex

// Said once for a log file (main and the mount event both set the same one), not for every line
// it loses.
void sayRefusal(const std::string& path) {
    if (path != g_refusedPath) {
        g_refusedPath = path;
        fprintf(stderr,
                "WARN log file %s is not a private regular file of this user: its lines are "
                "dropped\n",
                path.c_str());
        fflush(stderr);
    }
}

const char* tagOf(int level) {
    switch (level) {
        case LOG_INFO:
            return "INFO";
        case LOG_ERR:
            return "ERR";
        case LOG_HTTPCONS:
            return "HTTPCONS";
        case LOG_WARN:
            return "WARN";
        case LOG_DEBUG:
            return "DEBUG";
        case LOG_TRACE:
            return "TRACE";
        default:
            return "??";
    }
}

void applyLevel(int setting) {
    int32_t level = (setting == 0 || setting == 1 || setting == 2) ? setting : 3;
    g_logLevel = level;
    g_traceEnabled = level == 3;
    g_verbose = level >= 1;
}

// The log's lines name the user's files, and its default path lies in a folder every user can
// write, where another user may have made the name first. Only a private regular file of this
// user is written: never one reached through a planted link, one another user owns (and reads)
// or a second name of another file; and never a FIFO or a device, whose open or write can block
// every file operation behind the log lock. O_NONBLOCK keeps the open itself from waiting.
FILE* openLogFile(const std::string& path) {
    int fd = open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        // ELOOP is a link in the file's place, ENXIO a FIFO or socket nobody has open; other
        // failures (a folder that is still missing) lose the line without a word.
        if (errno == ELOOP || errno == ENXIO) {
            sayRefusal(path);
        }
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1) {
        close(fd);
        sayRefusal(path);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) {
        close(fd);
    }
    return f;
}

}  // namespace

void logInit(const char* logFile, int levelSetting) {
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logFile = logFile != nullptr ? std::make_unique<std::string>(logFile) : nullptr;
    }
    applyLevel(levelSetting);
    logMessage(LOG_INFO, "============== KXFileSystem Startup ==============");
}

void logSetLevel(int levelSetting) { applyLevel(levelSetting); }

int logMessage(int level, const char* format, ...) {
    if (!logLevelWritten(level)) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    logWrite(tagOf(level), format, args);
    va_end(args);
    return 0;
}

void logWrite(const char* tag, const char* format, va_list args) {
    int savedErrno = errno;
    std::lock_guard<std::mutex> lock(g_logMutex);

    // The precise clock, as every other stamp of the system: time() reads the kernel's coarse
    // clock, which can lag a second behind a stamp written just before this line.
    time_t now = static_cast<time_t>(nowMicros() / 1000000u);
    struct tm local;
    localtime_r(&now, &local);

    FILE* target = stderr;
    if (g_logFile) {
        target = openLogFile(*g_logFile);
        if (target == nullptr) {
            errno = savedErrno;
            return;
        }
    }
    // Wraps rather than overflows after 2^31 lines: the number is a label, never a count.
    int32_t number = g_logSequence;
    g_logSequence = static_cast<int32_t>(static_cast<uint32_t>(number) + 1u);
    fprintf(target, "<%d>%d(%02d-%02d %02d:%02d:%02d %s):[%d:%08X]", number, local.tm_year % 100,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag,
            fuseCallerPid(), currentThreadId());
    vfprintf(target, format, args);
    fputc('\n', target);
    if (target == stderr) {
        fflush(stderr);
    } else {
        fclose(target);
    }
    errno = savedErrno;
}

int fuseCallerPid() { return fuse_request_context()->pid; }
