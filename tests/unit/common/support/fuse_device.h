// Whether this process can make a FUSE mount at all: the mount tests skip, with the reason, where
// it cannot.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kxtest {

// Empty when /dev/fuse opens for reading and writing, as every mount needs (libfuse opens it
// itself and has no other way when that fails); else why not. A device that is there but refuses
// this process (its mode, a device policy) is not reported as absent.
inline std::string fuseUnusableReason() {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return std::string();
    }
    if (errno == ENOENT) {
        return "/dev/fuse is absent: no FUSE mount can be made";
    }
    return std::string("/dev/fuse is present but cannot be opened (") + strerror(errno) +
           "): no FUSE mount can be made";
}

}  // namespace kxtest

// Mount tests skip, and say why, only where this process cannot open the FUSE device.
#define REQUIRE_FUSE()                                                   \
    do {                                                                 \
        const std::string fuseReason = kxtest::fuseUnusableReason();     \
        if (!fuseReason.empty()) {                                       \
            GTEST_SKIP() << fuseReason;                                  \
        }                                                                \
    } while (0)
