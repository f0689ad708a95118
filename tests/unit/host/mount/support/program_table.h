// The pieces of the program's mount mode that the host's drive tests set up as main does: the
// operation table it fills, and the mount settings pointing at one kx-agent, with the process's
// tree numbered from inode 1 again.
#pragma once

#include <string>

#include "client_support.h"
#include "ops/FuseOperations.h"

namespace hosttest {

// The 21 entries of the program's table (destroy does nothing).
FuseOperations programTable();

// The settings for a file system over the agent: its pipe and database, fuse.sqlite in
// `fuseFolder` (made here), the log file at DEBUG, no auto-delete.
void useAgentSettings(const AgentProcess& agent, const std::string& fuseFolder,
                      const std::string& logFile);

}  // namespace hosttest
