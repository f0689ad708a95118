// The mount loop of the host over the real kit: its states, its stop event, its teardown, the
// watchdog, the drive's unmount by letter and the directory-change notices.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "kit/CallbackFileSystem.h"
#include "ops/MountSettings.h"
#include "platform/process.h"
#include "support/host_fixture.h"

namespace {

using hosttest::HostTest;
using hosttest::mountedAt;
using hosttest::waitFor;

TEST(HostStopEvent, AutoResetKeepsOneSignalAndIgnoresSetsAfterClose) {
    StopEvent event;
    // A stop that comes before the wait ends the wait at once; two signals are one.
    event.set();
    event.set();
    EXPECT_TRUE(event.waitFor(0));
    EXPECT_FALSE(event.waitFor(0));
    std::thread setter([&] { event.set(); });
    event.wait();
    setter.join();
    event.close();
    event.set();
    EXPECT_FALSE(event.waitFor(0));
}

class HostLoop : public HostTest {};

TEST_F(HostLoop, MountEventBeforeAnyRequestAndOneUnmountEvent) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    struct stat st;
    ASSERT_EQ(stat(drive().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    std::vector<model::Call> calls = model::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().op, "init");
    EXPECT_EQ(calls.front().thread, loopThread);  // init ran inside MountStorage
    EXPECT_EQ(model::callsOf("init").size(), 1u);
    EXPECT_EQ(bridge.context()->privateData, reinterpret_cast<void*>(0xC0FFEE));
    EXPECT_EQ(bridge.context()->pid, 0);
    // The drive is visible as soon as it is attached; the notice of it follows on the loop's
    // thread.
    EXPECT_TRUE(waitFor([&] { return logCount("SHChangeNotify(SHCNE_DRIVEADD, \"H:\")") >= 1; }));

    unmount();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(mountedAt(drive()));
    std::vector<model::Call> destroys = model::callsOf("destroy");
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(destroys[0].fh, reinterpret_cast<void*>(0xC0FFEE));
    EXPECT_EQ(logCount("SHChangeNotify(SHCNE_DRIVEREMOVED, \"\")"), 1);
    // The storage is gone: a notice now fails quietly.
    bridge.notifyDirectoryChange("/Space/a.txt", 0);
    EXPECT_EQ(logCount("NotifyDirectoryChange(\"\\Space\\a.txt\", 1) failed"), 1);
}

TEST_F(HostLoop, MissingMountPointChangesNothing) {
    std::string program = "ferrylinker";
    char* argv[] = {&program[0], nullptr};
    EXPECT_EQ(bridge.main(1, argv, &ops, nullptr), 1);
    EXPECT_EQ(bridge.main(0, nullptr, &ops, nullptr), 1);
    EXPECT_TRUE(model::calls().empty());
    // No storage was created: creating one now works.
    EXPECT_NO_THROW(bridge.kit()->CreateVirtualStorage());
    bridge.kit()->DestroyVirtualStorage(1);
}

TEST_F(HostLoop, KitErrorBeforeTheWaitIsTheResult) {
    REQUIRE_FUSE();
    // Not a drive letter: the attach fails with 87 after the mount event has run init.
    ASSERT_FALSE(mount('1'));
    ASSERT_TRUE(waitReturned());
    EXPECT_EQ(result, 87);
    EXPECT_EQ(model::callsOf("init").size(), 1u);
}

// After a failed attach the storage stays until the kit object goes; the kit then raises the
// unmount event while the bridge is being destroyed, after its stop event was closed.
TEST_F(HostLoop, StorageLeftByAFailedAttachEndsWithTheBridge) {
    REQUIRE_FUSE();
    auto other = std::make_unique<FuseBridge>();
    std::string program = "ferrylinker", point = "1:";
    char* argv[] = {&program[0], &point[0], nullptr};
    EXPECT_EQ(other->main(2, argv, &ops, nullptr), 87);
    EXPECT_EQ(model::callsOf("init").size(), 1u);
    EXPECT_TRUE(model::callsOf("destroy").empty());
    // The stream listing's events are registered only for a table with stream entries; with a
    // storage left over, the kit refuses the registration, and fuse_main answers its code.
    FuseOperations streams = model::tableWithStreams();
    EXPECT_EQ(other->main(2, argv, &streams, nullptr), -1);
    EXPECT_EQ(other->main(2, argv, &ops, nullptr), 183);  // no registration: the storage exists
    other.reset();
    EXPECT_EQ(model::callsOf("destroy").size(), 1u);
}

TEST_F(HostLoop, LetterInUseByAnotherStorage) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    FuseBridge second;
    std::string program = "ferrylinker", point = "H:";
    char* argv[] = {&program[0], &point[0], nullptr};
    EXPECT_EQ(second.main(2, argv, &ops, nullptr), 183);
    EXPECT_TRUE(mountedAt(drive()));
    unmount();
    EXPECT_EQ(result, 0);
}

TEST_F(HostLoop, ConsoleEvents) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    // Close and shutdown are left to the system's default handling.
    EXPECT_FALSE(bridge.consoleCtrl(2));
    EXPECT_FALSE(bridge.consoleCtrl(6));
    EXPECT_FALSE(waitReturned(300));
    EXPECT_TRUE(bridge.consoleCtrl(0));  // Ctrl-C
    ASSERT_TRUE(waitReturned());
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(mountedAt(drive()));
    EXPECT_EQ(model::callsOf("destroy").size(), 1u);
}

TEST_F(HostLoop, CtrlBreakAndTheUnmountEventTogetherTearDownOnce) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    std::thread outside([&] { CallbackFileSystem::UnmountByMountPoint(u"h:", false); });
    EXPECT_TRUE(bridge.consoleCtrl(1));
    outside.join();
    ASSERT_TRUE(waitReturned());
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(waitFor([&] { return !mountedAt(drive()); }));
    // The loop has ended by the time the mount loop returns, whichever stop came first: the
    // unmount event has run, and no worker serves a request any more.
    EXPECT_EQ(model::callsOf("destroy").size(), 1u);
}

TEST_F(HostLoop, UnmountFromAnotherProcessEndsTheLoopWithZero) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    ASSERT_EQ(hosttest::runProgram({"fusermount3", "-u", drive()}), 0);
    ASSERT_TRUE(waitReturned());
    // The detach then fails (the mount point is gone already) and ends the teardown: still 0.
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(mountedAt(drive()));
    EXPECT_EQ(model::callsOf("destroy").size(), 1u);
}

TEST_F(HostLoop, UnmountDriveByLetterAndOwnStop) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    // A letter that no storage carries unmounts nothing; the notice is sent all the same.
    bridge.unmountDrive(1, "Q:");
    EXPECT_TRUE(mountedAt(drive()));
    EXPECT_EQ(logCount("SHChangeNotify(SHCNE_DRIVEREMOVED, \"Q:\")"), 1);
    bridge.unmountDrive(0, "h:");
    ASSERT_TRUE(waitReturned());
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(mountedAt(drive()));
}

// The agent the watchdog looks after: a child that sleeps until it is killed.
struct FakeAgent {
    pid_t pid = fork();
    FakeAgent() {
        if (pid == 0) {
            for (;;) {
                pause();
            }
        }
    }
    ~FakeAgent() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class HostWatchdog : public HostTest {
protected:
    ~HostWatchdog() override {
        kxCloseProcess(g_agentProcess);
        g_agentProcess = -1;
        g_agentPid = 0;
        g_mountPoint.clear();
    }
};

TEST_F(HostWatchdog, LiveAgentThenDeadAgentUnmountsTheDrive) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    FakeAgent agent;
    ASSERT_GT(agent.pid, 0);
    g_agentPid = agent.pid;
    g_agentProcess = kxOpenProcess(agent.pid);
    ASSERT_GE(g_agentProcess, 0);
    g_mountPoint = "H:";

    bridge.checkAgentProcess();
    EXPECT_FALSE(waitReturned(300));
    EXPECT_TRUE(mountedAt(drive()));
    const std::string died = "KX (pid: " + std::to_string(agent.pid) + ") has died.";
    EXPECT_EQ(logCount(died), 0);

    kill(agent.pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] {
        uint32_t code = 0;
        return kxGetExitCodeProcess(g_agentProcess, &code) && code != KX_STILL_ACTIVE;
    }));
    bridge.checkAgentProcess();
    ASSERT_TRUE(waitReturned());
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(mountedAt(drive()));
    EXPECT_EQ(logCount(died), 1);
    // No memory: the next call says it again and asks again.
    bridge.checkAgentProcess();
    EXPECT_EQ(logCount(died), 2);
    EXPECT_EQ(logCount("SHChangeNotify(SHCNE_DRIVEREMOVED, \"H:\")"), 2);
}

TEST_F(HostWatchdog, OffOrUnreadable) {
    // Without an agent pid nothing is looked at, whatever the handle holds.
    g_agentPid = 0;
    g_agentProcess = -1;
    bridge.checkAgentProcess();
    EXPECT_EQ(log().find("GetExitCodeProcess"), std::string::npos);
    // A handle that cannot be asked: one ERR line with the system's code, nothing else.
    g_agentPid = 4242;
    bridge.checkAgentProcess();
    EXPECT_EQ(logCount("GetExitCodeProcess(4242) failed: (6)"), 1);
    EXPECT_EQ(log().find("has died"), std::string::npos);
}

TEST_F(HostLoop, DirectoryChangeNotices) {
    REQUIRE_FUSE();
    ASSERT_TRUE(mount()) << error;
    bridge.notifyDirectoryChange("/Space/Folder/file.txt", 3);
    EXPECT_EQ(logCount("NotifyDirectoryChange(\"\\Space\\Folder\\file.txt\", 4) OK"), 1);
    for (int code = 0; code < 3; ++code) {
        bridge.notifyDirectoryChange("/Space/x", code);
        EXPECT_EQ(
            logCount("NotifyDirectoryChange(\"\\Space\\x\", " + std::to_string(code + 1) + ") OK"),
            1);
    }
    // A path of more than 259 bytes is announced cut to its first 259.
    std::string longPath = "/Space/" + std::string(293, 'n');
    bridge.notifyDirectoryChange(longPath.c_str(), 2);
    std::string cut = "\\Space\\" + std::string(259 - 7, 'n');
    EXPECT_EQ(logCount("NotifyDirectoryChange(\"" + cut + "\", 3) OK"), 1);
    EXPECT_EQ(logCount(std::string(253, 'n')), 0);
    // A code that has no action is refused.
    bridge.notifyDirectoryChange("/Space/y", 9);
    EXPECT_EQ(logCount("NotifyDirectoryChange(\"\\Space\\y\", 0) failed"), 1);
    unmount();
}

TEST_F(HostLoop, VolumeLabel) {
    REQUIRE_FUSE();
    // Before the mount only the stored label changes.
    std::u16string forty(40, u'L');
    forty[0] = u'\u00c4';
    EXPECT_EQ(bridge.setVolumeLabel(forty.c_str()), 0);
    EXPECT_EQ(bridge.volumeLabel(), forty.substr(0, 32));
    ASSERT_TRUE(mount()) << error;
    char16_t out[33];
    for (char16_t& c : out) {
        c = u'#';
    }
    FuseBridge::onGetVolumeLabel(bridge.kit(), out);
    EXPECT_EQ(std::u16string(out, 32), forty.substr(0, 32));
    EXPECT_EQ(out[32], u'#');  // the kit's terminator place is the kit's
    EXPECT_EQ(bridge.setVolumeLabel(u"Team"), 1);
    FuseBridge::onGetVolumeLabel(bridge.kit(), out);
    EXPECT_EQ(std::u16string(out), u"Team");
    EXPECT_EQ(out[31], 0);
    FuseBridge::onSetVolumeLabel(bridge.kit(), forty.c_str());
    EXPECT_EQ(bridge.volumeLabel(), forty.substr(0, 32));
    FuseBridge::onGetVolumeLabel(bridge.kit(), nullptr);
    unmount();
}

}  // namespace
