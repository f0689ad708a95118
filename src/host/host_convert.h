// The conversions between the kit's Windows vocabulary (UTF-16 paths with '\', access masks, file
// attributes, FILETIME, 64-bit positions, Windows error codes) and the operation table's POSIX one
// (UTF-8 paths with '/', open flags, modes, Unix seconds, 32-bit offsets, negated errno values).
// Every conversion between the two lives here, so the handlers only call and check.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

// Windows codes the handlers produce themselves.
enum : uint32_t {
    HOST_ERROR_ACCESS_DENIED = 5,
    HOST_ERROR_OUTOFMEMORY = 14,
    HOST_ERROR_HANDLE_EOF = 38,
    HOST_ERROR_INVALID_PARAMETER = 87,
    HOST_ERROR_INSUFFICIENT_BUFFER = 122,
    HOST_ERROR_INVALID_NAME = 123,
    HOST_ERROR_FILE_TOO_LARGE = 223,
    HOST_ERROR_INTERNAL_ERROR = 1359,
};

// Bits of the kit's desired-access mask and of its attributes and flags that the handlers read,
// beside the attribute bits of platform/files.h.
enum : uint32_t {
    HOST_FILE_WRITE_DATA = 0x2,
    HOST_FILE_APPEND_DATA = 0x4,
    HOST_FILE_GENERIC_READ = 0x120089,
    HOST_FILE_GENERIC_WRITE = 0x120116,
    HOST_FILE_GENERIC_READ_WRITE = 0x12019F,
    HOST_FILE_ATTRIBUTE_TEMPORARY = 0x100,
    HOST_FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000,
    HOST_FILE_FLAG_RANDOM_ACCESS = 0x10000000,
};

// The FILETIME of 1970-01-01 UTC.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

// Joins an optional UTF-16 prefix and name into one UTF-8 path with '/' separators: the prefix, a
// '/' unless the prefix is null, empty or ends with '\', then the name (the name alone without a
// prefix). 0, or 123 for a ':' anywhere, or 12 (ENOMEM) when the text cannot be allocated; on
// failure out is empty.
uint32_t toUtf8Path(const char16_t* prefix, const char16_t* name, std::string* out);

// Splits a kit path at its first ':' into the file's UTF-8 path and the stream's UTF-8 name
// (hasStream false and the name empty for a plain path). An empty stream name or a second ':'
// fails with 123; on failure both results are empty.
uint32_t splitStreamName(const char16_t* path, std::string* file, std::string* stream,
                         bool* hasStream);

// The access bits of the open flags from a desired-access mask: read and write (2), write only (1)
// or read only (0).
int32_t accessToOpenFlags(uint32_t desiredAccess);
// The open flags of a create event: the access bits, append for FILE_APPEND_DATA, temporary,
// random and sequential from the attributes and flags, always create and binary.
int32_t createOpenFlags(uint32_t desiredAccess, uint32_t attributesAndFlags);
// The bits an open event adds (binary excepted, which only a file gets): the access bits, 0x1000
// for FILE_WRITE_DATA, 0x2000 with append for FILE_APPEND_DATA.
int32_t openEventFlags(uint32_t desiredAccess);

// The mode of a new node from the create event's attributes (no type bit: a file adds 0x8000).
uint16_t createMode(uint32_t attributes);
// The mode of a change of attributes.
uint16_t attributesToMode(uint32_t attributes);
// The attributes a mode reports.
uint32_t modeToAttributes(uint16_t mode);

// The low 32 bits of the seconds, taken as signed, as a FILETIME.
uint64_t unixToFileTime(int64_t seconds);
// A FILETIME as Unix seconds, rounded to the nearest second (a half up); 0 stays 0.
int64_t fileTimeToUnix(uint64_t fileTime);

// What the kit's file-information and listing events report of an entry.
struct KitFileInformation {
    uint64_t creationTime;
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t changeTime;
    int64_t endOfFile;
    int64_t allocationSize;
    uint64_t fileId;
    uint32_t attributes;
};
KitFileInformation statToFileInformation(const KXStat& st);

// The Windows code for an entry's result: the table's errno values, a positive value unchanged (a
// Windows code already), everything else 1359.
uint32_t errnoToWin32Error(int32_t result);

// True when the whole UTF-8 name matches the mask, byte by byte and case-sensitively: '*' any run
// of bytes, '?' exactly one byte.
bool wildcardMatch(const char* name, const char* mask);

// "/" + name for a folder of exactly "/" or "\", else folder + '/' + name.
std::string joinPath(const std::string& folder, const std::string& name);
std::u16string joinPathW(const std::u16string& folder, const std::u16string& name);

// Cuts the last component off a UTF-8 path: false (path unchanged) when nothing follows the last
// '/'; otherwise the component goes to *last and the path ends before that '/', or just after it
// when it is the path's first character.
bool splitLastComponent(std::string* path, std::string* last);
