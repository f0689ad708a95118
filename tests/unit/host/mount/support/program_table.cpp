/*
 * Fills an operation table with the kxfs_ functions and points the process-wide mount settings at
 * one agent, so that a drive test can mount the real operation layer. programTable returns a new
 * value and touches no shared state. useAgentSettings writes globals, so a later call replaces
 * what an earlier one set.
 */
#include "support/program_table.h"

#include <sys/stat.h>

#include <mutex>

#include "KXFuse/KXFile.h"
#include "ops/MountSettings.h"
#include "ops/kxfs.h"

namespace hosttest {

namespace {
void noop(void*) {}
}  // namespace

FuseOperations programTable() {
    FuseOperations ops{};
    ops.getattr = kxfs_getattr;
    ops.mkdir = kxfs_mkdir;
    ops.unlink = kxfs_unlink;
    ops.rmdir = kxfs_rmdir;
    ops.rename = kxfs_rename;
    ops.chmod = kxfs_chmod;
    ops.open = kxfs_open;
    ops.read = kxfs_read;
    ops.write = kxfs_write;
    ops.statfs = kxfs_statfs;
    ops.flush = kxfs_flush;
    ops.release = kxfs_release;
    ops.opendir = kxfs_opendir;
    ops.readdir = kxfs_readdir;
    ops.releasedir = kxfs_releasedir;
    ops.init = kxfs_init;
    ops.destroy = noop;
    ops.access = kxfs_access;
    ops.create = kxfs_create;
    ops.ftruncate = kxfs_ftruncate;
    ops.utimens = kxfs_utimens;
    return ops;
}

void useAgentSettings(const AgentProcess& agent, const std::string& fuseFolder,
                      const std::string& logFile) {
    // Makes the last folder of the path only, so its parent must exist; one that is already there
    // is kept.
    mkdir(fuseFolder.c_str(), 0755);
    g_agentPipePath = agent.pipePath();
    g_agentDatabasePath = agent.dbPath();
    g_spacesFolder = fuseFolder;
    g_logFileSetting = logFile;
    g_logLevelSetting = 2;
    g_autoDeleteTimeout = 0;
    // One tree per process: each test's starts at inode 1 again.
    std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
    g_nextInode = 1;
}

}  // namespace hosttest
