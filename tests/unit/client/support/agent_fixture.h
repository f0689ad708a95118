// A test with its own temp folder, KX_PIPE_DIR, log file and a kx-agent serving one space "Team"
// (started on demand), plus a recording file system for the client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KXFuse/KXClient.h"
#include "client_support.h"

class AgentTest : public ::testing::Test {
protected:
    AgentTest();
    ~AgentTest() override;

    // Starts the agent with the given getSettings reply; fails the test when it does not come up.
    void startAgent(const std::string& settings = "{}");
    // Timings for tests: short periods, the shipped deadlines unless a test changes them.
    static KXClientTimings fastTimings();
    std::unique_ptr<KXClient> makeClient(const KXClientTimings& timings, uint32_t minutes = 0,
                                         bool verbose = false);
    // Waits until the stream has delivered `count` "SpaceAdded" events.
    bool waitForStreams(size_t count, int timeoutMs = 30000);
    // Position of `needle` in the log, npos when absent.
    size_t logPosition(const std::string& needle) const;

    TempDir tmp;
    PipeDir pipes;
    LogCapture log;
    AgentProcess agent;
    RecordingProcessor fs;
};
