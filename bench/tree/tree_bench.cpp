// Lookups of the file tree as they grow: a name in one folder (bisection), a path walk down
// nested folders (one bisection per component), and a node by agent file id (ordered map). All
// three should grow logarithmically with the number of nodes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KXFuse/KXFile.h"
#include "common/log.h"

namespace {

// One tree at a time: the caches are process-wide.
class BenchTree {
public:
    BenchTree() {
        logInit("/dev/null", 0);
        char pattern[] = "/tmp/kx-tree-bench-XXXXXX";
        m_holding = mkdtemp(pattern);
        std::filesystem::create_directories(m_holding + "/Docs");
        m_root = std::make_unique<KXRootFolder>();
        m_root->addSpace(m_holding, "Docs", 7);
        m_space = static_cast<KXFolder*>(m_root->getFile("Docs"));
    }
    ~BenchTree() {
        m_root.reset();
        std::filesystem::remove_all(m_holding);
    }
    KXFile* add(KXFolder* parent, const std::string& name, bool folder, uint32_t fileId) {
        KXFile* node = m_root->createFile(parent->inode(), name, nullptr, folder,
                                          parent->spaceId(), fileId);
        m_root->addToCache(parent, node);
        return node;
    }
    KXRootFolder& root() { return *m_root; }
    KXFolder* space() { return m_space; }

private:
    std::string m_holding;
    std::unique_ptr<KXRootFolder> m_root;
    KXFolder* m_space = nullptr;
};

// Names that sort in the order they are made, so that building appends to the child list.
std::string nameOf(uint32_t i) {
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "n%08u", i);
    return buffer;
}

void BM_NameLookupInFolder(benchmark::State& state) {
    const auto children = static_cast<uint32_t>(state.range(0));
    BenchTree tree;
    auto* folder = static_cast<KXFolder*>(tree.add(tree.space(), "big", true, 0));
    for (uint32_t i = 0; i < children; ++i) {
        tree.add(folder, nameOf(i), false, 0);
    }
    std::mt19937 random(1);
    std::vector<std::string> probes;
    for (int i = 0; i < 1024; ++i) {
        probes.push_back(nameOf(random() % children));
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(folder->getFile(probes[next++ & 1023]));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NameLookupInFolder)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

// A walk of `depth` nested folders, each holding `siblings` other folders beside the one walked.
void BM_PathWalk(benchmark::State& state) {
    const auto depth = static_cast<uint32_t>(state.range(0));
    const auto siblings = static_cast<uint32_t>(state.range(1));
    BenchTree tree;
    KXFolder* folder = tree.space();
    std::string path = "/Docs";
    for (uint32_t level = 0; level < depth; ++level) {
        for (uint32_t i = 0; i < siblings; ++i) {
            tree.add(folder, nameOf(i * 2), true, 0);
        }
        std::string name = nameOf(siblings);  // sorts among the siblings
        folder = static_cast<KXFolder*>(tree.add(folder, name + "x", true, 0));
        path += "/" + name + "x";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree.root().findPath(path));
    }
}
BENCHMARK(BM_PathWalk)->ArgsProduct({{5, 10, 20}, {0, 1000}});

// getFileById in a tree of N nodes: 1000 folders' worth of files, ids in random order.
void BM_GetFileById(benchmark::State& state) {
    const auto nodes = static_cast<uint32_t>(state.range(0));
    BenchTree tree;
    std::vector<uint32_t> ids(nodes);
    for (uint32_t i = 0; i < nodes; ++i) {
        ids[i] = i + 1;
    }
    std::mt19937 random(2);
    std::shuffle(ids.begin(), ids.end(), random);
    const uint32_t perFolder = 1000;
    KXFolder* folder = nullptr;
    for (uint32_t i = 0; i < nodes; ++i) {
        if (i % perFolder == 0) {
            folder = static_cast<KXFolder*>(tree.add(tree.space(), nameOf(i), true, 0));
        }
        tree.add(folder, nameOf(i), false, ids[i]);
    }
    std::vector<uint32_t> probes;
    for (int i = 0; i < 4096; ++i) {
        probes.push_back(1 + random() % nodes);
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree.root().getFileById(probes[next++ & 4095]));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GetFileById)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
