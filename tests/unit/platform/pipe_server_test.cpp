// The click pipe's server endpoint on a real SOCK_SEQPACKET socket: message boundaries, one client
// at a time, the owner's user id, and who may take a pipe name.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/support/kx_test_tmp.h"
#include "platform/win_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives one server endpoint with real client sockets, mostly from a single thread: a client
// connects and sends, the server accepts, reads, answers and disconnects, and the client looks at
// its reply. The helpers below follow the overlapped pattern, in which a call either finishes at
// once or reports ERROR_IO_PENDING, is waited for, and then has its result fetched. Warnings from
// the pipe code arrive through recordWarning and gather in the list that this mutex guards; the
// fixture empties it before each test.
std::mutex g_warningsMutex;
std::vector<std::string> g_warnings;

void recordWarning(const char* text) {
    // Some tests create servers on several threads, so a warning may arrive on any of them. The
    // list stores a copy of the text, so the pointer need not outlive the call.
    std::lock_guard<std::mutex> lock(g_warningsMutex);
    g_warnings.push_back(text);
}

std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(g_warningsMutex);
    // The copy is made while the lock is held, so the caller can walk it without locking.
    return g_warnings;
}

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A test lets a client of another user reach the socket: the folder is one it can enter.
        m_folder = m_tmp / "pipes";
        setenv("KX_PIPE_DIR", m_folder.c_str(), 1);
        m_pipePath = "\\\\.\\pipe\\click-test";
        // The environment variable has to be set before this call, which picks the folder from it.
        // The call also makes that folder, so a test can put a stale socket or a plain file at the
        // path before any server exists.
        ASSERT_TRUE(pipeSocketPath(m_pipePath, &m_socketPath));
        setPipeWarningSink(recordWarning);
        std::lock_guard<std::mutex> lock(g_warningsMutex);
        g_warnings.clear();
    }
    void TearDown() override {
        setPipeWarningSink(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // A client as the shell extension is one: a message socket at the mapped path.
    int connectClient() {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and at most size - 1 bytes are copied, so the path stays
        // terminated.
        strncpy(addr.sun_path, m_socketPath.c_str(), sizeof addr.sun_path - 1);
        // On Linux the connect succeeds once the connection is queued on a listening socket,
        // before the server accepts it. That is why tests on one thread can connect and send first
        // and call acceptClient later. The caller closes the returned descriptor; -1 means nobody
        // took the connection.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    KxTestTmp m_tmp{KxTestTmp::OtherUsers};
    std::string m_folder;
    std::string m_pipePath;
    std::string m_socketPath;
};

// The reply a client gets within 5 s: the bytes, or "" when the server dropped it.
std::string replyTo(int client) {
    pollfd pfd{client, POLLIN, 0};
    // Silence gets a text of its own, so a client that was merely left waiting is not mistaken for
    // one that was dropped.
    if (poll(&pfd, 1, 5000) <= 0) {
        return "<no reply>";
    }
    char buffer[16];
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    // recv gives 0 when the server closed the connection and -1 on an error such as a reset; both
    // count as dropped.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Waits for the pending operation in 1000-ms slices, as the click service does; false after 5 s.
bool waitDone(PipeOverlapped& ov) {
    auto end = Clock::now() + std::chrono::seconds(5);
    // The deadline is checked only between slices, so a slice begun at 4.9 s can stretch the whole
    // wait to 5.9 s.
    while (Clock::now() < end) {
        uint32_t result = pipeWait(ov, 1000);
        if (result == WAIT_OBJECT_0) {
            return true;
        }
        if (result != WAIT_TIMEOUT) {
            return false;
        }
    }
    return false;
}

// Waits for the next client as the click service does. True when one is connected.
bool acceptClient(PipeHandle server, PipeOverlapped& ov) {
    // A false return is the usual case here, and the last error says which kind: a client is
    // already connected, the connect is pending, or it failed.
    if (!pipeConnectClient(server, ov)) {
        uint32_t code = kxGetLastError();
        if (code == ERROR_PIPE_CONNECTED) {
            // With a client already connected, no pending connect is left to signal the event.
            // Setting it by hand lets the waitDone below return at once, so both cases share one
            // path.
            pipeSetEvent(ov);
        } else if (code != ERROR_IO_PENDING) {
            return false;
        }
    }
    uint32_t count;
    // The wait has to come first: the final false asks for the result without waiting, which fails
    // with ERROR_IO_INCOMPLETE while the operation is pending.
    return waitDone(ov) && pipeOverlappedResult(server, ov, &count, false);
}

// The count matters on failure too: a message that is too long reports the 8 bytes that fitted
// together with ERROR_MORE_DATA. The code is 0 when ok is true.
struct ReadResult {
    bool ok;
    uint32_t count;
    uint32_t code;
};

ReadResult readMessage(PipeHandle server, PipeOverlapped& ov, char* buffer, uint32_t size) {
    if (!pipeRead(server, buffer, size, ov)) {
        uint32_t code = kxGetLastError();
        if (code != ERROR_IO_PENDING) {
            // A read that fails at once has no pending result to fetch, so the byte count is taken
            // from the overlapped structure itself.
            return {false, ov.transferred, code};
        }
        if (!waitDone(ov)) {
            return {false, 0, kxGetLastError()};
        }
    }
    uint32_t count = 0;
    // A read that finished at once and one that had to wait both fetch their count here.
    if (!pipeOverlappedResult(server, ov, &count, false)) {
        return {false, count, kxGetLastError()};
    }
    return {true, count, 0};
}

}  // namespace

TEST_F(PipeServerTest, MessagesKeepTheirBoundariesAndALongerOneIsDropped) {
    struct Case {
        const char* name;
        // A std::string carries its length, so the zero bytes that end the click message are sent
        // and compared as well.
        std::string message;
        bool read;
        uint32_t count;
        uint32_t code;
        const char* reply;
    } cases[] = {
        {"click message of 8 bytes", std::string("\x01\x02\x03\x04\x2A\x00\x00\x00", 8), true, 8,
         0, "OK"},
        {"short message of 4 bytes", "abcd", true, 4, 0, "OK"},
        {"long message of 9 bytes", "123456789", false, 8, ERROR_MORE_DATA, ""},
    };
    PipeOverlapped ov;
    ASSERT_TRUE(pipeCreateEvent(ov, true));
    PipeHandle server = pipeCreateServer(m_pipePath, 8);
    ASSERT_NE(INVALID_PIPE_HANDLE, server) << kxGetLastError();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int client = connectClient();
        ASSERT_GE(client, 0);
        // One send is one message on this socket type, so the full length must be accepted in a
        // single call.
        ASSERT_EQ(static_cast<ssize_t>(c.message.size()),
                  send(client, c.message.data(), c.message.size(), 0));
        ASSERT_TRUE(acceptClient(server, ov));
        char buffer[8] = {};
        ReadResult read = readMessage(server, ov, buffer, sizeof buffer);
        EXPECT_EQ(c.read, read.ok);
        EXPECT_EQ(c.count, read.count);
        EXPECT_EQ(c.code, read.code);
        if (read.ok) {
            EXPECT_EQ(c.message, std::string(buffer, read.count));
            EXPECT_TRUE(pipeWrite(server, "OK", 2, ov));
        } else {
            // The dropped client cannot be answered by mistake.
            EXPECT_FALSE(pipeWrite(server, "OK", 2, ov));
        }
        // The reply is checked before the disconnect below. For the 9-byte message the empty reply
        // therefore comes from the failed read, not from pipeDisconnectClient.
        EXPECT_EQ(c.reply, replyTo(client));
        // This succeeds in the third row too, where the read has already dropped the client. It
        // also frees the one server handle for the next row's client.
        EXPECT_TRUE(pipeDisconnectClient(server));
        close(client);
    }
    pipeClose(server);
    pipeCloseEvent(ov);
}

TEST_F(PipeServerTest, OneClientAtATime) {
    PipeOverlapped ov;
    pipeCreateEvent(ov, true);
    PipeHandle server = pipeCreateServer(m_pipePath, 8);
    ASSERT_NE(INVALID_PIPE_HANDLE, server);

    // No client yet: the connect waits, and the wait times out after its slice.
    EXPECT_FALSE(pipeConnectClient(server, ov));
    EXPECT_EQ(ERROR_IO_PENDING, kxGetLastError());
    auto start = Clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, pipeWait(ov, 200));
    // The bound sits 10 ms under the 200 ms slice, which leaves room for timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    uint32_t count;
    // Asking too early does not cancel the connect: the first client below completes this same
    // operation.
    EXPECT_FALSE(pipeOverlappedResult(server, ov, &count, false));
    EXPECT_EQ(ERROR_IO_INCOMPLETE, kxGetLastError());

    // Both connects succeed, but the server takes only the first; the second waits in the socket's
    // queue.
    int first = connectClient();
    int second = connectClient();
    ASSERT_TRUE(waitDone(ov));
    EXPECT_TRUE(pipeOverlappedResult(server, ov, &count, false));
    // While the first is served, asking for the next says a client is connected already.
    EXPECT_FALSE(pipeConnectClient(server, ov));
    EXPECT_EQ(ERROR_PIPE_CONNECTED, kxGetLastError());
    // The second client sends first on purpose. The read must still return the ones, because the
    // connected client decides what is read, not the order of sending.
    send(second, "22222222", 8, 0);
    send(first, "11111111", 8, 0);
    char buffer[8];
    ReadResult read = readMessage(server, ov, buffer, sizeof buffer);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ("11111111", std::string(buffer, 8));
    pipeDisconnectClient(server);

    // The second client's message was sent before it was accepted and has waited in its socket
    // since.
    ASSERT_TRUE(acceptClient(server, ov));
    read = readMessage(server, ov, buffer, sizeof buffer);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ("22222222", std::string(buffer, 8));
    pipeDisconnectClient(server);

    // A client that goes without sending shows as a broken pipe on the read.
    int third = connectClient();
    ASSERT_TRUE(acceptClient(server, ov));
    // Closing after the accept makes the loss show on the read and not on the connect.
    close(third);
    read = readMessage(server, ov, buffer, sizeof buffer);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(ERROR_BROKEN_PIPE, read.code);

    close(first);
    close(second);
    pipeClose(server);
}

TEST_F(PipeServerTest, TheSocketIsPrivate) {
    PipeHandle server = pipeCreateServer(m_pipePath, 8);
    ASSERT_NE(INVALID_PIPE_HANDLE, server);
    struct stat st;
    // lstat does not follow a symbolic link, so the check is about the file at the path itself.
    ASSERT_EQ(0, lstat(m_socketPath.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask takes in the set-id and sticky bits, so those must be clear as well.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(m_folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    pipeClose(server);
}

TEST_F(PipeServerTest, WhoMayTakeTheName) {
    {
        SCOPED_TRACE("a live owner refuses a second server");
        PipeHandle first = pipeCreateServer(m_pipePath, 8);
        ASSERT_NE(INVALID_PIPE_HANDLE, first);
        EXPECT_EQ(INVALID_PIPE_HANDLE, pipeCreateServer(m_pipePath, 8));
        EXPECT_EQ(ERROR_PIPE_BUSY, kxGetLastError());
        // Nor may the name be deleted under it.
        EXPECT_FALSE(pipeDeletePath(m_pipePath));
        EXPECT_TRUE(std::filesystem::exists(m_socketPath));
        // The same delete that was refused above succeeds once the owner is closed, so what
        // protects the name is the live server and not the file.
        pipeClose(first);
        EXPECT_TRUE(pipeDeletePath(m_pipePath));
        EXPECT_FALSE(std::filesystem::exists(m_socketPath));
        PipeHandle next = pipeCreateServer(m_pipePath, 8);
        EXPECT_NE(INVALID_PIPE_HANDLE, next);
        pipeClose(next);
        EXPECT_TRUE(pipeDeletePath(m_pipePath));
    }
    {
        SCOPED_TRACE("a stale socket file is taken over");
        int dead = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, m_socketPath.c_str(), sizeof addr.sun_path - 1);
        // bind creates the file and fails if the path is taken, so this relies on the block above
        // having deleted the name.
        ASSERT_EQ(0, bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        close(dead);  // the file stays, nobody listens
        PipeHandle server = pipeCreateServer(m_pipePath, 8);
        ASSERT_NE(INVALID_PIPE_HANDLE, server) << kxGetLastError();
        PipeOverlapped ov;
        pipeCreateEvent(ov, true);
        int client = connectClient();
        ASSERT_GE(client, 0);
        // Serving a client shows that the path now leads to the new server; connecting to the
        // stale file would have been refused.
        EXPECT_TRUE(acceptClient(server, ov));
        close(client);
        pipeClose(server);
        pipeDeletePath(m_pipePath);
    }
    {
        SCOPED_TRACE("a file that is no socket is left alone");
        { std::ofstream(m_socketPath) << "data"; }
        EXPECT_EQ(INVALID_PIPE_HANDLE, pipeCreateServer(m_pipePath, 8));
        EXPECT_EQ(ERROR_ALREADY_EXISTS, kxGetLastError());
        EXPECT_FALSE(pipeDeletePath(m_pipePath));
        // The 4 bytes of "data" are still there, so neither the refused create nor the refused
        // delete replaced or emptied the file.
        EXPECT_EQ(4u, std::filesystem::file_size(m_socketPath));
        std::filesystem::remove(m_socketPath);
    }
}

TEST_F(PipeServerTest, OfServersStartingTogetherOnAStaleNameOneWins) {
    // How the threads interleave differs from run to run, so the race is repeated.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int dead = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, m_socketPath.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(0, bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        close(dead);

        std::atomic<bool> go{false};
        PipeHandle made[4] = {};
        std::vector<std::thread> threads;
        for (auto& handle : made) {
            threads.emplace_back([&go, &handle, this] {
                // The threads spin until all four exist, so that their creates overlap.
                while (!go) {
                    std::this_thread::yield();
                }
                // Each thread writes only its own slot, and the slots are read after the joins, so
                // they need no lock.
                handle = pipeCreateServer(m_pipePath, 8);
            });
        }
        go = true;
        int winners = 0;
        for (size_t i = 0; i < threads.size(); ++i) {
            // Every thread is joined before a handle is closed. Otherwise a late thread could find
            // the name free again and count as a second winner.
            threads[i].join();
        }
        for (auto handle : made) {
            if (handle != INVALID_PIPE_HANDLE) {
                ++winners;
                pipeClose(handle);
            }
        }
        EXPECT_EQ(1, winners);
        pipeDeletePath(m_pipePath);
    }
}

TEST_F(PipeServerTest, AClientOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client under another user id";
    }
    PipeOverlapped ov;
    pipeCreateEvent(ov, true);
    PipeHandle server = pipeCreateServer(m_pipePath, 8);
    ASSERT_NE(INVALID_PIPE_HANDLE, server);
    // Open the folder and the socket as a careless installer might; the user id check is what
    // still keeps the stranger out.
    ASSERT_EQ(0, chmod(m_tmp.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(m_folder.c_str(), 0711));
    ASSERT_EQ(0, chmod(m_socketPath.c_str(), 0666));

    // The connect is left pending before the fork, so the waits in the loop below have an
    // operation to serve.
    EXPECT_FALSE(pipeConnectClient(server, ov));
    ASSERT_EQ(ERROR_IO_PENDING, kxGetLastError());

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            // The child reports through its exit code: 3 when the ids could not be changed, 2 when
            // it could not connect, 1 for an answer or silence. _exit skips the exit handlers
            // inherited from the test program.
            _exit(3);
        }
        int fd = connectClient();
        if (fd < 0) {
            _exit(2);
        }
        send(fd, "\x01\x02\x03\x04\x05\x00\x00\x00", 8, 0);
        _exit(replyTo(fd).empty() ? 0 : 1);  // 0: dropped without answer
    }
    // Serve while the stranger tries: the wait must not hand it over.
    int status = 0;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0 && Clock::now() < end) {
        // An accepted stranger would complete the connect and end the wait with WAIT_OBJECT_0, so
        // each slice has to time out.
        EXPECT_EQ(WAIT_TIMEOUT, pipeWait(ov, 50));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    auto lines = warnings();
    // One refused connection gives one warning, however many slices the wait took.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("user id 65534")) << lines[0];

    // The owner's own client is still served by the same pending connect.
    int own = connectClient();
    ASSERT_GE(own, 0);
    ASSERT_TRUE(waitDone(ov));
    uint32_t count;
    EXPECT_TRUE(pipeOverlappedResult(server, ov, &count, false));
    close(own);
    pipeClose(server);
}
