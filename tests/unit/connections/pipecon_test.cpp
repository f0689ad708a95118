// PipeCon against real Unix sockets at mapped pipe paths: connect and its busy wait, reads and
// writes with deadlines and the shutdown flag, and the click pipe's name.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "connections/PipeCon.h"
#include "platform/clock.h"
#include "support/pipe_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Based on a steady clock, so a change of the system time during a test cannot distort the
// measured wait.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected PipeCon and the server's end of its connection.
struct ConnectedPair {
    // The name and time-out have to be set before connect(). The timer is not started here, so a
    // test that relies on a deadline calls startTimer() itself. Checks are EXPECT because gtest's
    // ASSERT macros return from the function and cannot be used in a constructor; a failed accept
    // leaves `server` negative.
    explicit ConnectedPair(uint32_t timeout) {
        con.setName(pipePath());
        con.timeout = timeout;
        EXPECT_TRUE(con.connect()) << con.getError();
        server = listener.acceptConnection(5000);
        EXPECT_GE(server, 0);
    }
    // Owns `server`: a test that closes the descriptor itself must set it to -1, or it would be
    // closed twice.
    ~ConnectedPair() {
        if (server >= 0) {
            close(server);
        }
    }
    std::string pipePath() const { return m_path; }

    // Must stay declared before `listener`, whose initializer reads it; members are built in
    // declaration order.
    std::string m_path = uniquePipePath();
    PipeListener listener{m_path, 4};
    PipeCon con;
    int server = -1;
};

// A pipe whose every instance is in use: a listener with a backlog of 0 that one connection fills.
struct BusyPipe {
    // `first` takes the only place in the queue and nobody accepts it, so a connect by `con` finds
    // the pipe busy. `con` is only given its name here, leaving the time-out and the moment of
    // connecting to each test.
    BusyPipe() {
        first.setName(path);
        EXPECT_TRUE(first.connect()) << first.getError();
        con.setName(path);
    }
    std::string path = uniquePipePath();
    PipeListener listener{path, 0};
    PipeCon first;
    PipeCon con;  // the one under test
};

}  // namespace

TEST(PipeConConnect, FailuresLeaveTheObjectClosedWithTheirText) {
    // The 120-character name cannot work because a Unix socket address on Linux holds 108 bytes of
    // path, so it has to be refused, not cut to some other path.
    struct Case {
        const char* name;
        std::string path;
        const char* text;
    } cases[] = {
        {"empty path", "", "Pipe name has not been set."},
        {"no listener", uniquePipePath(), "CreateFile (Named Pipe) Error: 2"},
        {"name with a slash", "\\\\.\\pipe\\a/b", "CreateFile (Named Pipe) Error: 87"},
        {"not a pipe path", "/tmp/somewhere", "CreateFile (Named Pipe) Error: 87"},
        {"name too long for a socket", "\\\\.\\pipe\\" + std::string(120, 'n'),
         "CreateFile (Named Pipe) Error: 206"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeCon con;
        // A time-out is set so that the checks below also show these failures being reported as
        // errors and not as time-outs.
        con.timeout = 1000000;
        con.setName(c.path);
        EXPECT_FALSE(con.connect());
        EXPECT_TRUE(con.error);
        EXPECT_FALSE(con.timedOut);
        EXPECT_FALSE(con.connected);
        EXPECT_EQ(c.text, con.getError());
        // Once failed, the object is still fit for a later connect: nothing was left open.
        EXPECT_FALSE(con.connect());
        EXPECT_EQ(c.text, con.getError());
    }
}

// Whoever listens on the agent's socket is asked who they are: a server of another user is no
// agent, the connect fails as with nobody listening, and not a byte reaches it.
TEST(PipeConConnect, AServerOfAnotherUserIsNoAgent) {
    ASSERT_EQ(geteuid(), 0u) << "needs root to serve under another user id";
    std::string path = uniquePipePath();
    std::string socketPath = socketPathOf(path);
    // Created and bound while still root, but listen() is left to the child. Until the child has
    // called it, a connect to this path is refused.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and at most its size less one is copied, so the path stays
    // null-terminated.
    strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // The child writes one byte here once it is listening. Without that signal the connect below
    // could run too early and fail for want of a listener, passing the test for the wrong reason.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The credentials a client sees are those of the process that called listen().
        alarm(30);
        // The group goes first: once the user id has been given up, the process may no longer
        // change its group. The child leaves through _exit() so that it does not run the exit
        // handlers or the remaining tests of the forked test program.
        if (setgid(65534) != 0 || setuid(65534) != 0 || listen(listener, 4) != 0) {
            _exit(3);
        }
        if (write(ready[1], "r", 1) != 1) {
            _exit(3);
        }
        // The 20 second wait is shorter than the 30 second alarm, so a missing connection ends as
        // exit status 2 and not as death by signal.
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) {
            _exit(2);
        }
        int fd = accept(listener, nullptr, nullptr);
        char buffer[256];
        ssize_t n, received = 0;
        // Counts until end of file. A client that connects, checks the peer and hangs up gives 0
        // bytes, which is the passing result.
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            received += n;
        }
        _exit(received == 0 ? 0 : 1);
    }
    close(listener);
    // With the parent's copy of the write end closed, a child that dies during setup makes the
    // read below return 0 instead of blocking forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1)) << "the other user's server did not start";
    close(ready[0]);
    {
        // Scoped to end before waitpid(): the child reads until end of file, so a connection still
        // held open here would leave both processes waiting until the alarm.
        PipeCon con;
        con.timeout = 1000000;
        con.setName(path);
        EXPECT_FALSE(con.connect());
        EXPECT_TRUE(con.error);
        EXPECT_FALSE(con.connected);
        EXPECT_EQ("CreateFile (Named Pipe) Error: 2", con.getError());
        // Reached only when the connect was wrongly accepted. It then sends a request, so that the
        // child's exit status also shows that bytes got through.
        if (con.connected) {
            con.startTimer();
            const char request[] =
                "GET /api/fuseFileSystemAction?action=getSettings HTTP/1.1\r\n\r\n";
            con.sys_sendData(request, sizeof request - 1);
        }
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the server got bytes, 2: no connection came, 3: setup";
    unlink(socketPath.c_str());
}

TEST(PipeConConnect, ConnectWhileConnectedClearsTheFlagsAndKeepsThePipe) {
    ConnectedPair pair(0);
    ASSERT_TRUE(pair.con.connected);
    EXPECT_EQ(0u, pair.con.sys_readData(nullptr, 0));  // sets the error flag
    ASSERT_TRUE(pair.con.error);
    EXPECT_TRUE(pair.con.connect());
    EXPECT_FALSE(pair.con.error);
    EXPECT_FALSE(pair.con.timedOut);
    // Still the same connection: the server's end receives what is sent now.
    ASSERT_TRUE(pair.con.sys_sendData("ab", 2));
    char got[2];
    ASSERT_EQ(2, recv(pair.server, got, 2, MSG_WAITALL));
    EXPECT_EQ(std::string("ab"), std::string(got, 2));
    // A negative result without waiting means that no second connection is queued, so connect()
    // did not open a new one beside the first.
    EXPECT_LT(pair.listener.acceptConnection(0), 0);
}

TEST(PipeConConnect, BusyPipeOnAFreshObjectWithTimeOutFailsAtOnce) {
    BusyPipe busy;
    PipeCon& con = busy.con;
    // The time-out is 5 seconds, but startTimer() has not been called and the deadline is still 0,
    // long past. The busy wait is therefore over at once, and it is reported through `error`, not
    // `timedOut`.
    con.timeout = 5000000;
    auto start = Clock::now();
    EXPECT_FALSE(con.connect());
    EXPECT_LT(secondsSince(start), 2.5);  // half the time-out: it did not wait for it
    EXPECT_TRUE(con.error);
    EXPECT_FALSE(con.timedOut);
    EXPECT_FALSE(con.connected);
    EXPECT_EQ("Receive timeout waiting to connect to named pipe", con.getError());

    // After a request's startTimer the same busy pipe is waited for until that deadline.
    con.timeout = 300000;
    con.startTimer();
    start = Clock::now();
    EXPECT_FALSE(con.connect());
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ("Receive timeout waiting to connect to named pipe", con.getError());
}

TEST(PipeConConnect, BusyPipeWithoutTimeOutIsWaitedForUntilFree) {
    BusyPipe busy;
    PipeCon& con = busy.con;
    // The first accept after 300 ms frees the queue, which lets the waiting connect in; the second
    // accept receives it. The lower bound of 0.25 seconds below shows that connect() really
    // waited.
    std::thread freeing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int fd = busy.listener.acceptConnection(5000);  // takes `first` off the backlog
        EXPECT_GE(fd, 0);
        int second = busy.listener.acceptConnection(5000);
        EXPECT_GE(second, 0);
        close(fd);
        close(second);
    });
    auto start = Clock::now();
    EXPECT_TRUE(con.connect()) << con.getError();
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_TRUE(con.connected);
    freeing.join();
}

TEST(PipeConConnect, BusyPipeWithoutTimeOutEndsOnShutdown) {
    BusyPipe busy;
    PipeCon& con = busy.con;
    // Declared after `busy`, so it is destroyed first and never outlives the shutdown flag it
    // refers to.
    DelayedShutdown stopper(con.shutdown, 200);
    EXPECT_FALSE(con.connect());
    // One wait slice of a second at the most, and room for a busy machine.
    EXPECT_LT(stopper.secondsSinceRaised(), 2.0);
    EXPECT_TRUE(con.error);
    EXPECT_EQ("Shutdown", con.getError());
}

TEST(PipeConIo, NotConnectedCallsFail) {
    PipeCon con;
    char buffer[4];
    EXPECT_FALSE(con.sys_sendData("x", 1));
    EXPECT_EQ("sys_sendData(): Not connected", con.getError());
    EXPECT_EQ(0u, con.sys_readData(buffer, sizeof buffer));
    EXPECT_TRUE(con.error);
    EXPECT_EQ("sys_readData(): Not connected", con.getError());
}

TEST(PipeConIo, SendOfNothingSucceedsWithoutWriting) {
    ConnectedPair pair(0);
    EXPECT_TRUE(pair.con.sys_sendData(nullptr, 0));
    EXPECT_FALSE(pair.con.error);
    char got;
    // -1 means that nothing is waiting on an open connection; a closed one would give 0.
    EXPECT_EQ(-1, recv(pair.server, &got, 1, MSG_DONTWAIT));
}

TEST(PipeConIo, ReadsReturnWhatHasArrivedUpToTheCapacity) {
    ConnectedPair pair(2000000);
    pair.con.startTimer();
    ASSERT_EQ(5, send(pair.server, "hello", 5, 0));
    char buffer[3];
    EXPECT_EQ(3u, pair.con.sys_readData(buffer, sizeof buffer));
    EXPECT_EQ("hel", std::string(buffer, 3));
    // Only two of the five bytes are left for a buffer of three: the read returns those two and
    // does not wait to fill the buffer.
    EXPECT_EQ(2u, pair.con.sys_readData(buffer, sizeof buffer));
    EXPECT_EQ("lo", std::string(buffer, 2));
    // A read that has to wait gets the bytes when they come.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(pair.server, "z", 1, 0);
    });
    EXPECT_EQ(1u, pair.con.sys_readData(buffer, sizeof buffer));
    EXPECT_FALSE(pair.con.error);
    EXPECT_FALSE(pair.con.timedOut);
    later.join();
}

TEST(PipeConIo, ABrokenPipeIsAReadFailureWithCode109) {
    // The two cases fail at different points, an immediate read and a wait already under way, and
    // the error text tells them apart.
    struct Case {
        const char* name;
        bool closeWhileWaiting;
        const char* text;
    } cases[] = {
        {"closed before the read", false, "sys_readData Error: 109"},
        {"closed while the read waits", true, "sys_readData GetOverlappedResult Error: 109"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedPair pair(0);
        std::thread closer;
        if (c.closeWhileWaiting) {
            closer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // shutdown() ends the connection but keeps the descriptor valid, so the destructor
                // of `pair` can still close it.
                shutdown(pair.server, SHUT_RDWR);
            });
        } else {
            shutdown(pair.server, SHUT_RDWR);
        }
        char buffer[8];
        EXPECT_EQ(0u, pair.con.sys_readData(buffer, sizeof buffer));
        EXPECT_TRUE(pair.con.error);
        EXPECT_FALSE(pair.con.timedOut);
        EXPECT_EQ(c.text, pair.con.getError());
        EXPECT_TRUE(pair.con.connected);  // the owner decides when to close
        // Only the second case starts a thread, and destroying one that is still joinable would
        // terminate the program.
        if (closer.joinable()) {
            closer.join();
        }
    }
}

TEST(PipeConIo, AReadPastTheDeadlineTimesOutAndKeepsTheOlderText) {
    ConnectedPair pair(200000);
    // A read into a null buffer fails without touching the connection's data and supplies the
    // older error text for the comparison below.
    EXPECT_EQ(0u, pair.con.sys_readData(nullptr, 0));
    std::string older = pair.con.getError();
    ASSERT_FALSE(older.empty());

    pair.con.startTimer();
    char buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(0u, pair.con.sys_readData(buffer, sizeof buffer));
    EXPECT_GE(secondsSince(start), 0.15);
    EXPECT_LT(secondsSince(start), 1.5);
    EXPECT_TRUE(pair.con.timedOut);
    // A time-out sets `timedOut` alone and writes no text, so a caller has to look at the flag and
    // not at getError(), which may describe an earlier failure.
    EXPECT_FALSE(pair.con.error);
    EXPECT_EQ(older, pair.con.getError());
    // The cancelled read left nothing behind: the next bytes go to the next read.
    pair.con.startTimer();
    ASSERT_EQ(2, send(pair.server, "ok", 2, 0));
    EXPECT_EQ(2u, pair.con.sys_readData(buffer, sizeof buffer));
    EXPECT_EQ("ok", std::string(buffer, 2));
}

TEST(PipeConIo, ShutdownEndsAReadWithoutDeadlineWithinASecond) {
    ConnectedPair pair(0);
    // With a time-out of 0 this sets the deadline to the present moment, yet the read must still
    // wait: 0 means no limit, whatever the deadline holds.
    pair.con.startTimer();
    DelayedShutdown stopper(pair.con.shutdown, 200);
    char buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(0u, pair.con.sys_readData(buffer, sizeof buffer));
    EXPECT_GE(secondsSince(start), 0.15);
    // One wait slice of a second at the most, and room for a busy machine.
    EXPECT_LT(stopper.secondsSinceRaised(), 2.0);
    EXPECT_TRUE(pair.con.error);
    EXPECT_EQ("Shutdown", pair.con.getError());
    // Every later wait ends at once, not after a slice.
    start = Clock::now();
    // The flag is still raised from before, so this read has nothing to wait for.
    EXPECT_EQ(0u, pair.con.sys_readData(buffer, sizeof buffer));
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_EQ("Shutdown", pair.con.getError());
}

TEST(PipeConIo, LargeWritesWaitForTheReader) {
    ConnectedPair pair(5000000);
    // 4 MiB is meant to exceed what the socket buffers, so the send has to continue in pieces as
    // the reader drains it. The first byte of each 4096-byte block gets a letter, block 27 for
    // instance 27 % 26 = 1, a 'b', so that lost or misplaced blocks show up.
    std::string data(4 << 20, 'x');
    for (size_t i = 0; i < data.size(); i += 4096) {
        data[i] = static_cast<char>('a' + (i / 4096) % 26);
    }
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        while (received.size() < data.size()) {
            ssize_t n = recv(pair.server, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    pair.con.startTimer();
    EXPECT_TRUE(pair.con.sys_sendData(data.data(), static_cast<uint32_t>(data.size())))
        << pair.con.getError();
    // `received` belongs to the reader thread until this join; only then may it be compared.
    reader.join();
    // Compared as a bool, so a failure does not print megabytes of data.
    EXPECT_TRUE(received == data);
}

TEST(PipeConIo, WriteFailures) {
    {
        SCOPED_TRACE("peer that never reads: the deadline ends the write");
        ConnectedPair pair(200000);
        // 16 MiB against a peer that never reads: the buffers fill and the write stalls until the
        // 0.2 second deadline.
        std::string data(16 << 20, 'x');
        pair.con.startTimer();
        auto start = Clock::now();
        EXPECT_FALSE(pair.con.sys_sendData(data.data(), static_cast<uint32_t>(data.size())));
        EXPECT_LT(secondsSince(start), 1.5);
        EXPECT_TRUE(pair.con.timedOut);
        EXPECT_FALSE(pair.con.error);
    }
    {
        SCOPED_TRACE("peer gone");
        ConnectedPair pair(0);
        close(pair.server);
        // Keeps the destructor from closing a descriptor number that may by then belong to
        // something else.
        pair.server = -1;
        EXPECT_FALSE(pair.con.sys_sendData("abc", 3));
        EXPECT_TRUE(pair.con.error);
        EXPECT_EQ("sys_sendData() Error: 109", pair.con.getError());
    }
}

TEST(PipeConTimer, DeadlineIsNowPlusTheTimeOut) {
    // The largest value is close to the 32-bit limit of 4294967295, so the sum has to be formed in
    // 64 bits.
    for (uint32_t timeout : {0u, 1000000000u, 4035883008u}) {
        SCOPED_TRACE(timeout);
        PipeCon con;
        EXPECT_EQ(0u, con.deadline);
        con.timeout = timeout;
        uint64_t before = nowMicros();
        con.startTimer();
        uint64_t after = nowMicros();
        // The clock is read on both sides of startTimer(), which brackets the deadline without
        // assuming how long the call takes.
        EXPECT_GE(con.deadline, before + timeout);
        EXPECT_LE(con.deadline, after + timeout);
    }
    // The transport's clock is Unix time in microseconds.
    uint64_t unixMicros = static_cast<uint64_t>(time(nullptr)) * 1000000u;
    // time() drops the fraction of the second, so even equal clocks may differ by almost 1000000;
    // the limit of 2000000 leaves room for that. The larger value comes first because an unsigned
    // difference would wrap.
    EXPECT_LT(nowMicros() > unixMicros ? nowMicros() - unixMicros : unixMicros - nowMicros(),
              2000000u);
}

// The argument goes before USER, USER before USERNAME, and "anonymous" comes last. '{' is the last
// character copied as it is; higher bytes become two uppercase hex digits, so "j\xFC" gives "jFC".
// Bytes must be treated as unsigned for that.
TEST(MakePipeName, UserNameOrderAndEncoding) {
    struct Case {
        const char* name;
        const char* argument;
        const char* user;      // null: unset
        const char* userName;  // null: unset
        bool fuse;
        const char* expected;
    } cases[] = {
        {"argument wins", "arg", "envuser", "envname", true, "ferrylinker-arg-fuse"},
        {"USER next", nullptr, "envuser", "envname", true, "ferrylinker-envuser-fuse"},
        {"USERNAME when USER is unset", nullptr, nullptr, "envname", true,
         "ferrylinker-envname-fuse"},
        {"anonymous when both are unset", nullptr, nullptr, nullptr, true,
         "ferrylinker-anonymous-fuse"},
        {"shell extension form", "bob", nullptr, nullptr, false,
         "ferrylinker-bob-shell-extension"},
        {"plain characters copied", "A.z-9_ x{", nullptr, nullptr, true,
         "ferrylinker-A.z-9_ x{-fuse"},
        {"bytes above '{' in hex", "|}~\x7F", nullptr, nullptr, true,
         "ferrylinker-7C7D7E7F-fuse"},
        {"non-ASCII bytes in hex", "j\xFC\xC3\xA9", nullptr, nullptr, true,
         "ferrylinker-jFCC3A9-fuse"},
    };
    // Copied into a string because the pointer from getenv() may not survive the setenv() calls
    // below. `hadUser` is kept apart since an empty USER and an unset one are different states to
    // restore.
    std::string savedUser = getenv("USER") ? getenv("USER") : "";
    bool hadUser = getenv("USER") != nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set or removed for each case, so nothing carries over from the case
        // before.
        c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
        c.userName ? setenv("USERNAME", c.userName, 1) : unsetenv("USERNAME");
        char out[128];
        makePipeName(out, sizeof out, c.argument, c.fuse);
        EXPECT_STREQ(c.expected, out);
    }
    unsetenv("USERNAME");
    hadUser ? setenv("USER", savedUser.c_str(), 1) : unsetenv("USER");
}

TEST(MakePipeName, CutToFitAndTerminated) {
    char out[16];
    // Filled with non-zero bytes, so a missing terminator cannot go unnoticed.
    memset(out, 'x', sizeof out);
    makePipeName(out, sizeof out, "someone", true);
    // 16 bytes hold 15 characters and the terminator: "ferrylinker-" takes 12, leaving 3 for the
    // user name and none for the suffix.
    EXPECT_STREQ("ferrylinker-som", out);
}
