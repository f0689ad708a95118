// Reads log lines back from a real log file and splits them into their header fields, so tests
// check what a reader of the log would see.
#pragma once

#include <string>
#include <vector>

#include "platform/support/kx_test_tmp.h"

struct LogLine {
    int number = -1;
    int year = -1;  // two digits at most: the year modulo 100
    int month = -1;
    int day = -1;
    int hour = -1;
    int minute = -1;
    int second = -1;
    std::string tag;
    int pid = -1;
    std::string threadId;  // as printed: eight upper-case hex digits
    std::string message;
};

// Splits one line (without its "\n"); false when it is not a well-formed log line.
bool parseLogLine(const std::string& text, LogLine* line);

// Every line of the file; a line that does not parse fails the test and is skipped. A missing
// file has no lines.
std::vector<LogLine> readLogLines(const std::string& path);

// A log file of its own for one test: logInit(path, level) on construction, lines() reads back
// what has been written since, banner included.
class TestLog {
public:
    explicit TestLog(int levelSetting = 0);
    ~TestLog();
    const std::string& path() const { return path_; }
    std::vector<LogLine> lines() const { return readLogLines(path_); }
    // The messages of the lines after the banner, with their tags: "TAG message".
    std::vector<std::string> tagged() const;

private:
    KxTestTmp tmp_;
    std::string path_;
};

// Captures what is written to standard error (fd 2) between construction and text().
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    KxTestTmp tmp_;
    std::string path_;
    int saved_ = -1;
};
