// The cost of a download through the engine and of one open and close of a file handle, against a
// real kx-agent (unthrottled) over a server folder of the benchmark's own.
//
//   Download/4096, Download/67108864
//                  download by inode of a server-only file, from the call to its return: the
//                  request under the file-system mutex, the agent's copy, and the wait that sees
//                  the copy complete (polled every 1 ms). Each iteration takes a file of its own,
//                  so every one is a real download; the iteration counts are fixed to the files.
//   OpenCloseKnown open and close of a handle on a local copy the agent knows: the open and the
//                  close count in fuse.sqlite, each under the file-system mutex
//   OpenCloseLocal the same for a file made on the drive that the agent has no id for: no
//                  fuse.sqlite write
//
// The agent's own copy time for a file of that size is what bench/agent measures; the floor of
// Download is that plus one poll. KX_BENCH_TMP picks the folder for the files (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KXFuse/KXFileHandle.h"
#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXHostServices.h"
#include "common/log.h"
#include "platform/files.h"

void notifyDirectoryChange(const char*, int) {}
void checkAgentProcess() {}

namespace {

constexpr int kSmallFiles = 200;
constexpr int kLargeFiles = 4;
constexpr size_t kSmallSize = 4096;
constexpr size_t kLargeSize = 64u << 20;

std::string fileName(const char* prefix, int i) {
    char name[32];
    snprintf(name, sizeof(name), "%s%04d.bin", prefix, i);
    return name;
}

void writeFile(const std::string& path, size_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, 'k');
    for (size_t done = 0; done < size; done += chunk.size()) {
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    }
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "download_bench: %s\n", what);
    exit(1);
}

// The agent with its server of small and large files, the file system over it, and a space of
// local-only files of the benchmark's own.
class World {
public:
    World() {
        const char* base = getenv("KX_BENCH_TMP");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bench-dl-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            die("mkdtemp failed");
        }
        m_dir = pattern;
        for (const char* sub : {"/pipe", "/fuse", "/local/Team", "/holding/Private"}) {
            std::filesystem::create_directories(m_dir + sub);
        }
        // A pipe folder must be the user's alone.
        std::filesystem::permissions(m_dir + "/pipe", std::filesystem::perms::owner_all);
        for (int i = 0; i < kSmallFiles; ++i) {
            writeFile(m_dir + "/server/Team/small/" + fileName("s", i), kSmallSize);
        }
        for (int i = 0; i < kLargeFiles; ++i) {
            writeFile(m_dir + "/server/Team/large/" + fileName("l", i), kLargeSize);
        }
        writeFile(m_dir + "/holding/Private/p.txt", 100);
        setenv("KX_PIPE_DIR", (m_dir + "/pipe").c_str(), 1);
        logInit((m_dir + "/fuse.log").c_str(), 0);
        startAgent();
        m_fs = std::make_unique<KXFileSystem>("\\\\.\\pipe\\kx-bench-dl", m_dir + "/agent.sqlite",
                                              m_dir + "/fuse", 0);
        // The agent's SpaceAdded event enters the space.
        uint32_t inode = 0;
        if (!waitFor([&] { return m_fs->getFile("/Team", inode); }, 60)) {
            die("the space did not arrive");
        }
        std::lock_guard<std::mutex> lock(m_fs->mutex());
        if (!m_fs->root()->addSpace(m_dir + "/holding/", "Private", 999999)) {
            die("the private space could not be entered");
        }
    }
    ~World() {
        m_fs.reset();
        if (m_agent > 0) {
            kill(m_agent, SIGTERM);
            waitpid(m_agent, nullptr, 0);
        }
        logInit(nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    KXFileSystem& fs() { return *m_fs; }

    uint32_t inodeOf(const std::string& path) {
        uint32_t inode = 0;
        if (!m_fs->getFile(path.c_str(), inode)) {
            die(("no " + path).c_str());
        }
        return inode;
    }

private:
    void startAgent() {
        m_agent = fork();
        if (m_agent == 0) {
            int log = open((m_dir + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            std::string agent = std::string(KX_SOURCE_DIR) + "/agent/kx-agent";
            std::string server = m_dir + "/server", local = m_dir + "/local",
                        db = m_dir + "/agent.sqlite";
            execl("/usr/bin/python3", "python3", agent.c_str(), "--server", server.c_str(),
                  "--local", local.c_str(), "--db", db.c_str(), "--pipe", "kx-bench-dl",
                  (char*)nullptr);
            _exit(127);
        }
        const std::string socket = m_dir + "/pipe/kx-bench-dl";
        if (m_agent < 0 || !waitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 60)) {
            die("kx-agent did not start");
        }
    }

    std::string m_dir;
    pid_t m_agent = -1;
    std::unique_ptr<KXFileSystem> m_fs;
};

std::unique_ptr<World> g_world;

World& world() {
    if (!g_world) {
        g_world = std::make_unique<World>();
    }
    return *g_world;
}

void BM_Download(benchmark::State& state) {
    const bool small = state.range(0) == static_cast<int64_t>(kSmallSize);
    World& w = world();
    std::vector<uint32_t> inodes;
    for (int i = 0; i < (small ? kSmallFiles : kLargeFiles); ++i) {
        inodes.push_back(w.inodeOf(std::string(small ? "/Team/small/" : "/Team/large/") +
                                   fileName(small ? "s" : "l", i)));
    }
    size_t next = 0;
    for (auto _ : state) {
        if (next == inodes.size() || !w.fs().download(inodes[next++])) {
            state.SkipWithError("download failed or no file left");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(next) * state.range(0));
}

void openClose(benchmark::State& state, uint32_t inode) {
    for (auto _ : state) {
        KXFileHandle handle(world().fs(), inode, KX_O_RDONLY, true);
        if (handle.descriptor() < 0) {
            state.SkipWithError("the local copy did not open");
            break;
        }
        handle.close();
    }
}

void BM_OpenCloseKnown(benchmark::State& state) {
    World& w = world();
    // The last small file, downloaded once outside the timing.
    const uint32_t inode = w.inodeOf("/Team/small/" + fileName("s", kSmallFiles - 1));
    if (!w.fs().download(inode)) {
        state.SkipWithError("download failed");
        return;
    }
    openClose(state, inode);
}

void BM_OpenCloseLocal(benchmark::State& state) {
    openClose(state, world().inodeOf("/Private/p.txt"));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Download", BM_Download)
        ->Arg(static_cast<int64_t>(kSmallSize))
        ->Iterations(kSmallFiles - 1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Download", BM_Download)
        ->Arg(static_cast<int64_t>(kLargeSize))
        ->Iterations(kLargeFiles)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenCloseKnown", BM_OpenCloseKnown)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("OpenCloseLocal", BM_OpenCloseLocal)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}
