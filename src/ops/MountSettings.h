// The settings of mount mode. main stores them once, from its command line and the registry, on
// the main thread before any other thread exists; afterwards they are only read (by kxfs_init,
// kxfs_statfs and the host's agent watchdog), so they need no lock.
#pragma once

#include <cstdint>
#include <string>

struct MountSettings {
    std::string agentPipePath;      // "\\.\pipe\" followed by the "-p" value
    std::string agentDatabasePath;  // "-db"
    std::string logFile;            // "-l" (main applies its default)
    std::string spacesFolder;       // "-s", empty by default
    std::string mountPoint;         // the registry's drive letter followed by ':'
};

extern MountSettings g_settings;

// The texts under the names their readers use.
inline std::string& g_agentPipePath = g_settings.agentPipePath;
inline std::string& g_agentDatabasePath = g_settings.agentDatabasePath;
inline std::string& g_logFileSetting = g_settings.logFile;
inline std::string& g_spacesFolder = g_settings.spacesFolder;
inline std::string& g_mountPoint = g_settings.mountPoint;

// "-t": the agent's process id; 0 turns the watchdog off (also set back to 0 when the process
// cannot be opened).
extern int32_t g_agentPid;
// The agent's process, opened from g_agentPid for the watchdog: the platform's process handle
// (a process descriptor), -1 for none.
extern int g_agentProcess;
// "-ad": minutes after which an unused local copy is removed; 0 turns auto-delete off.
extern int32_t g_autoDeleteTimeout;
// "-ll": the log level setting handed to logInit.
extern int32_t g_logLevelSetting;
