#include "platform/console.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex g_handlersMutex;
std::vector<ConsoleCtrlHandler> g_handlers;  // in order of installation
bool g_started = false;                      // under g_handlersMutex

sigset_t consoleSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

uint32_t eventOfSignal(int sig) {
    switch (sig) {
        case SIGINT:
            return CTRL_C_EVENT;
        case SIGQUIT:
            return CTRL_BREAK_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_SHUTDOWN_EVENT;
    }
}

// The default handling of an unhandled event: the signal again, with its default action. Raised
// on this thread, where it is blocked, it stays pending until the unblock below delivers it, and a
// default action that ends the process ends all of it.
void defaultAction(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

void signalThread() {
    const sigset_t set = consoleSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        std::vector<ConsoleCtrlHandler> handlers;
        {
            std::lock_guard<std::mutex> lock(g_handlersMutex);
            handlers = g_handlers;
        }
        // Not under the lock: a handler may install or remove handlers.
        bool handled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) {
            handled = (*it)(eventOfSignal(sig));
        }
        if (!handled) {
            defaultAction(sig);
        }
    }
}

}  // namespace

bool consoleStartEvents() {
    std::lock_guard<std::mutex> lock(g_handlersMutex);
    if (g_started) {
        return true;
    }
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = consoleSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    try {
        std::thread(signalThread).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    g_started = true;
    return true;
}

bool consoleSetCtrlHandler(ConsoleCtrlHandler handler, bool add) {
    if (handler == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_handlersMutex);
    if (add) {
        g_handlers.push_back(handler);
        return true;
    }
    for (auto it = g_handlers.rbegin(); it != g_handlers.rend(); ++it) {
        if (*it == handler) {
            g_handlers.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}
