// The drive as the program mounts it: the host over the real operations and engine, on real temp
// spaces served by kx-agent, through the real kit, driven by real syscalls; and the watchdog
// unmounting the drive when the real agent ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KXFuse/KXFile.h"
#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXHostServices.h"
#include "client_support.h"
#include "ops/MountSettings.h"
#include "ops/kxfs.h"
#include "platform/process.h"
#include "support/host_fixture.h"
#include "support/program_table.h"

namespace {

using hosttest::HostTest;

std::vector<std::string> list(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        // The error goes back as an entry in angle brackets, so a failed opendir cannot pass for
        // an empty folder and its reason shows in the failed comparison.
        return {"<" + std::string(strerror(errno)) + ">"};
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    // readdir gives entries in no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// The pid of this process's child whose command line mentions `needle`, 0 when none.
pid_t childWith(const std::string& needle) {
    DIR* proc = opendir("/proc");
    pid_t found = 0;
    while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
        pid_t pid = atoi(e->d_name);
        // atoi gives 0 for names that are not numbers, such as "self", so only process folders go
        // on.
        if (pid <= 0) {
            continue;
        }
        std::string stat = hosttest::readText("/proc/" + std::string(e->d_name) + "/stat");
        // The command name in stat stands in parentheses and may itself hold spaces or ')', so
        // parsing starts after the last one: in "12 (a) b) S 7" that leaves " S 7", the state is
        // skipped and 7 is the parent.
        size_t close = stat.rfind(')');
        int ppid = 0;
        if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 ||
            ppid != getpid()) {
            continue;
        }
        std::string cmdline = hosttest::readText("/proc/" + std::string(e->d_name) + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes; spaces make them searchable as one
        // line.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos) {
            found = pid;
            break;
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}

class HostDrive : public HostTest {
protected:
    HostDrive() : pipes(base + "/pipes"), agent(base + "/agent", "agent") {
        mkdir((agent.serverDir() + "/Team").c_str(), 0755);
        mkdir((agent.localDir() + "/Team").c_str(), 0755);
        writeFile(agent.serverDir() + "/Team/server-only.txt", std::string(1234, 's'));
        writeFile(agent.serverDir() + "/Team/both.txt", "local copy");
        writeFile(agent.localDir() + "/Team/both.txt", "local copy");
        hosttest::useAgentSettings(agent, base + "/fuse", logFile);
        table = hosttest::programTable();
    }
    ~HostDrive() override {
        // Unmounting first keeps requests from the drive away from a file system that is being
        // deleted. The agent is a member and is destroyed only after this body, so it outlives the
        // file system that talks to it.
        unmount();
        delete g_fileSystem;
        g_fileSystem = nullptr;
        kxCloseProcess(g_agentProcess);
        g_agentProcess = -1;
        g_agentPid = 0;
        g_mountPoint.clear();
        g_settings = MountSettings();
    }

    // Mounts the drive and puts the space in the tree, unless the agent's SpaceAdded event has
    // entered it already. beforeMount runs once the agent is up and sets what the program sets
    // before its mount: the engine's threads read those settings without a lock.
    void mountDrive(const std::function<void()>& beforeMount = nullptr) {
        ASSERT_TRUE(agent.start()) << "kx-agent did not start";
        if (beforeMount) {
            beforeMount();
        }
        uint32_t spaceId = 0;
        agent.fileId("Team", "/both.txt", &spaceId);
        ASSERT_NE(spaceId, 0u);
        ASSERT_TRUE(mount('H', &table)) << error;
        ASSERT_NE(g_fileSystem, nullptr);
        std::lock_guard<std::mutex> lock(g_fileSystem->mutex());
        g_fileSystem->root()->addSpace(agent.localDir() + "/", "Team", spaceId);
        ASSERT_NE(g_fileSystem->root()->getFileBySpaceId(spaceId), nullptr);
    }

    PipeDir pipes;
    AgentProcess agent;
    FuseOperations table;
};

TEST_F(HostDrive, ListsStatsAndChangesLocalFiles) {
    REQUIRE_FUSE();
    mountDrive();
    EXPECT_EQ(list(drive()), std::vector<std::string>{"Team"});
    EXPECT_EQ(list(path("/Team")), (std::vector<std::string>{"both.txt", "server-only.txt"}));
    struct stat st;
    ASSERT_EQ(stat(path("/Team/server-only.txt").c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 1234);  // known without a download
    ASSERT_EQ(stat(path("/Team").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    errno = 0;
    EXPECT_NE(stat(path("/Team/missing").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    // Each of the three folder changes is made through the drive and then checked in the agent's
    // local folder, going around the mount.
    ASSERT_EQ(mkdir(path("/Team/made").c_str(), 0755), 0) << strerror(errno);
    struct stat local;
    EXPECT_EQ(stat((agent.localDir() + "/Team/made").c_str(), &local), 0);
    EXPECT_EQ(list(path("/Team/made")), std::vector<std::string>{});
    ASSERT_EQ(rename(path("/Team/made").c_str(), path("/Team/moved").c_str()), 0)
        << strerror(errno);
    EXPECT_EQ(stat((agent.localDir() + "/Team/moved").c_str(), &local), 0);
    ASSERT_EQ(rmdir(path("/Team/moved").c_str()), 0) << strerror(errno);
    EXPECT_NE(stat((agent.localDir() + "/Team/moved").c_str(), &local), 0);

    struct statvfs vfs;
    ASSERT_EQ(statvfs(drive().c_str(), &vfs), 0) << strerror(errno);
    EXPECT_GT(vfs.f_blocks, 0u);

    // Unmounted here and not left to the destructor, so that the result can be checked.
    unmount();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(hosttest::mountedAt(drive()));
}

TEST_F(HostDrive, ReadsDownloadsAndWritesThroughTheDrive) {
    REQUIRE_FUSE();
    mountDrive();
    EXPECT_EQ(hosttest::readText(path("/Team/both.txt")), "local copy");
    // A server-only file is downloaded by the agent on its first read, and read whole.
    EXPECT_EQ(hosttest::readText(path("/Team/server-only.txt")), std::string(1234, 's'));
    EXPECT_EQ(hosttest::readText(agent.localDir() + "/Team/server-only.txt"),
              std::string(1234, 's'));

    {
        // The inner scope closes the stream, which flushes it, before the local file is read.
        std::ofstream out(path("/Team/new.txt"), std::ios::binary);
        out << "hello drive";
    }
    EXPECT_EQ(hosttest::readText(agent.localDir() + "/Team/new.txt"), "hello drive");
    ASSERT_EQ(rename(path("/Team/new.txt").c_str(), path("/Team/renamed.txt").c_str()), 0)
        << strerror(errno);
    EXPECT_EQ(hosttest::readText(path("/Team/renamed.txt")), "hello drive");
    int fd = open(path("/Team/renamed.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    // One byte over the start makes "Hello drive", and the cut to 5 bytes leaves "Hello".
    EXPECT_EQ(pwrite(fd, "H", 1, 0), 1);
    EXPECT_EQ(ftruncate(fd, 5), 0);
    close(fd);
    EXPECT_EQ(hosttest::readText(agent.localDir() + "/Team/renamed.txt"), "Hello");
    ASSERT_EQ(unlink(path("/Team/renamed.txt").c_str()), 0) << strerror(errno);
    struct stat st;
    EXPECT_NE(stat((agent.localDir() + "/Team/renamed.txt").c_str(), &st), 0);
    unmount();
    EXPECT_EQ(result, 0);
}

TEST_F(HostDrive, WatchdogUnmountsWhenTheAgentEnds) {
    REQUIRE_FUSE();
    pid_t pid = 0;
    mountDrive([&] {
        pid = childWith(base + "/agent");
        g_agentPid = pid;
        g_agentProcess = pid > 0 ? kxOpenProcess(pid) : -1;
        g_mountPoint = "H:";
    });
    ASSERT_GT(pid, 0);
    ASSERT_GE(g_agentProcess, 0);
    // A live agent: the check changes nothing.
    checkAgentProcess();  // the service the engine calls, on g_bridge
    EXPECT_FALSE(waitReturned(300));

    // The agent ends: its event stream breaks, the observer asks the watchdog, the drive goes.
    agent.stop();
    ASSERT_TRUE(waitReturned(60000)) << "the drive stayed mounted after the agent ended";
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(hosttest::mountedAt(drive()));
    EXPECT_GE(logCount("KX (pid: " + std::to_string(pid) + ") has died."), 1);
}

}  // namespace
