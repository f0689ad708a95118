// Logging: one printf-style entry point with six message levels, a configured level that decides
// which are written, and one writer that appends each message as one line to the log file (opened
// and closed for every line) or to standard error while no log file is set.
//
// g_logMutex is the last lock of the system's lock order: code holding any other lock may log.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

enum LogLevel : int {
    LOG_INFO = 0,
    LOG_ERR = 1,
    LOG_HTTPCONS = 2,
    LOG_WARN = 3,
    LOG_DEBUG = 4,
    LOG_TRACE = 5,
};

// Configured level 0..3; read by every thread without a lock.
extern std::atomic<int32_t> g_logLevel;
// True exactly when g_logLevel is 3 (tracing of the operations).
extern std::atomic<bool> g_traceEnabled;
// True when g_logLevel is 1 or more (diagnostics of the connection classes).
extern std::atomic<bool> g_verbose;

// Sets the log file (copied; null means standard error) and the level from a setting, then writes
// the startup banner. Only called while no other thread logs.
void logInit(const char* logFile, int levelSetting);

// Sets the level from a setting exactly as logInit does; writes nothing, keeps the log file.
void logSetLevel(int levelSetting);

// Whether logMessage writes a line of this level at the configured level: HTTPCONS, DEBUG and
// TRACE have a threshold, the other levels are always written.
inline bool logLevelWritten(int level) {
    const int32_t configured = g_logLevel;
    return !((level == LOG_HTTPCONS && configured < 1) || (level == LOG_DEBUG && configured < 2) ||
             (level == LOG_TRACE && configured < 3));
}

// The printf-style entry point. HTTPCONS, DEBUG and TRACE below their threshold cost no
// formatting. Leaves errno as it found it.
int logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes one line with the given tag, whatever the configured level. Leaves errno as it found it.
void logWrite(const char* tag, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// The process id for the line header: the request context's, which is never filled (0).
int fuseCallerPid();
