// getFileById from other threads, as the auto-delete thread calls it (tree mutex only), while a
// writer edits the tree under the file-system mutex and the tree mutex. Run in the sanitizer
// build as well, where a reader seeing a map mid-change shows as a fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "KXFuse/KXFile.h"
#include "support/tree_fixture.h"

namespace {

using treetest::TreeTest;

class TreeConcurrencyTest : public TreeTest {};

TEST_F(TreeConcurrencyTest, GetFileByIdReadersWhileAWriterEdits) {
    // Stands in for the engine's file-system mutex.
    std::mutex fileSystemMutex;
    KXFolder* docs = addSpace("Docs", 7);
    KXFolder* team = addSpace("Team", 8);
    KXFile* pinned = add(docs, "pinned", false, 1);
    const uint32_t pinnedInode = pinned->inode();
    constexpr uint32_t kIds = 64;  // ids 2..kIds+1 come and go

    std::atomic<bool> done{false};
    std::atomic<long> hits{0};
    std::atomic<int> faults{0};
    auto reader = [&](uint32_t seed) {
        std::mt19937 random(seed);
        while (!done.load()) {
            if (m_root->getFileById(1) == nullptr || m_root->getInode(pinnedInode) == nullptr) {
                ++faults;
            }
            uint32_t id = 2 + random() % kIds;
            if (m_root->getFileById(id) == nullptr) {
                continue;
            }
            // The node may go before the next line; its state is read only after a fresh
            // lookup under the file-system mutex, as the auto-delete pass does.
            std::lock_guard<std::mutex> fs(fileSystemMutex);
            KXFile* node = m_root->getFileById(id);
            if (node != nullptr) {
                if (node->fileId() != id) {
                    ++faults;
                }
                ++hits;
            }
        }
    };
    std::vector<std::thread> readers;
    for (uint32_t i = 0; i < 3; ++i) {
        readers.emplace_back(reader, 100 + i);
    }

    std::mt19937 random(7);
    std::vector<KXFile*> live;
    uint32_t nextName = 0;
    // On a busy machine the readers may not run at all during the first steps: the edits go on
    // until one of them has seen a node (within a generous bound), so that they did overlap.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int step = 0;
         step < 20000 || (hits.load() == 0 && std::chrono::steady_clock::now() < giveUp);
         ++step) {
        std::lock_guard<std::mutex> fs(fileSystemMutex);
        uint32_t choice = random() % 4;
        if (choice <= 1 || live.empty()) {
            KXFolder* parent = random() % 2 == 0 ? docs : team;
            uint32_t id = 2 + random() % kIds;
            std::string name = "n" + std::to_string(nextName++);
            KXFile* node = m_root->createFile(parent->inode(), name, nullptr, random() % 3 == 0,
                                              parent->spaceId(), id);
            m_root->addToCache(parent, node);
            live.push_back(node);
        } else if (choice == 2) {
            size_t at = random() % live.size();
            KXFile* node = live[at];
            auto* parent = static_cast<KXFolder*>(m_root->getInode(node->parentInode()));
            m_root->removeFile(parent, node->inode());
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            KXFile* node = live[random() % live.size()];
            KXFolder* from = static_cast<KXFolder*>(m_root->getInode(node->parentInode()));
            KXFolder* to = from == docs ? team : docs;
            m_root->moveFile(from, to, node);
            if (node->fileId() != 0) {
                node->clearFileId();
            } else {
                m_root->setKestrelixIds(node, node->spaceId(), 2 + random() % kIds);
            }
        }
    }
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

}  // namespace
