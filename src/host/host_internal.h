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

// The low 32 bits of a 64-bit position or size, as the table's signed offset.
inline int32_t low32(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace host
