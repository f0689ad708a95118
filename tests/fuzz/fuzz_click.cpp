// The click pipe's one message as arbitrary bytes from a real client on the click service's
// socket: a message of exactly 8 bytes is handed on with the file id of bytes 4 to 7 and answered
// "OK", a shorter one is answered and not handed on, a longer one is neither.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "KXFuse/KXEventProcessor.h"
#include "KXFuse/KXFileActionDaemon.h"
#include "platform/pipe.h"
#include "support/fuzz_support.h"

namespace {

class ClickRecorder : public KXEventProcessor {
public:
    void processClickEvent(ClickMessage& message) override {
        lastId = message.fileId();
        ++clicks;
    }
    void processKXEvent(Json::Value&) override {}
    void checkAgentAlive() override {}
    KXFile* getFileById(uint32_t) override { return nullptr; }
    void setDownloadTimeout(uint32_t) override {}
    bool checkCachedFile(uint32_t, bool) override { return false; }
    bool isFileOpen(uint32_t) override { return false; }

    std::atomic<uint32_t> lastId{0};
    std::atomic<int> clicks{0};
};

struct Service {
    Service() {
        fuzzTempDir();
        daemon = new KXFileActionDaemon(&recorder, false);
        if (!daemon->start() || !pipeSocketPath(daemon->pipePath(), &socketPath)) {
            fuzzCheckFailed("the click service starts", __FILE__, __LINE__);
        }
    }
    ~Service() {
        daemon->stop();
        delete daemon;
    }
    ClickRecorder recorder;
    KXFileActionDaemon* daemon;
    std::string socketPath;
};

// Reads the answer: "OK", or empty when the service dropped the client. The bound only turns a
// hang into a finding; it is generous because on a loaded machine the service's thread may not
// run for seconds. libFuzzer's timer (SIGALRM every -timeout/2 + 1 seconds) interrupts the wait
// now and then: that is no answer yet, the wait goes on to its bound.
std::string answer(int fd) {
    std::string text;
    char buffer[16];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    fuzzCheckFailed("the click service answers or drops the client", __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A message of no bytes is no message on a message socket: the client is only connected.
    if (size == 0 || size > 4096) {
        return 0;
    }
    static Service service;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, service.socketPath.c_str(), sizeof address.sun_path - 1);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    const int before = service.recorder.clicks;
    FUZZ_CHECK(send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size));
    const std::string reply = answer(fd);
    close(fd);
    if (size <= 8) {
        FUZZ_CHECK(reply == "OK");
    } else {
        FUZZ_CHECK(reply.empty());
    }
    if (size == 8) {
        FUZZ_CHECK(service.recorder.clicks == before + 1);
        const uint32_t id = data[4] | (data[5] << 8) | (data[6] << 16) |
                            (static_cast<uint32_t>(data[7]) << 24);
        FUZZ_CHECK(service.recorder.lastId == id);
    } else {
        FUZZ_CHECK(service.recorder.clicks == before);
    }
    return 0;
}
