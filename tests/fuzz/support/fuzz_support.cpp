/*
 * Gives fuzz targets a scratch folder and a Unix socket server that plays the input back as a
 * reply. fuzzTempDir sets KX_PIPE_DIR and the log on its first call, and the ReplyPeer constructor
 * makes that call before it asks for its socket path. A single thread then serves connections one
 * after another, while the caller swaps the reply under a mutex shared with that thread.
 */
#include "support/fuzz_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "connections/HttpCon.h"
#include "platform/pipe.h"

namespace {

std::string g_tempDir;

// Runs from atexit, where an exception would end the process through terminate, hence the overload
// that reports errors by code.
void removeTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(g_tempDir, ignored);
}

// Waits until fd is readable, at most ms; false on time-out.
bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

const std::string& fuzzTempDir() {
    if (g_tempDir.empty()) {
        const char* base = getenv("KX_TEST_TMP");
        std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                              "/kx-fuzz-XXXXXX";
        // mkdtemp overwrites the X's in place, so afterwards pattern holds the real folder name.
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        g_tempDir = pattern;
        atexit(removeTempDir);
        setenv("KX_PIPE_DIR", (g_tempDir + "/pipes").c_str(), 1);
        std::string logFile = g_tempDir + "/fuzz.log";
        // Level 0 keeps the file small; the lines that bypass the level still go through the
        // writer, which is code under test too.
        logInit(logFile.c_str(), 0);
    }
    return g_tempDir;
}

void fuzzCheckFailed(const char* condition, const char* file, int line) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    abort();
}

ReplyPeer::ReplyPeer() {
    fuzzTempDir();
    static std::atomic<int> serial{0};
    // The process id separates parallel runs, the serial separates peers within one process: the
    // first ends in "-0", the next in "-1".
    m_pipePath = "\\\\.\\pipe\\fuzz-peer-" + std::to_string(getpid()) + "-" +
                 std::to_string(serial++);
    if (!pipeSocketPath(m_pipePath, &m_socketPath)) {
        fprintf(stderr, "no socket path for %s\n", m_pipePath.c_str());
        abort();
    }
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, m_socketPath.c_str(), sizeof address.sun_path - 1);
    // bind fails with EADDRINUSE if a socket file of that name is still there.
    unlink(m_socketPath.c_str());
    if (m_listener < 0 ||
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 16) != 0) {
        perror("ReplyPeer");
        abort();
    }
    // Started last, so the thread finds the listener ready and the paths set.
    m_thread = std::thread([this] { run(); });
}

ReplyPeer::~ReplyPeer() {
    // The flag goes up before shutdown wakes the poll, so the loop sees it. The descriptor is
    // closed only after the join, since the thread uses it until then.
    m_stopping = true;
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
    unlink(m_socketPath.c_str());
}

void ReplyPeer::setReply(std::string reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reply = std::move(reply);
}

void ReplyPeer::run() {
    while (!m_stopping) {
        if (!waitReadable(m_listener, 200)) {
            continue;
        }
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        serve(fd);
        close(fd);
    }
}

void ReplyPeer::serve(int fd) {
    // The request: read up to its empty line, so that nothing the client sent is left unread.
    std::string request;
    char chunk[1024];
    // Searches all that has arrived, so an empty line split over two chunks is still found.
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!waitReadable(fd, 2000)) {
            return;
        }
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return;
        }
        request.append(chunk, static_cast<size_t>(n));
    }
    std::string reply;
    {
        // Copied under the lock, so a slow send does not block setReply and one connection gets
        // one consistent reply.
        std::lock_guard<std::mutex> lock(m_mutex);
        reply = m_reply;
    }
    // A client that has read enough closes its end, which ends a blocked send with EPIPE.
    size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE, which would kill the target.
        ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    while (waitReadable(fd, 2000) && recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
}

void answerWith(const uint8_t* data, size_t size, HttpCon* con) {
    // The constructor registers the folder's removal before the peer's own destructor is
    // registered. Exit runs these in reverse, so the thread is joined before the folder goes.
    static ReplyPeer peer;
    // The explicit size keeps zero bytes inside the input.
    peer.setReply(std::string(reinterpret_cast<const char*>(data), size));
    con->transport.setName(peer.pipePath());
    con->transport.timeout = 10000000;
}
