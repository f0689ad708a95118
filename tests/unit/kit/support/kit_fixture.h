// Real mounts for the kit's tests: a temp folder per test as the drives folder, the memory host
// mounted at a drive letter, processes run against it with a time bound, and a watchdog that
// ends the test process (so that the kernel drops the mount) should a test ever hang.
#pragma once

#include <functional>
#include <memory>
#include <sys/types.h>
#include <string>
#include <vector>

#include "common/support/fuse_device.h"
#include "kit/CallbackFileSystem.h"
#include "support/memory_host.h"

namespace kittest {

// The product name of this test process ("kxkittest-<pid>"; its helper processes take their
// parent's), so that copies of the suite running at once never meet in each other's mounts.
const char* testProduct();

// Initialize with the test product (the product name is the process's).
void initializeKit();

// The drive's path of a path relative to the mount ("a/b.txt" to "\\a\\b.txt"; ASCII).
std::u16string drivePath(const std::string& relative);

// A new empty folder under $KX_TEST_TMP (or /tmp), removed by removeTree.
std::string makeTempFolder(const std::string& tag);
void removeTree(const std::string& path);

// Polls the condition every 10 ms until it holds or the time is up.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

// True when a mount of the test product is at the folder.
bool mountedAt(const std::string& folder);

struct ProcessResult {
    int exitCode = -1;  // -1 when killed at the time limit or not started
    std::string output; // standard output and standard error together
};

// Runs a program (searched on the PATH) with extra environment entries ("NAME=value"), killing
// it after the time limit.
ProcessResult runProcess(const std::vector<std::string>& argv, int timeoutMs = 20000,
                         const std::vector<std::string>& extraEnv = {});

// Starts this test executable again as a helper process that runs one kit action (see
// kit_fixture.cpp), with its standard output on a pipe.
struct Helper {
    int pid = -1;
    int outFd = -1;
    // Reads the helper's output until it holds `text` (bounded).
    bool waitForOutput(const std::string& text, int timeoutMs);
    int wait(int timeoutMs);  // exit code, -1 on time-out (then killed)
    ~Helper();
};
std::unique_ptr<Helper> startHelper(const std::string& action, const std::string& drivesDir);

// The code of the kit error the call raised, 0 when it raised none.
int32_t codeOf(const std::function<void()>& call);

// Up to `count` bytes at the position ("" on a failure).
std::string readAt(int fd, size_t count, off_t at);

// The names `ls -A` shows in the folder, in its order.
std::vector<std::string> listedNames(const std::string& folder);

// One storage of the memory host at drive K:, in a folder of its own.
class KitMount {
public:
    explicit KitMount(double cacheSeconds = 1.0);
    ~KitMount();

    // Initialize, create, mount and attach; false (with the reason in `error`) on failure.
    bool start(char letter = 'K');
    // The host's own teardown: detach, unmount, destroy (each may fail after an outside unmount).
    void stop();

    std::string path(const std::string& relative) const { return root + "/" + relative; }
    // Every open got its close (releases reach the kit after close(2) has returned).
    bool balanced() {
        return waitFor([&] { return host.opens == host.closes; }, 20000);
    }

    std::string base;
    std::string drivesDir;
    std::string kitDir;
    std::string root;
    std::string error;
    MemoryHost host;
    CallbackFileSystem fs;
    double cache;
    bool attached = false;
};

}  // namespace kittest
