/*
 * Takes the host's side of the engine's calls: the two global functions record under one mutex
 * what the hostdouble functions hand back as copies.
 */
#include "host_double.h"

#include <mutex>

#include "KXFuse/KXHostServices.h"

namespace {
std::mutex g_mutex;
std::vector<std::pair<std::string, int>> g_notifications;
int g_agentChecks = 0;
std::function<void()> g_probe;
}  // namespace

void notifyDirectoryChange(const char* path, int code) {
    std::function<void()> probe;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        probe = g_probe;
    }
    // Runs with the mutex released, so a probe may itself call notifications or reset without
    // deadlocking; the local copy stays alive if setProbe replaces the global meanwhile.
    if (probe) {
        probe();
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notifications.emplace_back(path != nullptr ? path : "", code);
}

void checkAgentProcess() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_agentChecks;
}

namespace hostdouble {

std::vector<std::pair<std::string, int>> notifications() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_notifications;
}

int agentChecks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_agentChecks;
}

void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notifications.clear();
    g_agentChecks = 0;
    g_probe = nullptr;
}

void setProbe(std::function<void()> probe) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_probe = std::move(probe);
}

}  // namespace hostdouble
