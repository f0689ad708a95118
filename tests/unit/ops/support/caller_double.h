// The operation layer's tests link this double of the host service getCallerProcessName
// (ops/host_services.h). Like the kit, it names the caller per worker thread: each thread sets the
// image path it answers with, or a real process whose image it reads the way the kit does. It
// records every call. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace callerdouble {

// The calling thread's caller from now on: the image path given ('\'-separated, as the kit
// reports it).
void setCallerPath(const std::u16string& imagePath);
// The calling thread's caller from now on: the running process pid, named by its image
// (/proc/pid/exe with '/' written as '\').
void setCallerProcess(pid_t pid);
// The calling thread's caller cannot be named: the call fails. It leaves `garbage` in the buffer,
// so a caller that reads the buffer anyway is caught.
void setNoCaller(const std::u16string& garbage = u"\\Windows\\explorer.exe");
// Number of calls so far, over all threads.
int calls();
// The buffer size (in UTF-16 units) the last call offered.
uint32_t lastOfferedUnits();
void reset();

}  // namespace callerdouble
