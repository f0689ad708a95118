// A program running for the length of a test, so the host seam's double can name a real caller by
// its image: started with a pipe on its standard input (cat waits on it) and killed at the end.
#pragma once

#include <sys/types.h>

#include <string>

class RunningProgram {
public:
    // Starts the executable and waits (bounded) until the process runs its image.
    explicit RunningProgram(const std::string& executable);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    // True once /proc/pid/exe named the executable.
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool running_ = false;
};
