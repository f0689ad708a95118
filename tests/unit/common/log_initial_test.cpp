// The logging state before any logInit: its own executable, so nothing has touched it yet.
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/support/log_lines.h"

namespace {

// Logs with no logInit at all and parses what reached standard error: the level starts at 0,
// dropped messages use up no number, and counting starts at zero.
TEST(LogBeforeInit, InfoGoesToStandardErrorAsLineZero) {
    EXPECT_EQ(g_logLevel.load(), 0);
    EXPECT_FALSE(g_traceEnabled.load());
    EXPECT_FALSE(g_verbose.load());

    StderrCapture capture;
    logMessage(LOG_DEBUG, "not at level 0");
    logMessage(LOG_TRACE, "nor this");
    logMessage(LOG_HTTPCONS, "nor this");
    logMessage(LOG_INFO, "first %s", "line");
    logMessage(LOG_WARN, "second");
    std::string text = capture.text();

    std::vector<std::string> rows;
    size_t start = 0;
    // Cuts the text at each newline and leaves `start` one past the last. For "a\nb\n" it ends at
    // 4, the text's size; an unfinished last line would leave it short of the size.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        rows.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "every line ends in a newline";
    ASSERT_EQ(rows.size(), 2u) << text;
    LogLine first;
    LogLine second;
    ASSERT_TRUE(parseLogLine(rows[0], &first)) << rows[0];
    ASSERT_TRUE(parseLogLine(rows[1], &second)) << rows[1];
    EXPECT_EQ(first.number, 0);
    EXPECT_EQ(first.tag, "INFO");
    EXPECT_EQ(first.message, "first line");
    EXPECT_EQ(first.pid, 0);
    EXPECT_EQ(second.number, 1);
    EXPECT_EQ(second.tag, "WARN");
}

}  // namespace
