// The event observer and the client's life cycle against the real kx-agent.

#include <chrono>
#include <string>

#include "KXFuse/KXFileActionDaemon.h"
#include "support/agent_fixture.h"
#include "common/log.h"

namespace {

using ObserverTest = AgentTest;

size_t countOf(AgentProcess& agent, const std::string& needle) {
    return agent.requestsMatching(needle).size();
}

TEST_F(ObserverTest, FirstConnectionAppliesSettingsOnceAndLaterOnesOpenOnlyTheStream) {
    startAgent(R"({"loggingLevel": 1, "autoDelete": 7, "downloadTimeout": 10})");
    logSetLevel(0);
    auto client = makeClient(fastTimings(), 3);
    ASSERT_TRUE(waitForStreams(1));

    // Settings and the start report come first, each once, before the stream.
    Json::Value requests = agent.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0]["url"].asString(), "/api/fuseFileSystemAction?action=getSettings");
    EXPECT_EQ(requests[1]["url"].asString(), "/api/fuseFileSystemAction?action=fuseStarted");
    EXPECT_EQ(requests[2]["url"].asString(), "/sse?events=FuseFileSystem");
    EXPECT_EQ(requests[2]["method"].asString(), "GET");
    EXPECT_EQ(client->autoDeleteMinutes(), 7u);
    EXPECT_EQ(fs.downloadTimeouts(), std::vector<uint32_t>{10});
    EXPECT_EQ(g_logLevel.load(), 1);

    for (size_t stream = 2; stream <= 3; ++stream) {
        SCOPED_TRACE(stream);
        agent.controlText(R"({"cmd":"drop-stream"})");
        ASSERT_TRUE(waitForStreams(stream));
        EXPECT_EQ(countOf(agent, "action=getSettings"), 1u);
        EXPECT_EQ(countOf(agent, "action=fuseStarted"), 1u);
        EXPECT_EQ(countOf(agent, "/sse?events=FuseFileSystem"), stream);
    }
    EXPECT_GE(log.count("ERR):[0:"), 1) << "a dropped stream is reported by the observer";
    EXPECT_GE(log.count("KXObserver : "), 2);
}

TEST_F(ObserverTest, FailedSettingsRequestIsNotAskedAgain) {
    struct Case {
        const char* mode;
        int count;
        const char* line;
        uint32_t timeoutMicros;
    };
    // A hang costs both attempts of the transport, hence two failures for one request. The same
    // deadline bounds the start report that follows, so even the hang's leaves a busy agent time to
    // answer it.
    const Case cases[] = {
        {"status500", 1, "KXClient::updateSettings : ", 30000000},
        {"hang", 2, "KXClient::updateSettings: timedout", 1500000},
        {"close", 2, "KXClient::updateSettings : ", 30000000},
    };
    startAgent(R"({"loggingLevel": 2, "autoDelete": 7, "downloadTimeout": 10})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        size_t settingsBefore = countOf(agent, "action=getSettings");
        size_t startedBefore = countOf(agent, "action=fuseStarted");
        size_t spacesBefore = fs.eventsOfKind("SpaceAdded").size();
        int linesBefore = log.count(c.line);
        agent.fail("getSettings", c.count, c.mode);
        KXClientTimings timings = fastTimings();
        timings.requestTimeoutMicros = c.timeoutMicros;
        auto client = makeClient(timings, 3);
        ASSERT_TRUE(waitForStreams(spacesBefore + 1));
        EXPECT_EQ(log.count(c.line), linesBefore + 1) << log.text();
        EXPECT_EQ(countOf(agent, "action=getSettings"), settingsBefore + c.count);
        EXPECT_EQ(countOf(agent, "action=fuseStarted"), startedBefore + 1);
        EXPECT_EQ(client->autoDeleteMinutes(), 3u);
        EXPECT_TRUE(fs.downloadTimeouts().empty());

        agent.controlText(R"({"cmd":"drop-stream"})");
        ASSERT_TRUE(waitForStreams(spacesBefore + 2));
        EXPECT_EQ(countOf(agent, "action=getSettings"), settingsBefore + c.count);
        EXPECT_EQ(countOf(agent, "action=fuseStarted"), startedBefore + 1);
    }
}

TEST_F(ObserverTest, SettingOfTheWrongTypeStopsTheRestButKeepsWhatCameBefore) {
    startAgent(R"({"loggingLevel": 2, "autoDelete": -1, "downloadTimeout": 10})");
    logSetLevel(0);
    auto client = makeClient(fastTimings(), 3);
    ASSERT_TRUE(waitForStreams(1));
    EXPECT_EQ(g_logLevel.load(), 2);
    EXPECT_EQ(client->autoDeleteMinutes(), 3u);
    EXPECT_TRUE(fs.downloadTimeouts().empty());
    EXPECT_EQ(log.count("KXClient::updateSettings : "), 1) << log.text();
}

TEST_F(ObserverTest, EventsAreHandedOverInOrder) {
    startAgent();
    auto client = makeClient(fastTimings());
    ASSERT_TRUE(waitForStreams(1));
    for (int n = 1; n <= 5; ++n) {
        Json::Value command(Json::objectValue);
        command["cmd"] = "emit";
        command["event"]["event"] = "Probe";
        command["event"]["n"] = n;
        ASSERT_TRUE(agent.control(command).get("ok", false).asBool());
    }
    ASSERT_TRUE(waitUntil([&] { return fs.eventsOfKind("Probe").size() == 5; }));
    std::vector<Json::Value> probes = fs.eventsOfKind("Probe");
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(probes[n - 1]["n"].asInt(), n);
    }
    // Every event came in its own call, and the first stream event right after the reply head.
    std::vector<Json::Value> all = fs.events();
    EXPECT_EQ(all.front()["event"].asString(), "SpaceAdded");
}

TEST_F(ObserverTest, AnExceptionFromTheFileSystemEndsOnlyTheCurrentStream) {
    fs.throwOnEventKind = "Boom";
    startAgent();
    auto client = makeClient(fastTimings());
    ASSERT_TRUE(waitForStreams(1));
    ASSERT_TRUE(agent.controlText(R"({"cmd":"emit","event":{"event":"Boom"}})")["ok"].asBool());
    // The step reports it, closes the stream and the next step opens a new one.
    ASSERT_TRUE(waitForStreams(2));
    EXPECT_EQ(log.count("Exception (STD):  KXObserver::process, what: event refused by the test"),
              1)
        << log.text();
    EXPECT_EQ(countOf(agent, "/sse?events=FuseFileSystem"), 2u);
    ASSERT_TRUE(agent.controlText(R"({"cmd":"emit","event":{"event":"Probe"}})")["ok"].asBool());
    EXPECT_TRUE(waitUntil([&] { return fs.eventsOfKind("Probe").size() == 1; }));
}

TEST_F(ObserverTest, AnEventPastItsBoundEndsOnlyTheCurrentStream) {
    startAgent();
    auto client = makeClient(fastTimings());
    ASSERT_TRUE(waitForStreams(1));
    // An event line that never ends: the observer gives up on it at the bound instead of holding
    // whatever the agent sends, and opens a new stream.
    Json::Value command(Json::objectValue);
    command["cmd"] = "raw";
    command["data"] = "data: {\"event\":\"Probe\",\"pad\":\"" + std::string(1u << 20, 'x');
    ASSERT_TRUE(agent.control(command).get("ok", false).asBool());
    ASSERT_TRUE(waitForStreams(2));
    EXPECT_EQ(log.count("KXObserver : Reply line longer than 1048576 bytes"), 1) << log.text();
    EXPECT_TRUE(fs.eventsOfKind("Probe").empty());
    ASSERT_TRUE(agent.controlText(R"({"cmd":"emit","event":{"event":"Probe"}})")["ok"].asBool());
    EXPECT_TRUE(waitUntil([&] { return fs.eventsOfKind("Probe").size() == 1; }));
}

TEST_F(ObserverTest, ConnectionErrorsAreLoggedThreeTimesInARowThenTheCountStartsAgain) {
    const std::string line = "Connection error in KXObserver: ";
    auto client = makeClient(fastTimings());
    ASSERT_TRUE(waitUntil([&] { return fs.aliveChecks >= 8; }));
    EXPECT_EQ(log.count(line), 3) << log.text();
    EXPECT_EQ(log.count("INFO):[0:"), log.count(line) + 3) << "only the banner and the created lines";

    // The first success asks for the settings, once, and resets the count.
    startAgent();
    ASSERT_TRUE(waitForStreams(1, 60000));  // the agent's start is in it
    EXPECT_EQ(countOf(agent, "action=getSettings"), 1u);
    agent.stop();
    int alive = fs.aliveChecks;
    ASSERT_TRUE(waitUntil([&] { return fs.aliveChecks >= alive + 8; }));
    EXPECT_EQ(log.count(line), 6) << log.text();
}

TEST_F(ObserverTest, ConstructionAndStopOrder) {
    startAgent();
    auto client = makeClient(fastTimings(), 1);
    ASSERT_TRUE(client->initFuseDatabase(tmp.path()));
    ASSERT_TRUE(waitForStreams(1));
    ASSERT_TRUE(waitUntil([&] { return log.count("FuseAutoDeleteDaemon has started") == 1; }));
    int alive = fs.aliveChecks;

    auto begin = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));

    // Observer made, click service started, observer started; stopped in the order observer,
    // auto-delete thread, click service.
    size_t observerCreated = logPosition("KXDaemon KXObserver Created.");
    size_t clickCreated = logPosition("KXFileActionDaemon Created.");
    size_t shutdown = logPosition("KXObserver : Shutdown");
    size_t observerReleased = logPosition("KXDaemon KXObserver Released.");
    size_t autoDeleteStopped = logPosition("FuseAutoDeleteDaemon has stopped");
    size_t clickReleased = logPosition("KXFileActionDaemon Released.");
    ASSERT_NE(observerCreated, std::string::npos);
    ASSERT_NE(shutdown, std::string::npos) << log.text();
    EXPECT_LT(observerCreated, clickCreated);
    EXPECT_LT(shutdown, observerReleased);
    EXPECT_LT(observerReleased, autoDeleteStopped);
    ASSERT_NE(clickReleased, std::string::npos);
    EXPECT_LT(autoDeleteStopped, clickReleased);
    EXPECT_EQ(fs.aliveChecks, alive + 1) << "the stopping step ends with the alive check too";
}

TEST_F(ObserverTest, StopWhileWaitingBetweenStepsEndsAtOnce) {
    KXClientTimings timings;  // shipped periods: 10 s between connections
    auto client = makeClient(timings);
    ASSERT_TRUE(waitUntil([&] { return fs.aliveChecks == 1; }));
    auto begin = std::chrono::steady_clock::now();
    client.reset();
    // The click service's own wait is the longest part: one slice of at most a second. The bound
    // leaves a busy machine room and stays well below the 10 s a wait for the period would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    EXPECT_EQ(fs.aliveChecks, 1);
}

TEST_F(ObserverTest, ClickServiceOffWhenTheNameIsTakenWhileTheObserverRuns) {
    startAgent();
    RecordingProcessor otherFs;
    auto first = std::make_unique<KXClient>(agent.pipePath(), agent.dbPath(), &otherFs, 0, false,
                                            fastTimings());
    auto client = makeClient(fastTimings());
    EXPECT_EQ(log.count("CreateNamedPipe Error: "), 1);
    ASSERT_TRUE(waitForStreams(1));
    client.reset();
    // The first client's click pipe is untouched by the second's teardown.
    ClickReply reply = sendClick(first->clickService()->pipePath(),
                                 std::string("\0\0\0\0\x2A\0\0\0", 8));
    EXPECT_EQ(reply.reply, "OK");
    EXPECT_EQ(otherFs.clicks(), std::vector<uint32_t>{42});
}

}  // namespace
