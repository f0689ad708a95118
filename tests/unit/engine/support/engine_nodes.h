// Helpers of the engine tests that download and open files: a space "Team" with server files
// and local-only files, lookups through the engine, and access to a node under the file-system
// mutex.
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "KXFuse/KXFile.h"
#include "engine_fixture.h"

class NodeTest : public EngineTest {
protected:
    using Files = std::vector<std::pair<std::string, std::string>>;

    // The space "Team" with the server files, the agent, the file system and the space in the
    // tree. Local files go below the holding folder (default: the agent's local folder); the
    // space's local folder is made there.
    void startTeam(const Files& serverFiles, const Files& localFiles = {},
                   const std::string& holding = "") {
        addSpace("Team");
        putLocalFolder("Team", "/", holding);
        for (const auto& file : serverFiles) {
            putServer("Team", file.first, file.second);
        }
        for (const auto& file : localFiles) {
            putLocal("Team", file.first, file.second, holding);
        }
        startAgent();
        startFileSystem();
        enterSpace("Team", holding);
    }

    uint32_t inodeOf(const std::string& path, bool* isLocal = nullptr) {
        uint32_t inode = 0;
        EXPECT_TRUE(fs->getFile(path.c_str(), inode, isLocal)) << path << " errno " << errno;
        return inode;
    }

    // Runs fn on the node under the file-system mutex.
    template <typename Fn>
    void withNode(uint32_t inode, Fn fn) {
        std::lock_guard<std::mutex> lock(fs->mutex());
        KXFile* node = fs->root()->getInode(inode);
        ASSERT_NE(node, nullptr) << "inode " << inode;
        fn(node);
    }

    size_t downloadRequests() { return agent.requestsMatching("action=download").size(); }
};
