// A small host of the kit's own tests: every event handler over an in-memory tree, with a log of
// the events it saw, errors it can be told to raise, deletions it can refuse and reads it can
// hold until released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/CallbackFileSystem.h"

namespace kittest {

struct MemNode {
    bool directory = false;
    std::string data;
    uint32_t attributes = 0x80;
    uint64_t creationTime = 0;
    uint64_t accessTime = 0;
    uint64_t writeTime = 0;
    // A file of this size whose bytes are (offset & 0xFF), kept without storing them; writes to
    // it are only recorded.
    int64_t virtualSize = -1;
    uint64_t id = 0;  // unique, kept across renames
};

struct SeenEvent {
    std::string name;
    std::u16string path;
    std::thread::id thread;
    uint32_t access = 0;
    uint32_t attributes = 0;
    std::u16string extra;  // the new path of a rename, the mask of a listing
    int64_t position = -1; // of a read or write
};

class MemoryHost {
public:
    MemoryHost();

    // Sets every handler on the kit object and itself as its user data.
    void install(CallbackFileSystem& fs);

    // The tree, changed behind the kit's back (paths are the drive's: "\a\b.txt").
    void addFolder(const std::u16string& path);
    void addFile(const std::u16string& path, const std::string& content);
    void addHugeFile(const std::u16string& path, int64_t size);
    void setContent(const std::u16string& path, const std::string& content, bool touch);
    void setWriteTime(const std::u16string& path, uint64_t fileTime);
    void remove(const std::u16string& path);
    bool exists(const std::u16string& path);
    std::string content(const std::u16string& path);

    // The next `count` events of that name on that path throw `code` (-1: any path).
    void failEvent(const std::string& event, const std::u16string& path, int32_t code,
                   int count = 1000000);
    // OnCanFileBeDeleted answers no for the path from now on ("*": any path).
    void refuseDelete(const std::u16string& path);
    // Any other exception than the kit's from that event on that path.
    void throwForeign(const std::string& event, const std::u16string& path);

    // Reads of the path wait until released (bounded at 20 s).
    void holdReads(const std::u16string& path);
    // Until `count` reads are held at once.
    bool waitReadHeld(int timeoutMs, int count = 1);
    void releaseReads();

    // File ids in OnGetFileInfo and listings (else 0, as a host without them).
    void reportFileIds(bool report) { reportIds_ = report; }
    uint64_t fileId(const std::u16string& path);
    // Entries of the tree, the root among them.
    size_t treeSize();

    std::vector<SeenEvent> events();
    void clearEvents();
    int count(const std::string& name);
    int count(const std::string& name, const std::u16string& path);

    // The caller's image path seen by the last open of each path.
    std::u16string callerOf(const std::u16string& path);

    std::atomic<int> mounted{0};
    std::atomic<int> unmounted{0};
    std::atomic<bool> requestBeforeMount{false};
    std::thread::id mountThread;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> maxParallel{0};

private:
    static MemoryHost* self(CallbackFileSystem* sender);
    void record(const std::string& name, const std::u16string& path, uint32_t access = 0,
                uint32_t attributes = 0, const std::u16string& extra = u"",
                int64_t position = -1);
    void maybeFail(const std::string& name, const std::u16string& path);
    MemNode* find(const std::u16string& path);
    std::vector<std::u16string> children(const std::u16string& folder);

    MemNode make(bool directory);

    std::mutex mutex_;
    std::map<std::u16string, MemNode> tree_;
    uint64_t nextId_ = 1000;
    std::atomic<bool> reportIds_{false};
    std::vector<SeenEvent> events_;
    struct Fault {
        std::string event;
        std::u16string path;
        int32_t code;
        int remaining;
        bool foreign;
    };
    std::vector<Fault> faults_;
    std::set<std::u16string> refused_;
    std::map<std::u16string, std::u16string> callers_;

    std::mutex holdMutex_;
    std::condition_variable holdCv_;
    std::u16string heldPath_;
    bool holding_ = false;
    int heldNow_ = 0;

    std::atomic<int> active_{0};

    // Every listing the host made, and whether it is still open; kept to the end so that a
    // context the kit hands back after its close event is recognised, not reused.
    struct Listing {
        std::vector<std::pair<std::u16string, MemNode>> entries;
        size_t next = 0;
    };
    std::map<const void*, bool> listings_;
    std::vector<std::unique_ptr<Listing>> listingStore_;
};

}  // namespace kittest
