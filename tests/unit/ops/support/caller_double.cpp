/*
 * Answers getCallerProcessName from a per-thread record that the setters replace whole: a fixed
 * path, a pid whose image is looked up at each call, or a caller that makes the call fail. The
 * call count and the last offered size are atomics shared by all threads, while reset() clears the
 * caller of the calling thread only. A thread that has set nothing gets a successful answer with
 * an empty path.
 */
#include "caller_double.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <optional>

#include "ops/host_services.h"
#include "platform/text.h"

namespace {

struct Caller {
    bool named = true;
    std::u16string path;   // the image path, when named
    pid_t pid = 0;         // a process to name at each call, when not 0
    std::u16string garbage;
};

thread_local Caller t_caller;
std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_lastOffered{0};

std::optional<std::u16string> imageOf(pid_t pid) {
    char link[PATH_MAX];
    std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminator, so n is the only length; 0 or -1, as for a process that is
    // gone, leaves the caller unnamed.
    ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    std::u16string path = utf8ToUtf16(std::string(link, static_cast<size_t>(n)));
    for (char16_t& c : path) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    return path;
}

}  // namespace

bool getCallerProcessName(char16_t* buffer, uint32_t* length) {
    ++g_calls;
    g_lastOffered = *length;
    std::optional<std::u16string> path;
    if (!t_caller.named) {
        std::u16string garbage = t_caller.garbage.substr(0, *length > 0 ? *length - 1 : 0);
        garbage.copy(buffer, garbage.size());
        buffer[garbage.size()] = u'\0';
        return false;
    }
    path = t_caller.pid != 0 ? imageOf(t_caller.pid) : t_caller.path;
    // The kit's contract: the path and its terminator must fit, else the call fails.
    if (!path || path->size() + 1 > *length) {
        return false;
    }
    path->copy(buffer, path->size());
    buffer[path->size()] = u'\0';
    *length = static_cast<uint32_t>(path->size());
    return true;
}

namespace callerdouble {

void setCallerPath(const std::u16string& imagePath) { t_caller = Caller{true, imagePath, 0, {}}; }

void setCallerProcess(pid_t pid) { t_caller = Caller{true, {}, pid, {}}; }

void setNoCaller(const std::u16string& garbage) { t_caller = Caller{false, {}, 0, garbage}; }

int calls() { return g_calls; }

uint32_t lastOfferedUnits() { return g_lastOffered; }

void reset() {
    g_calls = 0;
    g_lastOffered = 0;
    t_caller = Caller{};
}

}  // namespace callerdouble
