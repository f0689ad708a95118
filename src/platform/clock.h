// Time and thread identity.
#pragma once

#include <cstdint>

// Microseconds since 1970-01-01 UTC (CLOCK_REALTIME).
uint64_t nowMicros();

// The calling thread's id (the kernel's thread id), as the log line header prints it.
uint32_t currentThreadId();

// Sleep(0): gives up the rest of the time slice.
void yieldThread();
