#include "support/kit_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace kittest {

namespace {

std::atomic<int> g_folderCounter{0};

// Cuts the kernel's connections to this process's own mounts. A thread blocked on a request to
// its own mount can keep the process from exiting even after _exit; an aborted connection fails
// every pending request, so the process can end and CTest reports the failure instead of hanging.
void abortOwnMounts() {
    const char* connections = "/sys/fs/fuse/connections";
    bool mountedControl = false;
    // Must match the folder names makeTempFolder builds for the tag "drives": process 1234 looks
    // for "/kit-drives-1234-", so mounts of test processes running in parallel are left alone.
    std::string own = "/kit-drives-" + std::to_string(getpid()) + "-";
    std::vector<std::pair<std::string, std::string>> mounts;  // mount point, connection number
    {
        // The whole table is read and the file closed before the first unmount, because unmounting
        // changes the table being read.
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, dev, root, point;
            fields >> id >> parent >> dev >> root >> point;
            if (point.find(own) != std::string::npos && line.find(" - fuse.") != std::string::npos) {
                // The device field reads major:minor, and the minor number names the folder under
                // the connections directory: "0:52" gives "52".
                mounts.emplace_back(point, dev.substr(dev.find(':') + 1));
            }
        }
    }
    for (const auto& [point, minor] : mounts) {
        std::string abortFile = std::string(connections) + "/" + minor + "/abort";
        // The control file system may not be mounted, for example in a container. It is mounted
        // here when an abort file can't be written, and unmounted at the end if this function
        // mounted it.
        if (access(abortFile.c_str(), W_OK) != 0 && !mountedControl) {
            mountedControl = mount("fusectl", connections, "fusectl", 0, nullptr) == 0;
        }
        int fd = open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t written = write(fd, "1", 1);
            (void)written;
            close(fd);
        }
        // A lazy detach takes the mount out of the tree even while files on it are open, and is
        // tried whether or not the abort worked.
        umount2(point.c_str(), MNT_DETACH);
    }
    if (mountedControl) {
        umount2(connections, MNT_DETACH);
    }
}

// Ends the whole test process when a test runs far past its time, after cutting its mounts, so
// that no syscall stays blocked on them and CTest reports the failure.
class Watchdog {
public:
    // The first call starts the one polling thread; later calls just move the deadline. A test
    // that takes its time is ended up to about 200 ms after the deadline, since the thread sleeps
    // between checks.
    void arm(int seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        armed_ = true;
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
    }
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }

private:
    void run() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> lock(mutex_);
            // The lock is held through the abort and the exit, so a disarm that comes too late
            // waits and cannot call the exit off.
            if (armed_ && std::chrono::steady_clock::now() > deadline_) {
                fprintf(stderr, "kit test watchdog: a test ran past its time limit\n");
                abortOwnMounts();
                // Skips static destructors and exit handlers, which could block on the mounts
                // again.
                _exit(2);
            }
        }
    }
    std::mutex mutex_;
    bool started_ = false;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
};

Watchdog& watchdog() {
    // Never deleted: the detached thread uses the mutex until the process ends, so the object must
    // outlive static destruction.
    static Watchdog* w = new Watchdog;
    return *w;
}

// Builds a null-ended environment in which extra replaces inherited entries of the same name. The
// returned pointers point into keep, so keep must outlive them and stay unchanged.
std::vector<char*> buildEnv(const std::vector<std::string>& extra, std::vector<std::string>* keep) {
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool overridden = false;
        for (const std::string& x : extra) {
            // Compares the name together with its '=', so KX_A does not match KX_AB. Each extra
            // entry must hold a '='; without one, find gives npos, npos + 1 wraps to 0, and the
            // empty comparison would drop every inherited entry.
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) {
                overridden = true;
            }
        }
        if (!overridden) {
            keep->push_back(entry);
        }
    }
    keep->insert(keep->end(), extra.begin(), extra.end());
    std::vector<char*> out;
    // Pointers are taken after the last insertion, because growth of the vector moves the strings.
    for (std::string& s : *keep) {
        out.push_back(&s[0]);
    }
    out.push_back(nullptr);
    return out;
}

// Starts argv with stdout and stderr joined on one pipe and stdin empty. Returns the pid and hands
// the read end to the caller, who must close it; on failure returns -1 and leaves outFd untouched.
int spawnWithPipe(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                  int* outFd, bool searchPath) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child and of children spawned at the same
    // time; the dup2 copies on 1 and 2 don't carry the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (std::string& a : args) {
        cargs.push_back(&a[0]);
    }
    cargs.push_back(nullptr);
    std::vector<std::string> envKeep;
    std::vector<char*> env = buildEnv(extraEnv, &envKeep);
    pid_t pid = -1;
    int rc = searchPath ? posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), env.data())
                        : posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reading would never reach end of file after the child
    // exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    *outFd = fds[0];
    return pid;
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// A timeout or a waitpid error gives -1.
int waitPid(int pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that it does not stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A child that keeps a copy of this process's FUSE device until half a second after this process
// is gone, and nothing else of it: the device is let go of after every other descriptor, as
// when a dying process's worker, blocked in a read of the device, ends last. Only
// async-signal-safe calls after the fork.
void keepDeviceAfterDeath() {
    int device = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == "/dev/fuse") {
            device = std::stoi(entry.path().filename().string());
        }
    }
    if (device < 0) {
        printf("no device\n");
        fflush(stdout);
        _exit(7);
    }
    pid_t parent = getpid();
    if (fork() != 0) {
        return;
    }
    constexpr int kKept = 100;
    if (dup2(device, kKept) != kKept) {
        _exit(1);
    }
    close_range(0, kKept - 1, 0);
    close_range(kKept + 1, ~0U, 0);
    timespec tick = {0, 5000000};
    while (getppid() == parent) {
        nanosleep(&tick, nullptr);
    }
    timespec linger = {0, 500000000};
    nanosleep(&linger, nullptr);
    _exit(0);
}

// The helper process's actions, run before main when KX_KIT_CHILD is set:
//   unmount:<letter>:<force>  UnmountByMountPoint from another process; exit 0 when found
//   mount:<letter>            mounts the memory host, prints "ready", waits to be killed
//   lingering:<letter>        as mount, and its device outlives it (keepDeviceAfterDeath)
struct ChildMode {
    ChildMode() {
        const char* action = getenv("KX_KIT_CHILD");
        if (action == nullptr) {
            return;
        }
        std::string a = action;
        if (a == "uninitialized") {
            CallbackFileSystem fs;
            try {
                fs.CreateVirtualStorage();
            } catch (const ECBFSConnectError& e) {
                _exit(e.GetCode());
            }
            _exit(0);
        }
        initializeKit();
        if (a.rfind("unmount:", 0) == 0) {
            std::u16string point = {static_cast<char16_t>(a[8]), u':'};
            int found = CallbackFileSystem::UnmountByMountPoint(point.c_str(), a[10] == '1');
            printf("found %d\n", found);
            fflush(stdout);
            _exit(found == 1 ? 0 : 3);
        }
        bool lingering = a.rfind("lingering:", 0) == 0;
        if (a.rfind("mount:", 0) == 0 || lingering) {
            char letter = a[a.find(':') + 1];
            auto* host = new MemoryHost;
            host->addFile(u"\\alive.txt", "alive");
            auto* fs = new CallbackFileSystem;
            host->install(*fs);
            try {
                fs->CreateVirtualStorage();
                fs->MountStorage(0);
                std::u16string point = {static_cast<char16_t>(letter), u':'};
                fs->AttachMountPoint(point.c_str(), 0x10010000, nullptr);
            } catch (const ECBFSConnectError& e) {
                printf("failed %d %s\n", e.GetCode(), e.what());
                fflush(stdout);
                _exit(4);
            }
            if (lingering) {
                keepDeviceAfterDeath();
            }
            printf("ready\n");
            fflush(stdout);
            // Bounded: a helper nobody kills ends by itself.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            _exit(5);
        }
        _exit(6);
    }
};
// Constructing this object is what runs a helper action. testProduct keeps its name in a
// function-local static, so it works this early.
ChildMode g_childMode;

}  // namespace

// The name is fixed at the first call, and the pointer stays valid until static destruction.
// startHelper passes it on, so a helper works under its parent's name and not one made from its
// own pid.
const char* testProduct() {
    static const std::string product = [] {
        const char* inherited = getenv("KX_KIT_TEST_PRODUCT");
        return inherited != nullptr ? std::string(inherited)
                                    : "kxkittest-" + std::to_string(getpid());
    }();
    return product.c_str();
}

void initializeKit() { CallbackFileSystem().Initialize(testProduct()); }

// Returns 0 when the call throws nothing; exceptions of other types pass through to the caller.
int32_t codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ECBFSConnectError& e) {
        return e.GetCode();
    }
    return 0;
}

// A short read shortens the result; a read error and end of file both give an empty string.
std::string readAt(int fd, size_t count, off_t at) {
    std::string out(count, '\0');
    ssize_t n = pread(fd, &out[0], count, at);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Lists through a separate ls process. runProcess joins stderr to stdout, so an error message from
// ls shows up as an entry too.
std::vector<std::string> listedNames(const std::string& folder) {
    ProcessResult ls = runProcess({"ls", "-A", folder});
    std::vector<std::string> out;
    size_t start = 0;
    while (start < ls.output.size()) {
        size_t end = ls.output.find('\n', start);
        out.push_back(ls.output.substr(start, end - start));
        // For "a\nb\n" the last newline moves start to the end of the text, so no empty name
        // follows "b".
        start = end == std::string::npos ? ls.output.size() : end + 1;
    }
    return out;
}

// Turns "a/b.txt" into "\a\b.txt". Each char is widened by itself, so names must be ASCII.
std::u16string drivePath(const std::string& relative) {
    std::u16string path = u"\\";
    for (char ch : relative) {
        path += ch == '/' ? u'\\' : static_cast<char16_t>(ch);
    }
    return path;
}

std::string makeTempFolder(const std::string& tag) {
    const char* base = getenv("KX_TEST_TMP");
    std::string root = (base != nullptr && base[0] != '\0') ? base : "/tmp";
    std::string path = root + "/kit-" + tag + "-" + std::to_string(getpid()) + "-" +
                       std::to_string(++g_folderCounter);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    // Private, as a drives folder must be.
    chmod(path.c_str(), 0700);
    return path;
}

// Ignores file system errors, which lets the KitMount destructor call it without a throw.
void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool mountedAt(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string type = std::string("fuse.") + testProduct();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        // The spaces around the type stop one pid from matching a longer one, such as kxkittest-12
        // against kxkittest-123. The folder must be spelled as the kernel lists it, with no slash
        // at the end.
        if (point == folder && line.find(" - " + type + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

ProcessResult runProcess(const std::vector<std::string>& argv, int timeoutMs,
                         const std::vector<std::string>& extraEnv) {
    ProcessResult result;
    int fd = -1;
    int pid = spawnWithPipe(argv, extraEnv, &fd, true);
    if (pid < 0) {
        return result;
    }
    // Read while waiting, so that a chatty program cannot fill the pipe and stall.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            break;
        }
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n <= 0) {
            break;
        }
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) {
            break;
        }
        result.output.append(buf, static_cast<size_t>(got));
    }
    // With the read end closed, a child that is still writing gets SIGPIPE instead of blocking on
    // a full pipe.
    close(fd);
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // Reading and waiting share one time limit: 300 ms of reading out of 1000 leaves 700 here.
    // When nothing is left, the child gets 1 ms before waitPid kills it.
    result.exitCode = waitPid(pid, left > 0 ? left : 1);
    return result;
}

// Gathers the reads, so text split between two of them is still found. What was read is dropped on
// return, so a later call sees just newer output. End of file returns false at once, without using
// up the timeout.
bool Helper::waitForOutput(const std::string& text, int timeoutMs) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[256];
    while (seen.find(text) == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            return false;
        }
        pollfd p = {outFd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) {
            return false;
        }
        ssize_t got = read(outFd, buf, sizeof buf);
        if (got <= 0) {
            return false;
        }
        seen.append(buf, static_cast<size_t>(got));
    }
    return true;
}

int Helper::wait(int timeoutMs) {
    if (pid < 0) {
        return -1;
    }
    int rc = waitPid(pid, timeoutMs);
    // The pid is reaped and may be reused, so it is forgotten; otherwise the destructor could kill
    // an unrelated process.
    pid = -1;
    return rc;
}

Helper::~Helper() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitPid(pid, 5000);
    }
    if (outFd >= 0) {
        close(outFd);
    }
}

// Never returns null; a failed spawn shows as a pid of -1. The action travels in the environment,
// where ChildMode picks it up in the new process.
std::unique_ptr<Helper> startHelper(const std::string& action, const std::string& drivesDir) {
    auto helper = std::make_unique<Helper>();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return helper;
    }
    // readlink does not end the text with a null, which is why one byte of the buffer was held
    // back.
    self[n] = 0;
    helper->pid = spawnWithPipe({self},
                                {"KX_KIT_CHILD=" + action, "KX_DRIVES_DIR=" + drivesDir,
                                 std::string("KX_KIT_TEST_PRODUCT=") + testProduct()},
                                &helper->outFd, false);
    return helper;
}

KitMount::KitMount(double cacheSeconds) : cache(cacheSeconds) {
    watchdog().arm(90);
    // The kit makes the drives folder itself, so that its mode is the kit's.
    base = makeTempFolder("drives");
    drivesDir = base + "/drives";
    setenv("KX_DRIVES_DIR", drivesDir.c_str(), 1);
    // The records of set-aside entries go to a state folder of the test's own.
    kitDir = base + "/kit";
    setenv("KX_KIT_DIR", kitDir.c_str(), 1);
    host.install(fs);
    fs.SetMetadataCacheTime(cacheSeconds);
}

// On failure, error holds the code and text while attached and root stay unset, so stop does
// nothing and the destructor clears up whatever storage was created.
bool KitMount::start(char letter) {
    try {
        initializeKit();
        fs.CreateVirtualStorage();
        fs.MountStorage(0);
        std::u16string point = {static_cast<char16_t>(letter), u':'};
        fs.AttachMountPoint(point.c_str(), 0x10010000, nullptr);
    } catch (const ECBFSConnectError& e) {
        error = std::to_string(e.GetCode()) + " " + e.what();
        return false;
    }
    attached = true;
    root = drivesDir + "/" + letter;
    return true;
}

void KitMount::stop() {
    if (!attached) {
        return;
    }
    // Cleared before the teardown, so a second call, such as the destructor's after a test's own
    // stop, does nothing even if this one fails midway.
    attached = false;
    std::u16string point = u"K:";
    try {
        point = u"";
        char16_t* text = nullptr;
        if (fs.CountMountPoints() > 0) {
            fs.GetMountPointByIndex(0, &text, nullptr, nullptr);
            point = text;
            // The string handed out by GetMountPointByIndex belongs to the caller.
            delete[] text;
        }
        // Undoes start in reverse order: mount point, then storage, then the virtual storage.
        fs.DetachMountPoint(point.c_str(), 0x10000, nullptr);
        fs.UnmountStorage(0);
        fs.DestroyVirtualStorage(1);
    } catch (const ECBFSConnectError&) {
        // After an unmount from outside the host's teardown stops at the first failure; the
        // object's destructor removes what is left.
    }
}

KitMount::~KitMount() {
    stop();
    try {
        // Covers a start that failed partway and a stop that ended early; errors are dropped
        // because a destructor must not throw.
        fs.DestroyVirtualStorage(1);
    } catch (const ECBFSConnectError&) {
    }
    if (!root.empty()) {
        // Gives the mount time to leave the kernel's table before removeTree, which would
        // otherwise walk into the mounted folder.
        waitFor([&] { return !mountedAt(root); }, 5000);
    }
    removeTree(base);
    // Disarmed last, so that a teardown that hangs is still ended by the watchdog.
    watchdog().disarm();
}

}  // namespace kittest
