// What the bridge's handler files share: failing a request with a Windows code.
#pragma once

#include <cstdint>

#include "host/host_convert.h"
#include "kit/CallbackFileSystem.h"

namespace host {

// Fails the kit's request with a Windows code.
[[noreturn]] inline void fail(uint32_t code) {
    throw ECBFSConnectError(static_cast<int32_t>(code));
}

// Fails the kit's request with an entry's negative result, mapped.
[[noreturn]] inline void failResult(int32_t result) {
    fail(errnoToWin32Error(result));
}

// An entry's result: passed on when it is a success, else the request fails with it, mapped.
inline int32_t check(int32_t result) {
    if (result < 0) {
        failResult(result);
    }
    return result;
}

// A 64-bit position or size as the table's signed 32-bit offset. Only the low 32 bits would fit,
// and passing them on would send a write at 4 GiB + 10 to offset 10 of the file, over what the user
// wrote there. The table's offsets keep every file below 2 GiB, so a value they cannot hold fails
// with `code` instead; the caller decides what lies beyond the limit.
inline int32_t offset32(int64_t value, uint32_t code) {
    if (value < 0 || value > INT32_MAX) {
        fail(code);
    }
    return static_cast<int32_t>(value);
}

}  // namespace host
