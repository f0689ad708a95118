// Transport speed: round trips of HttpCon::sendRequest GET with a new connection per request, as
// the agent client makes them, and the read rate of a 256 MiB reply body. The server is a trivial
// in-process one on the same kind of socket as the agent's pipe, so the figures are the client's.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "connections/HttpCon.h"
#include "platform/pipe.h"

namespace {

// The shift is done in size_t. serve() sends whole 1 MiB chunks, so this must stay a multiple of
// that size or more bytes go out than Content-Length announces.
constexpr size_t kBigBody = size_t{256} << 20;
// Content-Length must match the two bytes of "{}". As an array its sizeof includes the terminating
// NUL, which serve() subtracts.
const char kSmallReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return; SIGPIPE would end the whole benchmark, as client and
        // server share one process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Answers every request on its own connection: "/big" with the 256 MiB body, anything else with {}.
class BenchServer {
public:
    BenchServer() {
        m_folder = std::filesystem::temp_directory_path() / ("kx-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_folder);
        // A pipe folder must be the user's alone.
        std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all);
        // The environment belongs to the process, so the clients in the benchmarks see the same
        // folder as the server.
        setenv("KX_PIPE_DIR", m_folder.c_str(), 1);
        std::string socketPath;
        pipeSocketPath(pipePath, &socketPath);
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_fd, 64) != 0) {
            perror("bench server");
            std::exit(1);
        }
        m_body.assign(1 << 20, 'x');
        // Started last, since run() uses m_fd and m_body. The socket already listens, so a client
        // may connect before the thread first polls.
        m_thread = std::thread([this] { run(); });
    }
    ~BenchServer() {
        // The thread must have ended before the descriptor is closed, or run() could still poll or
        // accept on it.
        m_stop = true;
        m_thread.join();
        close(m_fd);
        std::filesystem::remove_all(m_folder);
    }

    const std::string pipePath = "\\\\.\\pipe\\bench";

private:
    void run() {
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            // The 50 ms limit lets the loop see m_stop when no client comes; a blocking accept
            // would leave the destructor's join waiting.
            if (poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // Clients are served one at a time on this thread; others wait in the listen backlog.
            serve(client);
            close(client);
        }
    }
    void serve(int client) {
        std::string request;
        char chunk[1024];
        // The request head may arrive in pieces, so the search covers all bytes gathered so far.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            request.append(chunk, static_cast<size_t>(n));
        }
        // The trailing space ends the path, so "/bigger" would get the small reply.
        if (request.compare(0, 9, "GET /big ") != 0) {
            sendAll(client, kSmallReply, sizeof kSmallReply - 1);
            return;
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) +
                           "\r\n\r\n";
        if (!sendAll(client, head.data(), head.size())) {
            return;
        }
        // The same 1 MiB block is sent 256 times, which spares holding the full body in memory.
        for (size_t sent = 0; sent < kBigBody; sent += m_body.size()) {
            if (!sendAll(client, m_body.data(), m_body.size())) {
                return;
            }
        }
    }

    std::filesystem::path m_folder;
    int m_fd = -1;
    std::string m_body;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

BenchServer& server() {
    static BenchServer instance;
    return instance;
}

void BM_RoundTripNewConnection(benchmark::State& state) {
    // The first call starts the server, here before the timed loop, so its setup is not measured.
    const std::string& pipe = server().pipePath;
    for (auto _ : state) {
        FuseHttpCon con;
        con.transport.setName(pipe);
        con.transport.timeout = 1000000000;
        Json::Value reply =
            con.sendRequest("/api/fuseFileSystemAction?action=getSettings", true, "GET", false);
        if (con.error || con.transport.timedOut || !reply.isObject()) {
            state.SkipWithError(con.getError().c_str());
            break;
        }
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time is used because CPU time of the benchmark thread would omit its waits for the server
// thread.
BENCHMARK(BM_RoundTripNewConnection)->UseRealTime();

void BM_ReadBody256MiB(benchmark::State& state) {
    const std::string& pipe = server().pipePath;
    for (auto _ : state) {
        FuseHttpCon con;
        con.transport.setName(pipe);
        con.transport.timeout = 1000000000;
        // The body is read into the receive buffer; without the read-body flag it is not parsed.
        con.sendRequest("/big", false, "GET", false);
        if (con.error || con.transport.timedOut) {
            state.SkipWithError(con.getError().c_str());
            break;
        }
    }
    // Counts body bytes only: 10 iterations give 2560 MiB, without the reply heads.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(BM_ReadBody256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
