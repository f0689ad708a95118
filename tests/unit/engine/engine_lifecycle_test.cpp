// Construction and destruction of the file-system object against a real agent.
#include <dirent.h>

#include "support/engine_fixture.h"
#include "common/KXFSException.h"
#include "platform/kx_errno.h"

namespace {

// Threads of this process, from /proc.
int threadCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

class Lifecycle : public EngineTest {};

TEST_F(Lifecycle, ConstructedObjectHasRootClientAndDefaultTimeout) {
    addSpace("Team");
    startAgent();
    startFileSystem();
    EXPECT_EQ(fs->downloadTimeout(), 4u);
    ASSERT_NE(fs->root(), nullptr);
    ASSERT_NE(fs->client(), nullptr);
    enterSpace("Team");
    NodeView space = view("/Team");
    ASSERT_TRUE(space.exists);
    EXPECT_TRUE(space.isFolder);
    EXPECT_FALSE(space.isLoaded);
    EXPECT_EQ(space.spaceId, spaceId("Team"));
    fs.reset();  // stops the client's threads before the agent goes
}

// The observer stores the agent's download timeout through the slot that takes no lock, possibly
// while the constructor still runs; the constructor's default must not overwrite it.
TEST_F(Lifecycle, AgentsDownloadTimeoutReplacesTheDefault) {
    addSpace("Team");
    startAgent("{\"downloadTimeout\": 10}");
    startFileSystem();
    EXPECT_TRUE(waitUntil([&] { return fs->downloadTimeout() == 10u; }, 20000))
        << "download timeout: " << fs->downloadTimeout();
}

TEST_F(Lifecycle, FailedFuseDatabaseStopsTheClientAndThrows888) {
    addSpace("Team");
    startAgent();
    int before = threadCount();
    // A regular file where the folder of fuse.sqlite should be: the database cannot be made.
    writeFile(tmp.file("not-a-folder"), "x");
    try {
        KXFileSystem failing(agent.pipePath(), agent.dbPath(), tmp.file("not-a-folder"), 0,
                             fastTimings());
        FAIL() << "the constructor did not fail";
    } catch (const KXFSException& e) {
        EXPECT_EQ(e.error(), KX_EINTERNAL);
        EXPECT_EQ(e.line(), 121);
        EXPECT_EQ(e.message(), "Failed to initialize FUSE database");
        EXPECT_EQ(e.sourceFile(), "KXFileSystem");
    }
    // The client's threads were joined before the exception left: none is left behind.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }, 10000))
        << "threads before: " << before << ", now: " << threadCount();
}

}  // namespace
