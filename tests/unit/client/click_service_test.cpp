// The click service on its real pipe endpoint, driven by raw SOCK_SEQPACKET clients of the test.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <dirent.h>
#include <gtest/gtest.h>

#include "KXFuse/KXFileActionDaemon.h"
#include "platform/support/kx_test_tmp.h"
#include "support/client_support.h"

namespace {

class ClickServiceTest : public ::testing::Test {
protected:
    ClickServiceTest()
        : tmp("click"), pipes(tmp.file("pipe")), log(tmp.file("fuse.log")) {}

    TempDir tmp;
    PipeDir pipes;
    LogCapture log;
    RecordingProcessor fs;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

// The fd of the listening socket bound to `socketFile` in this process.
// The socket is bound through its folder's descriptor, so its address ends with the file's name.
int listeningFd(const std::string& socketFile) {
    std::string tail = socketFile.substr(socketFile.rfind('/'));
    DIR* dir = opendir("/proc/self/fd");
    int found = -1;
    for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
        int fd = atoi(entry->d_name);
        int listening = 0;
        socklen_t length = sizeof(listening);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
            continue;
        }
        sockaddr_un addr{};
        socklen_t addrLength = sizeof(addr);
        std::string bound = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLength) == 0
                                ? addr.sun_path
                                : "";
        if (bound.size() >= tail.size() &&
            bound.compare(bound.size() - tail.size(), tail.size(), tail) == 0) {
            found = fd;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return found;
}

TEST_F(ClickServiceTest, MessagesByLength) {
    KXFileActionDaemon service(&fs, false);
    ASSERT_TRUE(service.start());

    struct Case {
        const char* name;
        std::string message;
        bool handedOver;  // as file id 42
        bool answered;    // the client reads "OK"
        const char* logLine;
    };
    const Case cases[] = {
        {"8 bytes, id 42 whatever bytes 0..3 hold", bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x2A, 0, 0, 0}),
         true, true, nullptr},
        {"4 bytes", bytes({0x2A, 0, 0, 0}), false, true,
         "KXFileActionDaemon:ReadFile unexpected read size: 4"},
        {"9 bytes", bytes({0, 0, 0, 0, 0x2A, 0, 0, 0, 0}), false, false, "Error: 234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t clicksBefore = fs.clicks().size();
        int linesBefore = c.logLine != nullptr ? log.count(c.logLine) : 0;
        ClickReply reply = sendClick(service.pipePath(), c.message);
        ASSERT_TRUE(reply.connected);
        if (c.answered) {
            EXPECT_EQ(reply.reply, "OK");
        } else {
            EXPECT_FALSE(reply.answered) << reply.reply;
        }
        if (c.handedOver) {
            ASSERT_EQ(fs.clicks().size(), clicksBefore + 1);
            EXPECT_EQ(fs.clicks().back(), 42u);
        } else {
            EXPECT_EQ(fs.clicks().size(), clicksBefore);
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(waitUntil([&] { return log.count(c.logLine) == linesBefore + 1; }))
                << log.text();
        }
    }

    // One client after another: the service is still serving after the dropped one.
    ClickReply last = sendClick(service.pipePath(), bytes({0, 0, 0, 0, 7, 1, 0, 0}));
    EXPECT_EQ(last.reply, "OK");
    EXPECT_EQ(fs.clicks().back(), 0x107u);

    std::string socketFile = pipeSocketFile(service.pipePath());
    service.stop();
    EXPECT_FALSE(fileExists(socketFile));
    EXPECT_FALSE(sendClick(service.pipePath(), bytes({0, 0, 0, 0, 1, 0, 0, 0})).connected);
}

TEST_F(ClickServiceTest, AnExceptionFromTheFileSystemStillAnswersAndServesOn) {
    fs.throwOnClickId = 13;
    KXFileActionDaemon service(&fs, false);
    ASSERT_TRUE(service.start());
    EXPECT_EQ(sendClick(service.pipePath(), bytes({0, 0, 0, 0, 13, 0, 0, 0})).reply, "OK");
    EXPECT_EQ(log.count("KXFileActionDaemon::processClickEvent, what: click refused by the test"),
              1)
        << log.text();
    EXPECT_EQ(sendClick(service.pipePath(), bytes({0, 0, 0, 0, 14, 0, 0, 0})).reply, "OK");
    EXPECT_EQ(fs.clicks(), (std::vector<uint32_t>{13, 14}));
    service.stop();
}

TEST_F(ClickServiceTest, SecondInstanceRefusedWhileTheFirstServes) {
    KXFileActionDaemon first(&fs, false);
    ASSERT_TRUE(first.start());
    {
        RecordingProcessor otherFs;
        KXFileActionDaemon second(&otherFs, false);
        EXPECT_FALSE(second.start());
        EXPECT_EQ(log.count("CreateNamedPipe Error: 231"), 1) << log.text();
        second.stop();
        // The second's teardown must not take the live first's name away.
    }
    ClickReply reply = sendClick(first.pipePath(), bytes({0, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(reply.reply, "OK");
    ASSERT_EQ(fs.clicks().size(), 1u);
    EXPECT_EQ(fs.clicks()[0], 5u);
    first.stop();
}

TEST_F(ClickServiceTest, StopDuringThePauseAfterAFailedAcceptEndsAtOnce) {
    KXFileActionDaemon service(&fs, false);
    ASSERT_EQ(service.control().period(), 120000u);  // the shipped pause
    ASSERT_TRUE(service.start());

    // Turn the listening socket into something accept cannot use: the next accept fails and the
    // service pauses for its period.
    int fd = listeningFd(pipeSocketFile(service.pipePath()));
    ASSERT_GE(fd, 0);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    ASSERT_EQ(dup2(devNull, fd), fd);
    close(devNull);
    ASSERT_TRUE(waitUntil(
        [&] { return log.count("KXFileActionDaemon:ConnectNamedPipe failed with") == 1; }))
        << log.text();

    auto begin = std::chrono::steady_clock::now();
    service.stop();
    auto took = std::chrono::steady_clock::now() - begin;
    // A wait slice of a second with room for a busy machine, not the two minutes of the pause.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(service.control().stopped());
    EXPECT_EQ(log.count("KXFileActionDaemon:ConnectNamedPipe failed with"), 1);
}

TEST_F(ClickServiceTest, ClientOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client under another user id";
    }
    // The fixture's folders may lie below one the other user cannot enter.
    KxTestTmp reachable(KxTestTmp::OtherUsers);
    PipeDir reachablePipes(reachable / "pipe");
    KXFileActionDaemon service(&fs, false);
    ASSERT_TRUE(service.start());

    // Let the other user reach the socket at all, so that the peer check is what refuses it.
    std::string socketFile = pipeSocketFile(service.pipePath());
    ASSERT_EQ(chmod(reachable.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(reachablePipes.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(socketFile.c_str(), 0666), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        ClickReply reply = sendClick(service.pipePath(), bytes({0, 0, 0, 0, 9, 0, 0, 0}), 3000);
        _exit(!reply.connected ? 2 : reply.answered ? 1 : 0);
    }
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 10000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: setuid failed";
    EXPECT_TRUE(fs.clicks().empty());
    EXPECT_EQ(log.count("user id 65534"), 1) << "the refusal is logged: " << log.text();

    // The service goes on serving its own user.
    EXPECT_EQ(sendClick(service.pipePath(), bytes({0, 0, 0, 0, 3, 0, 0, 0})).reply, "OK");
    ASSERT_EQ(fs.clicks().size(), 1u);
    EXPECT_EQ(fs.clicks()[0], 3u);
    service.stop();
}

TEST_F(ClickServiceTest, PipeNameCreatedAndReleasedLines) {
    const char* savedUser = getenv("USER");
    std::string user = savedUser != nullptr ? savedUser : "";
    setenv("USER", "ann|e", 1);
    {
        KXFileActionDaemon service(&fs, false);
        EXPECT_EQ(service.pipePath(), "\\\\.\\pipe\\ferrylinker-ann7Ce-fuse");
        EXPECT_EQ(log.count("KXFileActionDaemon Created."), 1);
        // Never started: stop does not wait for a thread.
        service.stop();
    }
    EXPECT_EQ(log.count("KXFileActionDaemon Released."), 1);
    if (savedUser != nullptr) {
        setenv("USER", user.c_str(), 1);
    } else {
        unsetenv("USER");
    }
}

}  // namespace
