// Conversions between the kit's Windows-shaped values and what the kernel is answered with.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace kit {

// Windows file attributes and access masks the kit builds or reads.
enum : uint32_t {
    KIT_ATTR_READONLY = 0x1,
    KIT_ATTR_HIDDEN = 0x2,
    KIT_ATTR_SYSTEM = 0x4,
    KIT_ATTR_DIRECTORY = 0x10,
    KIT_ATTR_NORMAL = 0x80,

    KIT_ACCESS_READ = 0x120089,        // FILE_GENERIC_READ
    KIT_ACCESS_WRITE = 0x120116,       // FILE_GENERIC_WRITE
    KIT_ACCESS_READ_WRITE = 0x12019F,  // both
    KIT_ACCESS_ATTRIBUTES = 0x180,     // FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES
    KIT_ACCESS_WRITE_ATTRIBUTES = 0x100,
    KIT_ACCESS_DELETE = 0x10000,
    KIT_SHARE_ALL = 0x7,               // read, write and delete sharing
};

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeEpoch = 116444736000000000ULL;

timespec fileTimeToUnixTime(uint64_t fileTime);
uint64_t unixTimeToFileTime(const timespec& ts);

// The desired access of a FUSE open's access mode (O_RDONLY, O_WRONLY, O_RDWR).
uint32_t accessFromOpenFlags(int flags);

// The attributes a chmod to `mode` sets: folder, read-only from the owner's write bit, hidden
// and system kept from `current`; normal when nothing else applies.
uint32_t attributesFromMode(mode_t mode, uint32_t current);

// The st_mode of an entry: folders 0755, files 0644; read-only clears every write bit.
mode_t modeFromAttributes(uint32_t attributes);

}  // namespace kit
