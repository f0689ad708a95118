/*
 * Defines the mount settings with their starting values: empty texts, zero numbers and no agent
 * process.
 */
#include "ops/MountSettings.h"

MountSettings g_settings;
int32_t g_agentPid = 0;
int g_agentProcess = -1;
int32_t g_autoDeleteTimeout = 0;
int32_t g_logLevelSetting = 0;
