// A small agent-shaped server on a real Unix stream socket, for the transport tests. Each accepted
// connection runs a script (the i-th connection the i-th script, the last one repeating), so a test
// can make the server misbehave on demand: answer in chunks, break the connection, never answer.
// Every wait here is bounded, so a faulty client fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A pipe path "\\.\pipe\NAME" with a NAME no other test uses; the pipe folder is a fresh folder
// under $KX_TEST_TMP (KX_PIPE_DIR is set on first use and the folder removed at exit).
std::string uniquePipePath();

// The socket path that a pipe path maps to (fails the test when it does not map).
std::string socketPathOf(const std::string& pipePath);

// A listening socket at a pipe path that accepts only when told to, for busy pipes.
class PipeListener {
public:
    PipeListener(const std::string& pipePath, int backlog);
    ~PipeListener();
    // Accepts one connection, waiting at most `timeoutMs`; -1 when none came.
    int acceptConnection(int timeoutMs);
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::string m_socketPath;
};

// Raises a shutdown flag from a thread of its own after a pause, as another thread of the client
// would. A waiting call is then judged by how soon it noticed the flag, not by how long the pause
// and the thread's start took on a busy machine.
class DelayedShutdown {
public:
    DelayedShutdown(std::atomic<bool>& flag, int pauseMs);
    ~DelayedShutdown();
    // Seconds from the flag going up until now (waits for the flag first).
    double secondsSinceRaised();

private:
    std::atomic<bool>& m_flag;
    std::chrono::steady_clock::time_point m_raisedAt;
    std::thread m_thread;
};

class TestPipeServer;

// The server's side of one connection, handed to a script.
class TestPipeConnection {
public:
    TestPipeConnection(int fd, const std::atomic<bool>& stopping, TestPipeServer* server)
        : m_fd(fd), m_stopping(stopping), m_server(server) {}
    // Reads one request: the head up to the empty line and a Content-Length body, recorded in the
    // server's list. Empty when the client closed first or nothing came within 30 s.
    std::string readRequest();
    // Sends all bytes (a broken connection is ignored: the client may have gone).
    void send(std::string_view bytes);
    // Sends each chunk only after the client has read everything before it, so each chunk is a
    // read of its own on the client's side.
    void sendChunks(const std::vector<std::string>& chunks);
    // Waits until the client has read every byte sent (at most 30 s).
    bool waitDrained();
    // Pauses; ends early when the server stops.
    void pause(int ms);
    // Waits until the client closes its end or the server stops (at most 10 s).
    void waitForClose();
    // Closes the connection now.
    void close();
    int fd() const { return m_fd; }

private:
    int m_fd;
    const std::atomic<bool>& m_stopping;
    TestPipeServer* m_server;
    std::string m_pending;  // bytes read past the last request
};

class TestPipeServer {
public:
    using Script = std::function<void(TestPipeConnection&)>;

    explicit TestPipeServer(std::vector<Script> scripts);
    ~TestPipeServer();

    const std::string& pipePath() const { return m_pipePath; }
    // Connections accepted so far.
    int connections() const { return m_connections; }
    // Waits until `count` connections have been accepted and their scripts ended (at most 30 s).
    bool waitForConnections(int count);
    // Requests that the scripts read, in order.
    std::vector<std::string> requests() const;
    void recordRequest(const std::string& request);

    // A script that reads the request and sends `reply` whole, then waits for the client to close.
    static Script reply(std::string reply);
    // A script that reads the request and sends `chunks` one read at a time, then waits for close.
    static Script replyInChunks(std::vector<std::string> chunks);

private:
    void run();

    std::string m_pipePath;
    std::vector<Script> m_scripts;
    PipeListener m_listener;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_finished{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_handlers;  // only touched by the accept thread and the destructor
    std::thread m_thread;
};

