// The fixture of the engine's tests: a private temp folder (under KX_TEST_TMP) with its own
// KX_PIPE_DIR, the log captured at DEBUG, a real kx-agent over a server folder of the test, the
// agent database it writes, and a KXFileSystem constructed against them. Each test process gets
// its own folders and pipe names, so copies of a test can run side by side.
//
// Typical use:
//     addSpace("Team");                        // server/Team and the agent's local/Team
//     putServer("Team", "/docs/a.txt", "abc"); // before startAgent: indexed at the agent's start
//     startAgent();
//     startFileSystem();
//     enterSpace("Team");                      // the space folder in the tree, not loaded
//     uint32_t inode; ASSERT_TRUE(fs->getFile("/Team/docs/a.txt", inode));
//
// Space folders normally enter the tree through the agent's "SpaceAdded" events; enterSpace puts
// a space there at once (as that event would), so a test does not depend on when the event
// stream delivers. The agent takes up, within about 250 ms, any entry that appears in its own
// local folders without a database row; a test that needs an entry to stay local only puts it
// below a holding folder of its own (enterSpace(name, holdingFolder)).
//
// The host services are the recording double of host_double.h, reset for every test. Waits on a
// condition go through waitUntil(condition, timeoutMs) of client_support.h, which polls every few
// milliseconds up to a generous bound; the agent's control commands through `agent`
// (AgentProcess), and the captured log through `log` (LogCapture::count, LogCapture::text).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KXFuse/KXFileSystem.h"
#include "client/support/client_support.h"
#include "host_double.h"

class EngineTest : public ::testing::Test {
protected:
    EngineTest();
    // The file system goes first (its client's threads talk to the agent), then the agent.
    ~EngineTest() override;

    // --- The agent's spaces and files; rel is a path within the space beginning with '/'. -----
    // A space on the server, with its local folder (before startAgent).
    void addSpace(const std::string& name);
    // A server file (folders on the way made). Before startAgent it is written directly and
    // indexed at the start; afterwards it goes through the agent's "put" control command.
    void putServer(const std::string& space, const std::string& rel, const std::string& data = "");
    // A server folder, written directly (before startAgent only).
    void putServerFolder(const std::string& space, const std::string& rel);
    // A file below a local holding folder: <holding>/<space><rel> (folders on the way made).
    // The holding folder defaults to the agent's local folder.
    void putLocal(const std::string& space, const std::string& rel, const std::string& data = "",
                  const std::string& holding = "");
    void putLocalFolder(const std::string& space, const std::string& rel,
                        const std::string& holding = "");
    // The local path of rel in the space below the holding folder (default: the agent's).
    std::string localPath(const std::string& space, const std::string& rel = "/",
                          const std::string& holding = "") const;
    // A holding folder of the test's own that the agent never scans.
    std::string privateHolding() const { return tmp.file("holding"); }

    void startAgent(const std::string& settings = "{}");
    // Ids from the agent database (0 when unknown).
    uint32_t spaceId(const std::string& space);
    uint32_t fileId(const std::string& space, const std::string& rel);
    // Runs SQL on the agent database (collations registered, busy time-out 5 s); fails the test
    // on an error.
    void agentSql(const std::string& sql);

    // --- The file system -----------------------------------------------------------------------
    // Constructs fs against the agent's pipe and database (or another database), fuse.sqlite in
    // a folder of the test, auto-delete off, the client's periods shortened. The tree's inode
    // numbering starts over at 1 (the root); reset fs before starting another.
    void startFileSystem(const std::string& agentDbPath = "");
    // Waits until fs's observer has its event stream open at the agent. The agent sends its
    // events only to the streams open when they happen, and the observer sends the start-up
    // requests (settings, started) just before it opens the stream; both come later than
    // startFileSystem on a busy machine.
    bool waitForEventStream();
    // The client tests' short periods.
    static KXClientTimings fastTimings();
    // Puts the space's folder under the root, as its "SpaceAdded" event would, with its local
    // folder below the holding folder (default: the agent's local folder). A space already
    // entered with another holding folder is entered again (its subtree dropped).
    void enterSpace(const std::string& name, const std::string& holding = "");

    // --- Looking at the tree, under the file-system mutex ------------------------------------
    struct NodeView {
        bool exists = false;
        uint32_t inode = 0;
        uint32_t parentInode = 0;
        uint32_t spaceId = 0;
        uint32_t fileId = 0;
        bool isFolder = false;
        bool isLoaded = false;
        bool hasLocalCopy = false;
        bool isClicked = false;
        bool isCached = false;
        uint32_t mode = 0;
        uint32_t size = 0;
        int64_t mtime = 0;
        std::vector<std::string> children;  // names, in the folder's order
    };
    // What the tree holds at a tree path ('/' the root), without loading anything.
    NodeView view(const std::string& treePath);
    // Nodes in the tree besides the root.
    size_t nodeCount();

    TempDir tmp;
    PipeDir pipes;
    LogCapture log;
    AgentProcess agent;
    std::unique_ptr<KXFileSystem> fs;
};
