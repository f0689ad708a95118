// The process's own bridge (g_bridge) as the program runs it: fuse_main over the real operations
// on a space of kx-agent, with long kernel cache times, so that only the directory-change notices
// that the agent's events cause can make a change visible at once; Ctrl-C ends it. g_bridge
// mounts once per process, so this file holds one test.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "KXFuse/KXFile.h"
#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXHostServices.h"
#include "client_support.h"
#include "kit/CallbackFileSystem.h"
#include "ops/MountSettings.h"
#include "ops/kxfs.h"
#include "support/host_fixture.h"
#include "support/program_table.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class HostProgram : public hosttest::HostTest {};

TEST_F(HostProgram, AgentEventsReachTheDriveAtOnceAndCtrlCEndsIt) {
    REQUIRE_FUSE();
    PipeDir pipes(base + "/pipes");
    AgentProcess agent(base + "/agent", "agent");
    mkdir((agent.serverDir() + "/Team").c_str(), 0755);
    mkdir((agent.localDir() + "/Team").c_str(), 0755);
    writeFile(agent.serverDir() + "/Team/old.txt", "old");
    hosttest::useAgentSettings(agent, base + "/fuse", logFile);
    ASSERT_TRUE(agent.start()) << "kx-agent did not start";

    FuseOperations table = hosttest::programTable();

    initializeKit(hosttest::kProduct);
    // Names and attributes stay cached for a minute unless a notice drops them.
    g_bridge.kit()->SetMetadataCacheTime(60);
    std::atomic<int> loop{-1000};
    std::atomic<bool> done{false};
    std::thread runner([&] {
        std::string program = "ferrylinker", point = "G:";
        char* argv[] = {&program[0], &point[0], nullptr};
        loop = fuse_main(2, argv, &table, nullptr);
        done = true;
    });
    const std::string drive = drivesDir + "/G";
    ASSERT_TRUE(hosttest::waitFor([&] { return hosttest::mountedAt(drive) || done; }));
    ASSERT_FALSE(done) << "fuse_main returned " << loop;
    // The space comes with the agent's SpaceAdded event.
    EXPECT_TRUE(hosttest::waitFor([&] { return exists(drive + "/Team/old.txt"); }));

    // A name the kernel has cached as missing appears as soon as the server adds it.
    EXPECT_FALSE(exists(drive + "/Team/new.txt"));
    Json::Value put(Json::objectValue);
    put["cmd"] = "put";
    put["space"] = "Team";
    put["path"] = "/new.txt";
    put["data"] = "fresh";
    ASSERT_TRUE(agent.control(put).get("ok", false).asBool());
    EXPECT_TRUE(hosttest::waitFor([&] { return exists(drive + "/Team/new.txt"); }, 10000));
    EXPECT_TRUE(hosttest::waitFor(
        [&] { return logCount("NotifyDirectoryChange(\"\\Team\\new.txt\", 1) OK") >= 1; }));

    // One cached as present goes as soon as the server deletes it.
    ASSERT_TRUE(exists(drive + "/Team/old.txt"));
    Json::Value del(Json::objectValue);
    del["cmd"] = "delete";
    del["space"] = "Team";
    del["path"] = "/old.txt";
    ASSERT_TRUE(agent.control(del).get("ok", false).asBool());
    EXPECT_TRUE(hosttest::waitFor([&] { return !exists(drive + "/Team/old.txt"); }, 10000));
    // The kernel may drop the name before the notice's line is written: wait for the line too.
    EXPECT_TRUE(hosttest::waitFor(
        [&] { return logCount("NotifyDirectoryChange(\"\\Team\\old.txt\", 2) OK") >= 1; }));

    // Ctrl-C at the console, as the console's thread calls the handler.
    EXPECT_TRUE(consoleCtrlHandler(0));
    EXPECT_TRUE(hosttest::waitFor([&] { return done.load(); }));
    runner.join();
    EXPECT_EQ(loop, 0);
    EXPECT_FALSE(hosttest::mountedAt(drive));
    delete g_fileSystem;
    g_fileSystem = nullptr;
    // The storage is gone: a notice now is one WARN line and no exception.
    notifyDirectoryChange("/Team/late.txt", 2);
    EXPECT_EQ(logCount("NotifyDirectoryChange(\"\\Team\\late.txt\", 3) failed"), 1);
    g_settings = MountSettings();
}

}  // namespace
