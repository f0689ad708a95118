// Real mounts for the host's tests: a FuseBridge of the test's own (not g_bridge, which exists once
// per process) runs its mount loop on a thread over the model operation table, at a drive letter
// in a drives folder of the test's own (KX_DRIVES_DIR), with the log in a file of the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/support/fuse_device.h"
#include "host/FuseBridge.h"
#include "support/model_ops.h"

namespace hosttest {

constexpr const char* kProduct = "kxhosttest";

// Polls every 5 ms until the condition holds or the time is up.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000);
// True when a mount of the test product is at the folder (in this mount namespace).
bool mountedAt(const std::string& folder);
// The whole text of a file ("" when missing).
std::string readText(const std::string& path);
// Runs a program (searched on the PATH) to its end, killing it after the time limit; its exit
// code, or -1.
int runProgram(const std::vector<std::string>& argv, int timeoutMs = 20000);

// A temp folder of the test (under $KX_TEST_TMP), KX_DRIVES_DIR pointing into it, the log in it,
// and the model table reset.
class HostTest : public ::testing::Test {
protected:
    HostTest();
    ~HostTest() override;

    // Starts bridge.main on a thread with the table (the model's unless given) and waits until
    // the table's init has run and the drive is mounted; false with the reason in `error`
    // otherwise. Once it returns true, what the loop's thread did up to init is visible to the
    // caller.
    bool mount(char letter = 'H', const FuseOperations* table = nullptr);
    // True once the mount loop has returned; its result in `result`.
    bool waitReturned(int timeoutMs = 20000);
    // Stops the mount loop through its stop event and waits for it (no-op when it returned).
    void unmount();

    // The drive's folder, and a path on it.
    std::string drive() const { return drivesDir + "/" + letter_; }
    std::string path(const std::string& relative) const { return drive() + relative; }
    std::string log() const { return readText(logFile); }
    int logCount(const std::string& needle) const;

    std::string base;
    std::string drivesDir;
    std::string logFile;
    std::string error;
    FuseOperations ops;
    FuseBridge bridge;
    std::atomic<bool> returned{false};
    std::atomic<int> result{-1000};
    std::thread::id loopThread;  // the thread that ran the mount loop

private:
    std::string letter_ = "H";
    FuseOperations table_{};  // the table the loop runs: the given one behind the fixture's init
    std::thread runner_;
};

}  // namespace hosttest
