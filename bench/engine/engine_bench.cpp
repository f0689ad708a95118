// The engine's listing and lookup costs over a real agent database and real local files, at three
// folder sizes so that the growth shows. The folder /Team/big holds N entries: all N are rows of
// the agent database (in WAL mode, with the agent's (SpaceID, Path) index in the UTF16 collation),
// and every second one also has a local copy on disk, so the first listing runs the disk scan, the
// database query and the merge of both.
//
//   FirstListing   openDir + readDir of every entry + release, the folder (and its space) not
//                  loaded yet: the space is entered again before each iteration, outside the timing
//   ListingQuery   the agent-database query alone, as the first listing runs it
//   SecondListing  the same listing once the folder is loaded
//   DeepLookup     getFile of /Team/big/e000000/d2/.../d8/f.txt (10 folders) once loaded
//
// No agent runs: the client's observer finds no pipe and retries now and then, which costs
// nothing measurable. The log goes to a file in the benchmark's temp folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXHostServices.h"
#include "common/log.h"
#include "connections/DBCon.h"
#include "support/agent_db.h"

// The host's services: nothing to notify and no agent to watch here.
void notifyDirectoryChange(const char*, int) {}
void checkAgentProcess() {}

namespace {

constexpr uint32_t kSpaceId = 7;
const char* const kDeepPath = "/Team/big/e000000/d2/d3/d4/d5/d6/d7/d8/f.txt";

std::string entryName(int i) {
    char name[16];
    snprintf(name, sizeof(name), "e%06d", i);
    return name;
}

// One folder size: the temp folder with the agent database, the local copies and fuse.sqlite,
// and the file system built over them.
class World {
public:
    explicit World(int entries) : m_entries(entries) {
        const char* base = getenv("KX_BENCH_TMP");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bench-engine-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        m_dir = pattern;
        std::filesystem::create_directories(m_dir + "/pipe");
        // A pipe folder must be the user's alone.
        std::filesystem::permissions(m_dir + "/pipe", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(m_dir + "/fuse");
        std::filesystem::create_directories(holding() + "Team/big");
        setenv("KX_PIPE_DIR", (m_dir + "/pipe").c_str(), 1);
        m_logFile = m_dir + "/fuse.log";
        logInit(m_logFile.c_str(), 0);
        buildDatabase();
        buildDisk();
        m_fs = std::make_unique<KXFileSystem>("\\\\.\\pipe\\kx-bench-no-agent", dbPath(),
                                              m_dir + "/fuse", 0);
        enterSpace();
    }
    ~World() {
        m_fs.reset();
        logInit(nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    int entries() const { return m_entries; }
    KXFileSystem& fs() { return *m_fs; }
    std::string dbPath() const { return m_dir + "/agent.sqlite"; }
    std::string holding() const { return m_dir + "/local/"; }

    // The space folder anew, not loaded, as after the space was added.
    void enterSpace() {
        std::lock_guard<std::mutex> lock(m_fs->mutex());
        m_fs->root()->removeSpace(kSpaceId);
        m_fs->root()->addSpace(holding(), "Team", kSpaceId);
    }

private:
    void buildDatabase() {
        AgentDbWriter db(dbPath());
        auto add = [&](const std::string& folder, const std::string& name, int flags) {
            db.add(kSpaceId, folder, name, flags, 100 + (db.lastId() + 1) % 1000);
        };
        add("/", "big", 5);
        for (int i = 0; i < m_entries; ++i) {
            add("/big/", entryName(i), i == 0 ? 5 : 4);
        }
        std::string folder = "/big/e000000/";
        for (int d = 2; d <= 8; ++d) {
            const std::string name = "d" + std::to_string(d);
            add(folder, name, 5);
            folder += name + "/";
        }
        add(folder, "f.txt", 4);
    }

    // Every second entry has a local copy (e000000, the folder, among them).
    void buildDisk() {
        const std::string folder = holding() + "Team/big/";
        std::filesystem::create_directories(folder + entryName(0));
        for (int i = 2; i < m_entries; i += 2) {
            int fd = open((folder + entryName(i)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0 || write(fd, "local", 5) != 5) {
                perror("local copy");
                exit(1);
            }
            close(fd);
        }
    }

    int m_entries;
    std::string m_dir;
    std::string m_logFile;
    std::unique_ptr<KXFileSystem> m_fs;
};

// One world at a time: the tree's caches are the process's, as on the drive.
std::unique_ptr<World> g_world;

World& world(int entries) {
    if (!g_world || g_world->entries() != entries) {
        g_world.reset();
        g_world = std::make_unique<World>(entries);
    }
    return *g_world;
}

// Lists the folder; the number of entries read, "." and ".." included.
int64_t listBig(KXFileSystem& fs) {
    DirHandle* handle = fs.openDir("/Team/big");
    if (handle == nullptr) {
        return -1;
    }
    int32_t offset = 0;
    DirEntry entry;
    int64_t read = 0;
    while (fs.readDir(handle, offset, entry)) {
        ++read;
    }
    fs.releaseDirHandle(handle);
    return offset == 0 ? read : -1;
}

void countEntries(benchmark::State& state, int entries) {
    state.counters["entries/s"] = benchmark::Counter(
        double(state.iterations()) * entries, benchmark::Counter::kIsRate);
}

void BM_FirstListing(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        w.enterSpace();
        state.ResumeTiming();
        if (listBig(w.fs()) != w.entries() + 2) {
            state.SkipWithError("listing incomplete");
            break;
        }
    }
    countEntries(state, w.entries());
}

void BM_ListingQuery(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        FuseDBCon con(w.dbPath());
        Json::Value listing = con.getFolderEntries(kSpaceId, "/big");
        if (con.isError() || static_cast<int>(listing.size()) != w.entries()) {
            state.SkipWithError("query failed");
            break;
        }
        benchmark::DoNotOptimize(listing);
    }
    countEntries(state, w.entries());
}

void BM_SecondListing(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    if (listBig(w.fs()) < 0) {
        state.SkipWithError("first listing failed");
        return;
    }
    for (auto _ : state) {
        if (listBig(w.fs()) != w.entries() + 2) {
            state.SkipWithError("listing incomplete");
            break;
        }
    }
    countEntries(state, w.entries());
}

void BM_DeepLookup(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    uint32_t inode = 0;
    if (!w.fs().getFile(kDeepPath, inode)) {
        state.SkipWithError("deep lookup failed");
        return;
    }
    for (auto _ : state) {
        w.fs().getFile(kDeepPath, inode);
        benchmark::DoNotOptimize(inode);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Size by size, so that each folder is built once.
    for (int entries : {1000, 10000, 100000}) {
        benchmark::RegisterBenchmark("FirstListing", BM_FirstListing)
            ->Arg(entries)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("ListingQuery", BM_ListingQuery)
            ->Arg(entries)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SecondListing", BM_SecondListing)
            ->Arg(entries)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("DeepLookup", BM_DeepLookup)
            ->Arg(entries)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}
