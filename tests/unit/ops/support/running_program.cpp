/*
 * Forks and executes a program with a pipe as its standard input, then polls /proc until the new
 * image shows. The write end stays open here, so a reader such as cat blocks until the destructor
 * closes it, kills the child and reaps it.
 */
#include "running_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

RunningProgram::RunningProgram(const std::string& executable) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    input_ = fds[1];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        return;
    }
    // Until exec the child still shows the test's own image.
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    // At most 2000 waits of 5 ms, about 10 seconds. The comparison is textual, so the executable
    // must be given as an absolute path without symbolic links.
    for (int i = 0; i < 2000 && !running_; ++i) {
        std::error_code ec;
        running_ = std::filesystem::read_symlink(link, ec) == executable && !ec;
        if (!running_) {
            usleep(5000);
        }
    }
}

RunningProgram::~RunningProgram() {
    if (input_ >= 0) {
        close(input_);
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}
