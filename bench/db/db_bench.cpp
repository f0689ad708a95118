// The two agent-database queries on a database of a real agent's size: 500,000 tbl_file rows with
// the agent's index on (SpaceID, Path) in the UTF16 collation, written in WAL mode as the agent
// keeps it. Each iteration is one operation as the agent client runs it: a new connection, the
// query, the close.
//
//   space 1: the folder /big with 10,000 entries, and 3,900 folders of 100 entries beside it
//   space 2: the tree /tree, 100,000 files in 1,000 folders three levels deep, none of them a
//            plain agent file (bit 0x40 set), so the test must look at the whole tree; and
//            /plain, the same shape with plain files, where the first row found ends the test
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "connections/DBCon.h"
#include "support/agent_db.h"

namespace {

constexpr int kRows = 500000;
constexpr int kBigFolder = 10000;
constexpr int kTreeFiles = 100000;

class AgentDatabase {
public:
    AgentDatabase() {
        const char* base = getenv("KX_BENCH_TMP");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bench-db-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        m_dir = pattern;
        m_path = m_dir + "/agent.sqlite";
        build();
    }
    ~AgentDatabase() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    void build() {
        AgentDbWriter db(m_path);
        auto add = [&](int space, const std::string& folder, int flags) {
            const int id = db.lastId() + 1;
            db.add(space, folder, "file-" + std::to_string(id) + ".dat", flags, id * 7);
        };
        for (int i = 0; i < kBigFolder; ++i) {
            add(1, "/big/", i % 10 == 0 ? 5 : 4);
        }
        auto tree = [&](const std::string& top, int flags) {
            for (int i = 0; i < kTreeFiles; ++i) {
                const int leaf = i / 100;
                add(2,
                    top + "/d" + std::to_string(leaf / 100) + "/e" + std::to_string(leaf / 10 % 10) +
                        "/f" + std::to_string(leaf % 10) + "/",
                    flags);
            }
        };
        tree("/tree", 0x44);
        tree("/plain", 4);
        for (int folder = 0; db.lastId() < kRows; ++folder) {
            const std::string path = "/other/folder-" + std::to_string(folder) + "/";
            for (int i = 0; i < 100 && db.lastId() < kRows; ++i) {
                add(1, path, 4);
            }
        }
    }

    std::string m_dir;
    std::string m_path;
};

const AgentDatabase& database() {
    static AgentDatabase db;
    return db;
}

void BM_GetFolderEntries(benchmark::State& state) {
    const std::string& path = database().path();
    for (auto _ : state) {
        FuseDBCon con(path);
        Json::Value listing = con.getFolderEntries(1, "/big");
        if (con.isError() || listing.size() != kBigFolder) {
            state.SkipWithError(con.getError().c_str());
            break;
        }
        benchmark::DoNotOptimize(listing);
    }
    state.counters["entries/s"] =
        benchmark::Counter(double(state.iterations()) * kBigFolder, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetFolderEntries)->Unit(benchmark::kMillisecond);

void BM_HasOnlyLocalFiles(benchmark::State& state) {
    const std::string& path = database().path();
    const bool plain = state.range(0) != 0;
    for (auto _ : state) {
        FuseDBCon con(path);
        bool onlyLocal = con.hasOnlyLocalFiles(2, plain ? "/plain" : "/tree");
        if (con.isError() || onlyLocal == plain) {
            state.SkipWithError(con.isError() ? con.getError().c_str() : "wrong answer");
            break;
        }
        benchmark::DoNotOptimize(onlyLocal);
    }
    state.SetLabel(plain ? "agent file found" : "whole tree, none found");
}
BENCHMARK(BM_HasOnlyLocalFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The cost every operation pays before its query: open, both collations, close.
void BM_OpenOnly(benchmark::State& state) {
    const std::string& path = database().path();
    for (auto _ : state) {
        FuseDBCon con(path);
        benchmark::DoNotOptimize(con.openDatabase());
    }
}
BENCHMARK(BM_OpenOnly)->Unit(benchmark::kMicrosecond);

// What the file system pays for one open and one close of a file the agent knows and has a local
// copy of: the open's count update, the close's update and the delete of the row of a file the
// agent has not marked as cached. Arg 1 runs them on one connection kept for all and renewed at
// each call, as the agent client does; arg 0 on a new connection for each call, with a connection
// held open beside them so that the write-ahead log is not folded back at every close (the
// client's former way).
void BM_FuseOpenAndClose(benchmark::State& state) {
    const bool kept = state.range(0) != 0;
    const char* base = getenv("KX_BENCH_TMP");
    std::string dir = std::string(base != nullptr ? base : "/tmp") + "/bench-fuse-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string path = dir + "/fuse.sqlite";
    {
        FuseDBCon init(path);
        if (!init.initFuseDatabase()) {
            state.SkipWithError(init.getError().c_str());
        }
    }
    FuseDBCon holder(path);
    holder.holdOpen();
    uint32_t fileId = 0;
    for (auto _ : state) {
        const uint32_t id = ++fileId % 1000 + 1;
        if (kept) {
            // Renewed at each of the two calls, as the client does.
            holder.renew();
            holder.openAutoDeleteFile(id, true);
            holder.renew();
            holder.closeAutoDeleteFile(id);
            holder.deleteAutoDeleteFile(id);
            continue;
        }
        {
            FuseDBCon open(path);
            open.openAutoDeleteFile(id, true);
        }
        {
            FuseDBCon close(path);
            close.closeAutoDeleteFile(id);
            close.deleteAutoDeleteFile(id);
        }
    }
    if (holder.isError()) {
        state.SkipWithError(holder.getError().c_str());
    }
    state.SetLabel(kept ? "one kept connection" : "a connection per operation");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_FuseOpenAndClose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
