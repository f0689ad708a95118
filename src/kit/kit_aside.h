// The kit's record of the entries it has set aside at the host under its hidden names (a replaced
// target, a file unlinked while open) and not yet removed. They are never listed or looked up,
// so nothing but the kit would ever remove them: a process that dies before it does leaves them
// in the host's folders. Each attached storage keeps its record in a file of the kit's state
// folder (`<state>/<product>.aside/<letter>-<pid>-<start>-<serial>`), written before the rename
// that sets an entry aside and again once the entry is gone, so that the next storage attached at
// the same drive letter takes over what a process that ended left and removes it at the host.
//
// The process is told by its pid and its start time: a later process of the same pid is another
// one, and a record of a process that still runs (another instance at the same letter of another
// drives folder) is never taken over. A record of this process is never taken over either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kit {

class StateFolder;

// Who keeps a record: a process and the storage's serial within it.
struct AsideOwner {
    pid_t pid = 0;
    uint64_t started = 0;  // the process's start time (clock ticks after boot)
    uint64_t serial = 0;
};

// Whether the drive path is top itself or lies below it.
bool pathAtOrBelow(const std::u16string& path, const std::u16string& top);

// This process with a serial of its own.
AsideOwner nextAsideOwner();

// The start time of a running process; false when none runs with that pid.
bool processStarted(pid_t pid, uint64_t* started);

// Thread-safe; writes its file under its own mutex, which is taken after every lock of the
// storage and held while no handler runs.
class AsideJournal {
public:
    explicit AsideJournal(const AsideOwner& owner = nextAsideOwner());
    ~AsideJournal();
    AsideJournal(const AsideJournal&) = delete;
    AsideJournal& operator=(const AsideJournal&) = delete;

    // At the attach, before any request: the record of the storage at the letter. The records
    // of processes that ended at that letter become part of it (written before their files go);
    // the entries to remove at the host are returned, this storage's own from an earlier mount
    // among them.
    std::vector<std::u16string> open(const std::string& product, char letter);
    // Before the rename that sets an entry aside at `path`.
    void add(const std::u16string& path);
    // After a rename at the host: what was at `from` or below it is at `to` now. `aside`: the
    // entry at `to` still waits under a hidden name (else it got its name back and is dropped).
    void renamed(const std::u16string& from, const std::u16string& to, bool aside);
    // Once the entry at `path`, or a folder above it, is gone at the host, or its set-aside
    // rename failed.
    void removed(const std::u16string& path);
    std::vector<std::u16string> entries();

private:
    std::string fileName() const;
    void writeLocked();

    std::mutex mutex_;
    const AsideOwner owner_;
    std::string product_;
    char letter_ = 0;  // 0 until open: nothing is recorded
    std::vector<std::u16string> entries_;
    std::unique_ptr<StateFolder> folder_;
    bool failing_ = false;  // the last write failed (logged once until one succeeds)
};

}  // namespace kit
