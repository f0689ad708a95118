#include "client_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/log.h"

namespace {

std::string repoRoot() {
    // This file's absolute path, as the build names it: <root>/tests/unit/client/support/...
    std::string self = __FILE__;
    // "/x/tests/unit/client/support/client_support.cpp" gives "/x". A path without that part, such
    // as a relative one, falls back to the current folder.
    size_t at = self.rfind("/tests/unit/client/");
    return at == std::string::npos ? std::string(".") : self.substr(0, at);
}

std::string pipeFolder() {
    // Read at each call, so the result follows the PipeDir in force at that moment.
    const char* dir = getenv("KX_PIPE_DIR");
    return dir != nullptr ? dir : "/tmp";
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    // A path as long as sun_path is refused too, because one byte must remain for the terminating
    // NUL that memset leaves behind.
    if (path.size() >= sizeof(addr->sun_path)) {
        return false;
    }
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

// A connected socket of the given type to the Unix socket at path, or -1.
int connectTo(const std::string& path, int type) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return -1;
    }
    // Close-on-exec keeps these sockets out of the agent, which is started with fork and exec.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void removeTree(const std::string& path) {
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) {
        // Only reported, since this runs from a destructor, where an exception would end the
        // process.
        fprintf(stderr, "could not remove %s\n", path.c_str());
    }
}

}  // namespace

TempDir::TempDir(const char* tag) {
    const char* base = getenv("KX_TEST_TMP");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                          tag + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_path = buffer.data();
}

TempDir::~TempDir() { removeTree(m_path); }

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested before the deadline, so the condition runs at least once even with a timeout of
        // 0. It is not called again after it returns true, which lets callers reap a child with
        // waitpid inside it.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void writeFile(const std::string& path, const std::string& data) {
    std::string folder = path.substr(0, path.rfind('/'));
    // The stream below creates the file but not its missing parent folders.
    std::string command = "mkdir -p '" + folder + "'";
    if (system(command.c_str()) != 0) {
        throw std::runtime_error("mkdir failed: " + folder);
    }
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string readFile(const std::string& path, const std::string& ifMissing) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return ifMissing;
    }
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

bool fileExists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

LogCapture::LogCapture(const std::string& path, int level) : m_path(path) {
    logInit(m_path.c_str(), level);
}

LogCapture::~LogCapture() { logInit(nullptr, 0); }

std::string LogCapture::text() const {
    // The file is read anew on each call, so a polling caller sees lines added since the last one.
    // A file that cannot be opened gives an empty text.
    std::ifstream in(m_path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

int LogCapture::count(const std::string& needle) const {
    std::istringstream lines(text());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counts lines, not occurrences: a line holding the needle twice adds 1.
        if (line.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

PipeDir::PipeDir(const std::string& folder) : m_path(folder) {
    // Only the last folder level is created, so its parent must exist. A folder that is already
    // there is simply used.
    mkdir(m_path.c_str(), 0700);
    setenv("KX_PIPE_DIR", m_path.c_str(), 1);
}

// Removes the variable without restoring an earlier value. When a nested PipeDir ends, lookups go
// to /tmp even if the outer one still lives.
PipeDir::~PipeDir() { unsetenv("KX_PIPE_DIR"); }

AgentProcess::AgentProcess(const std::string& root, const std::string& pipeName)
    : m_root(root), m_pipeName(pipeName), m_controlName(pipeName + "-control") {
    // The root comes first because the server and local folders are made after it and may lie
    // inside.
    mkdir(m_root.c_str(), 0755);
    mkdir(serverDir().c_str(), 0755);
    mkdir(localDir().c_str(), 0755);
}

AgentProcess::~AgentProcess() { stop(); }

std::string AgentProcess::pipePath() const { return "\\\\.\\pipe\\" + m_pipeName; }

// Forks the agent and returns once it answers on the control socket. On failure the child has been
// reaped and m_pid is no longer positive, so a later stop does nothing.
bool AgentProcess::start(const std::string& settingsJson) {
    const char* override = getenv("KX_AGENT");
    std::string agent = override != nullptr ? override : repoRoot() + "/agent/kx-agent";
    std::string logPath = m_root + "/agent.log";
    m_pid = fork();
    if (m_pid == 0) {
        // Appending keeps the output of earlier starts in the same log.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // These strings must stay alive until execl, which receives pointers into them.
        std::string server = serverDir(), local = localDir(), db = dbPath();
        execl("/usr/bin/python3", "python3", agent.c_str(), "--server", server.c_str(), "--local",
              local.c_str(), "--db", db.c_str(), "--pipe", m_pipeName.c_str(), "--control",
              m_controlName.c_str(), "--settings", settingsJson.c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    if (m_pid < 0) {
        return false;
    }
    bool up = waitUntil(
        [&] {
            int status = 0;
            // An agent that has already exited ends the wait early instead of using up the minute.
            // The lambda returns true for this as well, and m_pid = -1 lets the check after the
            // wait tell it from a successful start.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            Json::Value answer = controlText("{\"cmd\":\"requests\"}");
            return answer.get("ok", false).asBool();
        },
        60000);  // Python's start reads many files, slow when the caches were just dropped
    if (!up || m_pid < 0) {
        fprintf(stderr, "kx-agent did not come up; its log %s\n", logPath.c_str());
        stop();
        return false;
    }
    return true;
}

void AgentProcess::stop() {
    // Makes repeated calls harmless and keeps -1 away from kill, where it would address every
    // process the user may signal.
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGTERM);
    int status = 0;
    // SIGTERM gets five seconds to work. After SIGKILL a blocking wait is enough, and it leaves no
    // zombie.
    if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5000)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

Json::Value AgentProcess::control(const Json::Value& command) {
    Json::FastWriter writer;
    std::string line = writer.write(command);
    // FastWriter ends its output with a newline and controlText adds its own; the agent should see
    // exactly one line.
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return controlText(line);
}

// Uses a new connection for each command. Connection, send and parse failures all come back as
// {"ok": false}, so callers need only look at that field.
Json::Value AgentProcess::controlText(const std::string& commandJson) {
    Json::Value failed(Json::objectValue);
    failed["ok"] = false;
    int fd = connectTo(pipeFolder() + "/" + m_controlName, SOCK_STREAM);
    if (fd < 0) {
        return failed;
    }
    std::string request = commandJson + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would kill the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return failed;
    }
    std::string answer;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The answer may arrive in several chunks, so reading goes on until its newline. The 200 ms
    // polls let the loop notice the 30 s deadline when nothing arrives.
    while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;
        }
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    Json::Value result;
    Json::Reader reader;
    if (!reader.parse(answer, result)) {
        return failed;
    }
    return result;
}

// A failed command has no "requests" member, so the result is null and iterating over it finds
// nothing.
Json::Value AgentProcess::requests() { return controlText("{\"cmd\":\"requests\"}")["requests"]; }

std::vector<Json::Value> AgentProcess::requestsMatching(const std::string& needle) {
    std::vector<Json::Value> found;
    for (const Json::Value& request : requests()) {
        if (request.get("url", "").asString().find(needle) != std::string::npos) {
            found.push_back(request);
        }
    }
    return found;
}

uint32_t AgentProcess::fileId(const std::string& space, const std::string& path,
                              uint32_t* spaceId) {
    Json::Value command(Json::objectValue);
    command["cmd"] = "id";
    command["space"] = space;
    command["path"] = path;
    Json::Value answer = control(command);
    // The space id is optional for the caller. Both ids are 0 when the answer lacks them, as it
    // does after a failed command.
    if (spaceId != nullptr) {
        *spaceId = answer.get("spaceId", 0).asUInt();
    }
    return answer.get("fileId", 0).asUInt();
}

void AgentProcess::fail(const std::string& action, int count, const std::string& mode,
                        const Json::Value& extra) {
    // The fixed fields are written after the copy, so they win over fields of the same name in
    // extra.
    Json::Value command = extra;
    command["cmd"] = "fail";
    command["action"] = action;
    command["count"] = count;
    command["mode"] = mode;
    Json::Value answer = control(command);
    if (!answer.get("ok", false).asBool()) {
        throw std::runtime_error("agent refused fail command: " + answer.toStyledString());
    }
}

std::string pipeSocketFile(const std::string& pipePath) {
    // "\\.\pipe\kx-agent-test" becomes "kx-agent-test" in the pipe folder. Without a backslash,
    // npos + 1 wraps to 0 and the whole string is the name.
    std::string name = pipePath.substr(pipePath.rfind('\\') + 1);
    return pipeFolder() + "/" + name;
}

// SOCK_SEQPACKET keeps message boundaries, so the service receives the bytes as one message of
// exactly this length, which the tests on message length depend on.
ClickReply sendClick(const std::string& pipePath, const std::string& message, int timeoutMs) {
    ClickReply result;
    int fd = connectTo(pipeSocketFile(pipePath), SOCK_SEQPACKET);
    if (fd < 0) {
        return result;
    }
    result.connected = true;
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return result;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads on after the first reply until the peer closes or the time is up. A peer that closes
    // without sending leaves answered false while connected is true.
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        char chunk[64];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;  // the server dropped or finished with the client
        }
        result.answered = true;
        result.reply.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return result;
}

void RecordingProcessor::processClickEvent(ClickMessage& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the throw, so a refused click still shows in clicks(). An id of 0 turns the
    // throwing off.
    m_clicks.push_back(message.fileId());
    if (throwOnClickId != 0 && message.fileId() == throwOnClickId) {
        throw std::runtime_error("click refused by the test");
    }
}

void RecordingProcessor::processKXEvent(Json::Value& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
    // get needs an object, so other JSON values are recorded but never matched against the kind.
    if (!throwOnEventKind.empty() && event.isObject() &&
        event.get("event", "").asString() == throwOnEventKind) {
        throw std::runtime_error("event refused by the test");
    }
}

void RecordingProcessor::checkAgentAlive() { ++aliveChecks; }

KXFile* RecordingProcessor::getFileById(uint32_t fileId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_nodes.find(fileId);
    return it == m_nodes.end() ? nullptr : it->second;
}

void RecordingProcessor::setDownloadTimeout(uint32_t seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_downloadTimeouts.push_back(seconds);
}

bool RecordingProcessor::checkCachedFile(uint32_t fileId, bool clearFlags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Unknown ids are recorded as checks too, but get no entry in m_cached.
    m_cacheChecks.emplace_back(fileId, clearFlags);
    auto it = m_cached.find(fileId);
    if (it == m_cached.end()) {
        return false;
    }
    // The state before clearing is returned: after setCached(5, true), two calls with clearFlags
    // give true, then false.
    bool wasCached = it->second;
    if (clearFlags) {
        it->second = false;
    }
    return wasCached;
}

void RecordingProcessor::setCached(uint32_t fileId, bool isCached) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cached[fileId] = isCached;
}

// Reads the flag without recording a check or changing it, so a test can look without disturbing
// cacheChecks().
bool RecordingProcessor::cached(uint32_t fileId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_cached.find(fileId);
    return it != m_cached.end() && it->second;
}

void RecordingProcessor::addNode(uint32_t fileId, KXFile* node) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the pointer is kept, so the node must outlive its use here. Adding the same id again
    // replaces the earlier node.
    m_nodes[fileId] = node;
}

std::vector<uint32_t> RecordingProcessor::clicks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the caller can walk it while new clicks come in.
    return m_clicks;
}

std::vector<Json::Value> RecordingProcessor::events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<Json::Value> RecordingProcessor::eventsOfKind(const std::string& kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Json::Value> found;
    for (const Json::Value& event : m_events) {
        if (event.isObject() && event.get("event", "").asString() == kind) {
            found.push_back(event);
        }
    }
    return found;
}

std::vector<uint32_t> RecordingProcessor::downloadTimeouts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_downloadTimeouts;
}

std::vector<std::pair<uint32_t, bool>> RecordingProcessor::cacheChecks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cacheChecks;
}
