/*
 * Turns log text back into fields with one anchored regular expression, and sends process-wide
 * output to temporary files that tests can read. TestLog points the logger at its own file, and
 * each call of lines() or tagged() reads that file again from the start. StderrCapture puts a file
 * in place of descriptor 2 and restores the saved descriptor when it is destroyed.
 */
#include "common/support/log_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "common/log.h"

bool parseLogLine(const std::string& text, LogLine* line) {
    static const std::regex header(
        R"(^<(\d+)>(\d{1,2})\((\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) ([^)]*)\):\[(\d+):([0-9A-F]{8})\](.*)$)");
    std::smatch m;
    // The match comes before the first assignment, so a rejected line leaves *line as it was.
    if (!std::regex_match(text, m, header)) {
        return false;
    }
    line->number = std::stoi(m[1]);
    line->year = std::stoi(m[2]);
    line->month = std::stoi(m[3]);
    line->day = std::stoi(m[4]);
    line->hour = std::stoi(m[5]);
    line->minute = std::stoi(m[6]);
    line->second = std::stoi(m[7]);
    line->tag = m[8];
    line->pid = std::stoi(m[9]);
    line->threadId = m[10];
    line->message = m[11];
    return true;
}

std::vector<LogLine> readLogLines(const std::string& path) {
    std::vector<LogLine> lines;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    while (std::getline(in, text)) {
        LogLine line;
        if (parseLogLine(text, &line)) {
            lines.push_back(line);
        } else {
            ADD_FAILURE() << "not a log line: " << text;
        }
    }
    return lines;
}

TestLog::TestLog(int levelSetting) : path_(tmp_ / "fuse.log") { logInit(path_.c_str(), levelSetting); }

// The log stays pointed at the removed file: later lines are lost until the next logInit, which
// is what the next test does first.
TestLog::~TestLog() = default;

std::vector<std::string> TestLog::tagged() const {
    std::vector<std::string> out;
    std::vector<LogLine> all = lines();
    // Index 0 is the banner; with an empty file the loop does not run and the result is empty.
    for (size_t i = 1; i < all.size(); ++i) {
        out.push_back(all[i].tag + " " + all[i].message);
    }
    return out;
}

StderrCapture::StderrCapture() : path_(tmp_ / "stderr") {
    // Anything stdio still holds belongs to the old target, so it is flushed before the descriptor
    // changes.
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() {
    if (saved_ >= 0) {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
}

std::string StderrCapture::text() {
    fflush(stderr);
    return KxTestTmp::read(path_);
}
