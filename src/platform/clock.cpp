/*
 * Wraps the Linux clock, thread id and scheduler calls.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

uint64_t nowMicros() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Division drops the rest: 1 s and 1999 ns give 1000001.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t currentThreadId() {
    // Kept per thread, so gettid runs once in each.
    thread_local uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

void yieldThread() { sched_yield(); }
