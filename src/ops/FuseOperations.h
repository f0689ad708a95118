// What passes between the operation layer and the mount host: the operation table, the per-open
// file-info record, the volume statistics record, the time record of utimens, the directory-entry
// filler and the connection information handed to init. The request context (FuseContext,
// fuse_request_context) lives in common/FuseContext.h because logging reads it.
//
// Paths are UTF-8, '/'-separated and begin with '/'. Every entry but init and destroy returns 0 (or
// a byte count or size) on success and a negated KX_ errno value on failure.
#pragma once

#include <cstdint>

#include "common/FuseContext.h"
#include "platform/files.h"

// The file-info record the host keeps for each open file or folder. The operations read flags and
// read and write fh; the other fields are the host's alone. The operation layer owns what fh
// points to (a KXFileHandle or a DirHandle) and frees it in release and releasedir.
struct FuseFileInfo {
    int32_t flags;        // the runtime's open flags as the host built them
    void* fh;             // set by open, create and opendir; null until then
    uint32_t attributes;  // Windows attributes the record was made with; 0x10 closes by releasedir
    int32_t openCount;    // creates and opens that share the record
    bool isStream;        // the record belongs to a named stream of a file
    int32_t streamSize;   // size of the stream value in streamData
    char* streamData;     // heap buffer with the stream's value, or null
    // Set by the host for the release before a rename and the open after it under the new name,
    // which the host makes with the same record: that release leaves the file's local
    // descriptor in keptDescriptor (-1 for none), and that open takes it over, so the file keeps
    // the rights its open was granted.
    bool reopening;
    int32_t keptDescriptor;
};

// The POSIX statvfs record in the field order the host reads it. The host presets f_bsize 512,
// f_frsize 1 and f_namemax 260; statfs zeroes it again before filling it.
struct FuseStatvfs {
    uint32_t f_bsize;  // 0 means the statistics are not available
    uint32_t f_frsize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    uint64_t f_favail;
    uint32_t f_fsid;
    uint32_t f_flag;
    uint32_t f_namemax;
};

// A time of utimens: seconds since 1970-01-01 UTC; the host always passes 0 nanoseconds.
struct FuseTimespec {
    int64_t tv_sec;
    int32_t tv_nsec;
};

// The connection information init receives: a copy of a record the host keeps zeroed. Nothing
// fills or reads it.
struct FuseConnInfo {
    uint8_t reserved[128];
};

// Called by readdir once per entry with the host's buffer, the entry's name, its stat record (or
// null) and the offset of the next entry. Returns 0 to ask for more, non-zero to end the listing.
using FuseFillDir = int (*)(void* buffer, const char* name, const KXStat* st, int32_t nextOffset);

// An unnamed slot of the table: never filled, never called.
using FuseUnusedSlot = void (*)();

// The operation table: 30 slots in this order, each a function or empty (null). Filled once
// before the mount and copied into the host; it does not change while the drive is mounted.
struct FuseOperations {
    int32_t (*getattr)(const char* path, KXStat* st);                              // 0
    int32_t (*createNode)(const char* path, uint16_t mode, uint32_t device);       // 1
    int32_t (*mkdir)(const char* path, uint16_t mode);                             // 2
    int32_t (*unlink)(const char* path);                                           // 3
    int32_t (*rmdir)(const char* path);                                            // 4
    int32_t (*rename)(const char* oldPath, const char* newPath);                   // 5
    int32_t (*chmod)(const char* path, uint16_t mode);                             // 6
    FuseUnusedSlot unused7;                                                        // 7
    int32_t (*open)(const char* path, FuseFileInfo* fi);                           // 8
    int32_t (*read)(const char* path, char* buffer, uint32_t size, int32_t offset,
                    FuseFileInfo* fi);                                             // 9
    int32_t (*write)(const char* path, const char* data, uint32_t size, int32_t offset,
                     FuseFileInfo* fi);                                            // 10
    int32_t (*statfs)(const char* path, FuseStatvfs* st);                          // 11
    int32_t (*flush)(const char* path, FuseFileInfo* fi);                          // 12
    int32_t (*release)(const char* path, FuseFileInfo* fi);                        // 13
    FuseUnusedSlot unused14;                                                       // 14
    int32_t (*opendir)(const char* path, FuseFileInfo* fi);                        // 15
    int32_t (*readdir)(const char* path, void* buffer, FuseFillDir filler, int32_t offset,
                       FuseFileInfo* fi);                                          // 16
    int32_t (*releasedir)(const char* path, FuseFileInfo* fi);                     // 17
    void* (*init)(FuseConnInfo* conn);                                             // 18
    void (*destroy)(void* privateData);                                            // 19
    int32_t (*access)(const char* path, int32_t mask);                             // 20
    int32_t (*create)(const char* path, uint16_t mode, FuseFileInfo* fi);          // 21
    int32_t (*ftruncate)(const char* path, int32_t size, FuseFileInfo* fi);        // 22
    int32_t (*utimens)(const char* path, const FuseTimespec times[2]);             // 23
    // Named streams; the table that main fills leaves these four empty.
    int32_t (*setNamedStream)(const char* path, const char* name, const char* value,
                              int32_t size, int32_t flags);                        // 24
    int32_t (*getNamedStream)(const char* path, const char* name, char* buffer,
                              int32_t size);                                       // 25
    int32_t (*listNamedStreams)(const char* path, char* buffer, int32_t size);     // 26
    int32_t (*removeNamedStream)(const char* path, const char* name);              // 27
    FuseUnusedSlot unused28;                                                       // 28
    FuseUnusedSlot unused29;                                                       // 29
};
