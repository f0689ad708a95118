/*
 * Prepares the folders the agent serves, starts the agent on request and builds clients that talk
 * to it and report to the recording file system. Waiting for streams relies on the "SpaceAdded"
 * events recorded there.
 */
#include "agent_fixture.h"

#include <sys/stat.h>

AgentTest::AgentTest()
    : tmp("client"),
      pipes(tmp.file("pipe")),
      log(tmp.file("fuse.log")),
      agent(tmp.file("agent"), "kx-agent-test") {}

AgentTest::~AgentTest() { agent.stop(); }

void AgentTest::startAgent(const std::string& settings) {
    mkdir(agent.serverDir().c_str(), 0755);
    mkdir((agent.serverDir() + "/Team").c_str(), 0755);
    mkdir((agent.localDir() + "/Team").c_str(), 0755);
    // A failed assertion only returns from this function; the calling test runs on.
    ASSERT_TRUE(agent.start(settings)) << "kx-agent did not start";
}

KXClientTimings AgentTest::fastTimings() {
    KXClientTimings timings;
    timings.observerPeriodMs = 50;
    timings.autoDeletePeriodMs = 100;
    timings.actionRetryPauseMs = 100;
    return timings;
}

std::unique_ptr<KXClient> AgentTest::makeClient(const KXClientTimings& timings, uint32_t minutes,
                                                bool verbose) {
    return std::make_unique<KXClient>(agent.pipePath(), agent.dbPath(), &fs, minutes, verbose,
                                      timings);
}

bool AgentTest::waitForStreams(size_t count, int timeoutMs) {
    // Counts from the start of the test, so after one dropped stream the caller waits for 2.
    return waitUntil([&] { return fs.eventsOfKind("SpaceAdded").size() >= count; }, timeoutMs);
}

size_t AgentTest::logPosition(const std::string& needle) const {
    return log.text().find(needle);
}
