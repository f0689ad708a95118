#include "support/host_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "kit/CallbackFileSystem.h"

extern char** environ;

namespace hosttest {

namespace {

// The mount event runs the table's init on the loop's thread; the mount showing in /proc is
// ordered after it only through the kernel, which gives the test's thread no order over what the
// loop's thread wrote (the table, the file system init makes). The fixture's init runs the
// table's and then publishes that it ran, so that the test reads those only after acquiring it.
void* (*g_tableInit)(FuseConnInfo*) = nullptr;
std::atomic<bool> g_initRan{false};

void* publishingInit(FuseConnInfo* conn) {
    void* data = g_tableInit(conn);
    g_initRan.store(true, std::memory_order_release);
    return data;
}

}  // namespace

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // One more look after the deadline, so a condition that came true in the meantime
            // still counts.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool mountedAt(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // In mountinfo the file system type follows a lone dash, here " - fuse.kxhosttest ". The
    // closing space keeps a longer type name from matching.
    std::string type = std::string(" - fuse.") + kProduct + " ";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        // The fifth field is the mount point. The kernel writes a space in it as \040, so a folder
        // with a space in its path would not compare equal.
        fields >> id >> parent >> dev >> root >> point;
        if (point == folder && line.find(type) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

int runProgram(const std::vector<std::string>& argv, int timeoutMs) {
    // The copies give writable strings for the char* array; args must not change while cargs
    // points into it.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (std::string& a : args) {
        cargs.push_back(&a[0]);
    }
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a program that reads it gets end of file instead of waiting on
    // the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A program ended by a signal has no exit code and gives -1, as a failed start does.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The wait after the kill reaps the child, so no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

HostTest::HostTest() {
    const char* tmp = getenv("KX_TEST_TMP");
    std::string root = std::filesystem::absolute(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    std::filesystem::create_directories(root);
    std::string pattern = root + "/host-XXXXXX";
    // mkdtemp writes the chosen name over the Xs in place, so pattern is the real folder
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp under " << root << " failed";
    }
    base = pattern;
    drivesDir = base + "/drives";
    logFile = base + "/host.log";
    setenv("KX_DRIVES_DIR", drivesDir.c_str(), 1);
    logInit(logFile.c_str(), 2);
    // The model's state is shared by the whole process; without this a test would see the calls
    // and nodes of the one before.
    model::reset();
    ops = model::table();
    bridge.kit()->Initialize(kProduct);
}

HostTest::~HostTest() {
    unmount();
    if (runner_.joinable()) {
        // Destroying a std::thread that is still joinable would terminate the process on the spot.
        runner_.detach();  // hung: the process ends with the failure reported
    }
    logInit(nullptr, 0);
    if (mountedAt(drive())) {
        // Must come before remove_all, which would otherwise walk into the mounted drive.
        // MNT_DETACH works even while the mount is busy.
        umount2(drive().c_str(), MNT_DETACH);
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

bool HostTest::mount(char letter, const FuseOperations* table) {
    letter_ = std::string(1, letter);
    table_ = table != nullptr ? *table : ops;
    g_tableInit = table_.init;
    g_initRan.store(false);
    if (table_.init != nullptr) {
        table_.init = publishingInit;
    }
    const FuseOperations* use = &table_;
    runner_ = std::thread([this, use] {
        loopThread = std::this_thread::get_id();
        std::string program = "ferrylinker", point = letter_ + ":";
        char* argv[] = {&program[0], &point[0], nullptr};
        result = bridge.main(2, argv, use, nullptr);
        returned = true;
    });
    bool withInit = g_tableInit != nullptr;
    auto initRan = [&] { return !withInit || g_initRan.load(std::memory_order_acquire); };
    if (!waitFor([&] { return (initRan() && mountedAt(drive())) || returned; })) {
        error = "the drive did not appear at " + drive();
        return false;
    }
    if (returned) {
        error = "the mount loop returned " + std::to_string(result.load());
        return false;
    }
    return true;
}

bool HostTest::waitReturned(int timeoutMs) {
    if (!waitFor([&] { return returned.load(); }, timeoutMs)) {
        return false;
    }
    // A second call finds the thread already joined and just answers true.
    if (runner_.joinable()) {
        runner_.join();
    }
    return true;
}

void HostTest::unmount() {
    if (!runner_.joinable()) {
        return;
    }
    // A loop that has ended by itself needs no stop, just the join below.
    if (!returned) {
        bridge.unmountDrive(0, "");
    }
    EXPECT_TRUE(waitReturned()) << "the mount loop did not return";
}

int HostTest::logCount(const std::string& needle) const {
    std::string text = log();
    int n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace hosttest
