// The fixture of the operation layer's tests: the engine tests' fixture (a real kx-agent over a
// server folder of the test, a KXFileSystem built against it) with that file system installed as
// g_fileSystem, the space "Team" entered in the tree, and the caller of the host seam's double
// reset. Records made by open, create and opendir are released by the test before it ends.
#pragma once

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "ops/FuseOperations.h"

class OpsTest : public EngineTest {
protected:
    OpsTest();
    ~OpsTest() override;

    // Starts the agent (with the server and local files the test put first), the file system,
    // and enters "Team".
    void start(const std::string& settings = "{}");

    // A server file with a complete local copy of the same bytes (before start).
    void putLocalCopy(const std::string& space, const std::string& rel, const std::string& data);

    // The messages of the log lines with the given tag ("TRACE", "ERR", ...), in order.
    std::vector<std::string> messages(const std::string& tag) const;
    // Switches tracing on (configured level 3) or back to the fixture's level.
    void trace(bool on);

    // Download requests the agent has seen.
    size_t downloadRequests();
    // Sends a click on the file through the real click pipe; true when it was answered "OK".
    bool click(const std::string& space, const std::string& rel);
};

// A record as the host makes it, zeroed, with the given open flags.
FuseFileInfo record(int32_t flags = 0);

class KXFileHandle;
// The file handle that open or create put into the record.
KXFileHandle* handleIn(const FuseFileInfo& fi);
// kxfs_read of up to 256 bytes from offset 0: the bytes read, and the result when asked for.
std::string readAll(const char* path, FuseFileInfo& fi, int32_t* result = nullptr);
