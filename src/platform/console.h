// Console control events on Linux. The signals that stand for them are never handled in signal
// context: consoleStartEvents blocks SIGINT, SIGQUIT, SIGTERM and SIGHUP in the calling thread,
// before any other thread exists, so that every thread created afterwards inherits the mask, and
// starts one thread that waits for them (sigwait) and calls the installed handlers there. SIGPIPE
// is ignored (a peer that closed a pipe shows as a failed write).
//
//   SIGINT  -> CTRL_C_EVENT (0)       SIGHUP  -> CTRL_CLOSE_EVENT (2)
//   SIGQUIT -> CTRL_BREAK_EVENT (1)   SIGTERM -> CTRL_SHUTDOWN_EVENT (6)
//
// As on Windows the handlers are asked in the reverse order of their installation until one
// returns true. When none does (or none is installed) the event gets the system's default
// handling: the signal is raised again with its default action and the process ends.
#pragma once

#include <cstdint>

enum : uint32_t {
    CTRL_C_EVENT = 0,
    CTRL_BREAK_EVENT = 1,
    CTRL_CLOSE_EVENT = 2,
    CTRL_SHUTDOWN_EVENT = 6,
};

// HandlerRoutine: true when the event was handled.
using ConsoleCtrlHandler = bool (*)(uint32_t eventType);

// Blocks the four signals in the calling thread, ignores SIGPIPE and starts the signal thread.
// Call it from main before any thread starts; a second call does nothing. False (with the thread
// not started and the signal mask restored) when the thread cannot be created.
bool consoleStartEvents();

// SetConsoleCtrlHandler: adds the handler (add true) or removes its latest installation (add
// false). False when a handler to remove is not installed or the handler is null.
bool consoleSetCtrlHandler(ConsoleCtrlHandler handler, bool add);
