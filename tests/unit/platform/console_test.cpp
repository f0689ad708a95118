// Console events from real signals, each case in a child process of its own, since an unhandled
// event ends the process that receives it.
#include "platform/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr int kWaitMs = 30000;

int g_reportFd = -1;

// What a handler saw, as one byte for the parent: the event type with 0x40 added when the handler
// ran on the main thread (it must not: signals are taken on the signal thread).
void report(char tag, uint32_t eventType) {
    char bytes[2] = {tag, static_cast<char>(eventType |
                                            (syscall(SYS_gettid) == getpid() ? 0x40 : 0))};
    ssize_t n = write(g_reportFd, bytes, sizeof(bytes));
    (void)n;
}

bool handledA(uint32_t eventType) {
    report('A', eventType);
    return true;
}
bool declinedA(uint32_t eventType) {
    report('a', eventType);
    return false;
}
bool handledB(uint32_t eventType) {
    report('B', eventType);
    return true;
}
// Handles Ctrl-C and Ctrl-Break, leaves the others to the default, as the mount host does.
bool mountHost(uint32_t eventType) {
    report('M', eventType);
    return eventType == CTRL_C_EVENT || eventType == CTRL_BREAK_EVENT;
}

// The child's own messages from its main thread.
void say(char tag) {
    char bytes[2] = {tag, 0};
    ssize_t n = write(g_reportFd, bytes, sizeof(bytes));
    (void)n;
}

// Reads `count` bytes or fails after the bound; returns what arrived.
std::string readSome(int fd, size_t count) {
    std::string out;
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) {
            break;
        }
        char buf[16];
        ssize_t n = read(fd, buf, std::min(sizeof(buf), count - out.size()));
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A child that starts the console events, installs `handlers` in order, says it is ready and then
// lives until the parent closes its control pipe (exit 0) or a signal ends it.
class Child {
public:
    explicit Child(std::initializer_list<ConsoleCtrlHandler> handlers) {
        int control[2], results[2];
        EXPECT_EQ(pipe(control), 0);
        EXPECT_EQ(pipe(results), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(control[1]);
            close(results[0]);
            g_reportFd = results[1];
            if (!consoleStartEvents()) {
                _exit(20);
            }
            for (ConsoleCtrlHandler h : handlers) {
                consoleSetCtrlHandler(h, true);
            }
            say('R');
            char c;
            while (read(control[0], &c, 1) > 0) {
                // The parent asks the child to remove the latest 'B' handler.
                if (c == 'b' && !consoleSetCtrlHandler(handledB, false)) {
                    _exit(21);
                }
                say('D');
            }
            _exit(0);
        }
        close(control[0]);
        close(results[1]);
        control_ = control[1];
        results_ = results[0];
        EXPECT_EQ(readSome(results_, 2), std::string("R\0", 2));
    }
    ~Child() {
        if (control_ >= 0) {
            close(control_);
        }
        close(results_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int sig) { EXPECT_EQ(kill(pid_, sig), 0); }
    std::string reports(size_t count) { return readSome(results_, 2 * count); }
    void removeB() {
        EXPECT_EQ(write(control_, "b", 1), 1);
        EXPECT_EQ(reports(1), std::string("D\0", 2));
    }
    // Waits (bounded) for a signal to end the child and returns its wait status; the control pipe
    // stays open meanwhile, so the child cannot end on its own.
    int ended() {
        for (int i = 0; i < kWaitMs / 10; ++i) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return status;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the child did not end";
        return finish();
    }
    // Lets the child end and returns its wait status.
    int finish() {
        close(control_);
        control_ = -1;
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int results_ = -1;
    bool reaped_ = false;
};

std::string seen(char tag, uint32_t eventType) {
    return std::string{tag, static_cast<char>(eventType)};
}

TEST(Console, SignalsArriveAsEventsOnTheSignalThread) {
    struct Case {
        int sig;
        uint32_t event;
        bool survives;  // the mount host handles only Ctrl-C and Ctrl-Break
    } cases[] = {
        {SIGINT, CTRL_C_EVENT, true},
        {SIGQUIT, CTRL_BREAK_EVENT, true},
        {SIGHUP, CTRL_CLOSE_EVENT, false},
        {SIGTERM, CTRL_SHUTDOWN_EVENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        Child child({mountHost});
        child.signal(c.sig);
        EXPECT_EQ(child.reports(1), seen('M', c.event));
        if (c.survives) {
            // Handled twice: the handler stays installed.
            child.signal(c.sig);
            EXPECT_EQ(child.reports(1), seen('M', c.event));
        }
        int status = c.survives ? child.finish() : child.ended();
        if (c.survives) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            // Ended by the signal's own default action, so the parent sees that signal.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        }
    }
}

TEST(Console, WithoutAHandlerTheDefaultActionEndsTheProcess) {
    Child child({});
    child.signal(SIGINT);
    int status = child.ended();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST(Console, LatestHandlerFirstUntilOneHandles) {
    Child child({declinedA, handledA, handledB});
    child.signal(SIGINT);
    EXPECT_EQ(child.reports(1), seen('B', CTRL_C_EVENT));
    child.removeB();
    child.signal(SIGQUIT);
    EXPECT_EQ(child.reports(1), seen('A', CTRL_BREAK_EVENT));
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Console, AllHandlersDecliningLeavesTheDefault) {
    Child child({declinedA});
    child.signal(SIGINT);
    EXPECT_EQ(child.reports(1), seen('a', CTRL_C_EVENT));
    int status = child.ended();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST(Console, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!consoleStartEvents()) {
            _exit(20);
        }
        int fds[2];
        if (pipe(fds) != 0) {
            _exit(21);
        }
        close(fds[0]);
        ssize_t n = write(fds[1], "x", 1);
        _exit(n < 0 && errno == EPIPE ? 0 : 22);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Console, RemovingAHandlerThatIsNotInstalledFails) {
    EXPECT_FALSE(consoleSetCtrlHandler(handledB, false));
    EXPECT_FALSE(consoleSetCtrlHandler(nullptr, true));
    EXPECT_TRUE(consoleSetCtrlHandler(handledB, true));
    EXPECT_TRUE(consoleSetCtrlHandler(handledB, false));
    EXPECT_FALSE(consoleSetCtrlHandler(handledB, false));
}

}  // namespace
