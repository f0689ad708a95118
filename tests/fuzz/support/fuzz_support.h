// What the fuzz targets share: a private temp folder for sockets and databases (removed at exit),
// the log sent there instead of standard error, and a peer on a real socket that answers every
// connection with the bytes of the current input.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class HttpCon;

// A fresh folder under $KX_TEST_TMP or /tmp, made on first use; KX_PIPE_DIR points into it, and
// the log goes to a file in it. Removed with everything in it when the process exits.
const std::string& fuzzTempDir();

// Stops the target when a property of the code under test does not hold: a found fault must end
// the run as a crash does, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            fuzzCheckFailed(#condition, __FILE__, __LINE__);                                    \
        }                                                                                       \
    } while (0)
[[noreturn]] void fuzzCheckFailed(const char* condition, const char* file, int line);

// The agent's side of the pipe for the HTTP targets. Each accepted connection reads one request
// (up to its empty line), is sent the current reply whole and then closed for writing, and is
// closed once the client has gone (or after a bound), so the client always meets the end of the
// stream and no input can make it wait for a deadline.
class ReplyPeer {
public:
    ReplyPeer();
    ~ReplyPeer();
    ReplyPeer(const ReplyPeer&) = delete;
    ReplyPeer& operator=(const ReplyPeer&) = delete;

    // "\\.\pipe\NAME" of the peer.
    const std::string& pipePath() const { return m_pipePath; }
    // The bytes every following connection is sent.
    void setReply(std::string reply);

private:
    void run();
    void serve(int fd);

    std::string m_pipePath;
    std::string m_socketPath;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::string m_reply;
    std::thread m_thread;
};

// Makes the process's one ReplyPeer answer every following connection with `data`, and points
// `con` at it with a deadline far beyond any answer (the peer always ends the stream).
void answerWith(const uint8_t* data, size_t size, HttpCon* con);
