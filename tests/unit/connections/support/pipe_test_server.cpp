/*
 * Runs scripted fake servers on Unix stream sockets, with each connection on a thread of its own.
 * A pipe path is mapped to a socket file in a per-process folder, which must be set up before any
 * path is mapped. The accept thread polls the listener, picks a script by connection number and
 * starts a handler that runs it and closes the socket. Handlers share the stop flag, the atomic
 * counters and the mutex-guarded request list with the test's thread. Waits run in short slices
 * against a steady-clock deadline, so raising the stop flag ends them early.
 */
#include "support/pipe_test_server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/pipe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bound of a wait for the client: generous, since it only ends a wait that would otherwise
// hang, and a busy machine can hold a thread back for seconds.
constexpr int kWaitSeconds = 30;

std::string g_pipeFolder;

// Runs as an atexit handler, so it uses the error_code overload: an exception leaving such a
// handler would terminate the process.
void removePipeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_pipeFolder, ignored);
}

// The set-up runs once, while the name is still empty. The process id in the name keeps test
// programs running side by side out of each other's folder.
const std::string& pipeFolder() {
    if (g_pipeFolder.empty()) {
        const char* tmp = getenv("KX_TEST_TMP");
        std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        // Short: a socket path holds 107 bytes.
        g_pipeFolder = base + "/kxp-" + std::to_string(getpid());
        std::filesystem::create_directories(g_pipeFolder);
        // A pipe folder is private to the user, or refused.
        chmod(g_pipeFolder.c_str(), 0700);
        setenv("KX_PIPE_DIR", g_pipeFolder.c_str(), 1);
        atexit(removePipeFolder);
    }
    return g_pipeFolder;
}

// Never negative, because poll() takes a negative timeout as "wait forever".
int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Returns false until the empty line has arrived. For "A\r\nContent-Length: 5\r\n\r\nhello" the
// blank line is found at 20, so bodyStart is 24 and length 5, and the request is complete at 29
// bytes. Without the header the length is 0.
bool headEnd(const std::string& data, size_t* bodyStart, size_t* length) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    *bodyStart = end + 4;
    *length = 0;
    // Only this copy is lowercased, so the recorded request keeps the client's spelling.
    std::string head = data.substr(0, end);
    for (auto& c : head) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    size_t at = head.find("content-length:");
    if (at != std::string::npos) {
        *length = strtoul(head.c_str() + at + strlen("content-length:"), nullptr, 10);
    }
    return true;
}

}  // namespace

std::string uniquePipePath() {
    static std::atomic<int> counter{0};
    pipeFolder();
    return "\\\\.\\pipe\\kx-test-" + std::to_string(counter++);
}

std::string socketPathOf(const std::string& pipePath) {
    pipeFolder();
    std::string path;
    EXPECT_TRUE(pipeSocketPath(pipePath, &path)) << pipePath;
    return path;
}

PipeListener::PipeListener(const std::string& pipePath, int backlog)
    : m_socketPath(socketPathOf(pipePath)) {
    // bind() fails if the path exists, even when nobody listens on it any more.
    unlink(m_socketPath.c_str());
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, m_socketPath.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << strerror(errno);
    EXPECT_EQ(0, listen(m_fd, backlog)) << strerror(errno);
}

PipeListener::~PipeListener() {
    ::close(m_fd);
    unlink(m_socketPath.c_str());
}

int PipeListener::acceptConnection(int timeoutMs) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return -1;
    }
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string TestPipeConnection::readRequest() {
    auto end = Clock::now() + std::chrono::seconds(kWaitSeconds);
    size_t bodyStart = 0;
    size_t length = 0;
    for (;;) {
        // The buffer is checked before the socket is read, so a second request that came in with
        // the first is returned without waiting for more data.
        if (headEnd(m_pending, &bodyStart, &length) && m_pending.size() >= bodyStart + length) {
            std::string request = m_pending.substr(0, bodyStart + length);
            m_pending.erase(0, bodyStart + length);
            if (m_server != nullptr) {
                m_server->recordRequest(request);
            }
            return request;
        }
        if (m_stopping || msLeft(end) == 0) {
            return "";
        }
        pollfd pfd{m_fd, POLLIN, 0};
        // Slices of at most 50 ms let the loop notice m_stopping soon.
        if (poll(&pfd, 1, std::min(50, msLeft(end))) <= 0) {
            continue;
        }
        char chunk[4096];
        ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return "";
        }
        m_pending.append(chunk, static_cast<size_t>(n));
    }
}

void TestPipeConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end
        // the whole test process. A partial send continues with the remaining bytes.
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void TestPipeConnection::sendChunks(const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
        send(chunk);
        waitDrained();
    }
}

bool TestPipeConnection::waitDrained() {
    auto end = Clock::now() + std::chrono::seconds(kWaitSeconds);
    while (!m_stopping && msLeft(end) > 0) {
        int queued = 0;
        // SIOCOUTQ reports what the peer has not yet consumed. A failing ioctl, as after close(),
        // also counts as drained.
        if (ioctl(m_fd, SIOCOUTQ, &queued) != 0 || queued == 0) {
            return true;
        }
        usleep(500);
    }
    return false;
}

void TestPipeConnection::pause(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_stopping && msLeft(end) > 0) {
        usleep(static_cast<useconds_t>(std::min(10, msLeft(end)) * 1000));
    }
}

void TestPipeConnection::waitForClose() {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!m_stopping && msLeft(end) > 0) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (poll(&pfd, 1, std::min(50, msLeft(end))) <= 0) {
            continue;
        }
        char chunk[4096];
        if (recv(m_fd, chunk, sizeof chunk, 0) <= 0) {
            return;
        }
    }
}

void TestPipeConnection::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // A script may close the connection itself and run() closes it again afterwards; the -1
        // keeps that second call from closing a descriptor number since reused.
        m_fd = -1;
    }
}

DelayedShutdown::DelayedShutdown(std::atomic<bool>& flag, int pauseMs) : m_flag(flag) {
    m_thread = std::thread([this, pauseMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        // Stored before the flag goes up, so the time a waiter needs to notice the flag is counted
        // in full.
        m_raisedAt = Clock::now();
        m_flag = true;
    });
}

DelayedShutdown::~DelayedShutdown() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

double DelayedShutdown::secondsSinceRaised() {
    // Read before the join, so time spent joining is not counted. The result is negative if the
    // caller got here before the flag was raised.
    Clock::time_point now = Clock::now();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return std::chrono::duration<double>(now - m_raisedAt).count();
}

// The listener is already listening when the thread starts, so a client can connect as soon as the
// constructor returns.
TestPipeServer::TestPipeServer(std::vector<Script> scripts)
    : m_pipePath(uniquePipePath()), m_scripts(std::move(scripts)), m_listener(m_pipePath, 16) {
    m_thread = std::thread([this] { run(); });
}

TestPipeServer::~TestPipeServer() {
    m_stopping = true;
    // The accept thread is joined first; after that m_handlers can no longer grow and is safe to
    // walk.
    m_thread.join();
    for (auto& handler : m_handlers) {
        handler.join();
    }
}

void TestPipeServer::run() {
    while (!m_stopping) {
        int fd = m_listener.acceptConnection(20);
        if (fd < 0) {
            continue;
        }
        size_t index = static_cast<size_t>(m_connections++);
        // With two scripts, connections 0, 1, 2 and 3 get scripts 0, 1, 1 and 1. The list needs at
        // least one script, since size() - 1 would wrap on an empty one.
        Script script = m_scripts[std::min(index, m_scripts.size() - 1)];
        m_handlers.emplace_back([this, fd, script] {
            TestPipeConnection connection(fd, m_stopping, this);
            script(connection);
            connection.close();
            // Counted only after the close, so waitForConnections() returns once the server's ends
            // are closed too.
            ++m_finished;
        });
    }
}

bool TestPipeServer::waitForConnections(int count) {
    auto end = Clock::now() + std::chrono::seconds(kWaitSeconds);
    while (m_finished < count && msLeft(end) > 0) {
        usleep(1000);
    }
    return m_finished >= count;
}

std::vector<std::string> TestPipeServer::requests() const {
    // The copy is made under the lock because handlers may still be appending.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void TestPipeServer::recordRequest(const std::string& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
}

TestPipeServer::Script TestPipeServer::reply(std::string reply) {
    return [reply](TestPipeConnection& c) {
        c.readRequest();
        c.send(reply);
        c.waitForClose();
    };
}

TestPipeServer::Script TestPipeServer::replyInChunks(std::vector<std::string> chunks) {
    return [chunks](TestPipeConnection& c) {
        c.readRequest();
        c.sendChunks(chunks);
        c.waitForClose();
    };
}
