// Services of the mount host that the engine calls. Declared here, below the host, so the engine
// library does not depend on it; the host defines them, and the engine's unit tests link a
// recording double instead.
#pragma once

// Tells the operating system that the entry at the tree path (UTF-8, '/'-separated) changed:
// code 0 added, 1 removed, 2 modified, 3 its local copy arrived. Queues the notice and returns at
// once; never fails towards the caller. Called after the file-system mutex has been released.
void notifyDirectoryChange(const char* path, int code);

// The agent watchdog: unmounts the drive when the agent's process has exited; nothing when no
// agent process was given. Called on the event observer's thread without any engine lock.
void checkAgentProcess();
