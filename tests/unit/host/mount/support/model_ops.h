// An operation table over a small in-memory tree, for the host's tests: it answers like the
// operation layer (0 or negated KX_ errno values, handles in fh), records every call with its
// arguments and thread, and fails an entry on demand. Thread-safe: the kit calls it from its
// workers.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ops/FuseOperations.h"

namespace model {

struct Call {
    std::string op;
    std::string path;
    std::string second;  // rename's new path
    int32_t flags = 0;   // open flags of open, create and opendir
    uint16_t mode = 0;
    int64_t offset = 0;
    uint32_t size = 0;
    void* fh = nullptr;  // the handle an entry set or received
    int64_t times[2] = {0, 0};
    std::thread::id thread;
};

// Empties the tree (the root folder stays), the calls and the failures.
void reset();
void addFolder(const std::string& path, uint16_t mode = 0x41C0);
void addFile(const std::string& path, const std::string& data = "", uint16_t mode = 0x8180,
             int64_t mtime = 1700000000);
bool exists(const std::string& path);
std::string data(const std::string& path);
uint16_t modeOf(const std::string& path);

// The entry `op` answers `result` from now on (for every path, or for `path` only).
void failOp(const std::string& op, int32_t result, const std::string& path = "");
// readdir hands the filler no stat record, so that the host asks getattr itself.
void setReaddirWithoutStat(bool without);

std::vector<Call> calls();
std::vector<Call> callsOf(const std::string& op);
// Handles set by open, create and opendir that release or releasedir have not taken back.
size_t liveHandles();

// Every entry of the table but the named streams.
FuseOperations table();
// The table with the four named-stream entries as well: a file's streams are a map of names to
// values beside the file.
FuseOperations tableWithStreams();
void setStream(const std::string& path, const std::string& name, const std::string& value);
// The stream's value; false when it does not exist.
bool stream(const std::string& path, const std::string& name, std::string* value);

}  // namespace model
