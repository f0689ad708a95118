/*
 * Converts times, open modes and attributes between their Windows and Linux forms, with functions
 * that keep no state.
 */
#include "kit/kit_convert.h"

#include <fcntl.h>

namespace kit {

timespec fileTimeToUnixTime(uint64_t fileTime) {
    // Signed arithmetic with a floored division so that times before 1970 stay ordered.
    int64_t rel = static_cast<int64_t>(fileTime - kFileTimeEpoch);
    int64_t sec = rel / 10000000;
    int64_t rem = rel % 10000000;
    // Division truncates toward zero, so a negative remainder borrows a second to keep tv_nsec
    // from going negative: one tick before 1970, rel is -1, sec becomes -1 and rem 9999999, which
    // is 999999900 ns.
    if (rem < 0) {
        rem += 10000000;
        --sec;
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

uint64_t unixTimeToFileTime(const timespec& ts) {
    // What is left below a full 100 ns is dropped: 250 ns counts as 2 ticks.
    int64_t v = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return static_cast<uint64_t>(v) + kFileTimeEpoch;
}

uint32_t accessFromOpenFlags(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return KIT_ACCESS_WRITE;
        case O_RDWR:
            return KIT_ACCESS_READ_WRITE;
        default:
            return KIT_ACCESS_READ;
    }
}

uint32_t attributesFromMode(mode_t mode, uint32_t current) {
    uint32_t attrs = current & (KIT_ATTR_HIDDEN | KIT_ATTR_SYSTEM);
    if (S_ISDIR(mode)) {
        attrs |= KIT_ATTR_DIRECTORY;
    }
    if ((mode & S_IWUSR) == 0) {
        attrs |= KIT_ATTR_READONLY;
    }
    // A writable plain file that is neither hidden nor system has no bits here, and NORMAL is only
    // given alone.
    return attrs != 0 ? attrs : KIT_ATTR_NORMAL;
}

mode_t modeFromAttributes(uint32_t attributes) {
    mode_t mode = (attributes & KIT_ATTR_DIRECTORY) ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (attributes & KIT_ATTR_READONLY) {
        mode &= ~static_cast<mode_t>(0222);
    }
    return mode;
}

}  // namespace kit
