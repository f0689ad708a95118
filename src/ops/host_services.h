// The service of the mount host that the operation layer calls. Declared here, defined by the host
// (src/host); the unit tests of this layer link a recording double instead.
#pragma once

#include <cstdint>

// Inside a kit event handler: the image path of the process whose request the calling worker
// thread serves, '\'-separated. length: in, the buffer's size in UTF-16 units; out, the path's
// length without the terminator. False when the caller cannot be named (outside a request, the
// process is gone, the buffer is too small).
bool getCallerProcessName(char16_t* buffer, uint32_t* length);
