// The engine's tests link this double of the host services (KXHostServices.h): it records every
// directory-change notification in order and counts the agent-watchdog calls. Thread-safe; the
// calls arrive on the observer's thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hostdouble {

// (tree path, change code) of every notifyDirectoryChange call so far, in order.
std::vector<std::pair<std::string, int>> notifications();
// Number of checkAgentProcess calls so far.
int agentChecks();
// Forgets what was recorded (and the probe).
void reset();
// Runs inside every notifyDirectoryChange before it is recorded, on the caller's thread; a test
// looks there at what holds while the engine delivers. Empty: nothing runs.
void setProbe(std::function<void()> probe);

}  // namespace hostdouble
