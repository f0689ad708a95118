/*
 * Keeps a small file system in memory and offers it as an operation table, so that tests can drive
 * a bridge and see which calls reached it. One process-wide state, guarded by one mutex, maps full
 * paths to nodes; there are no child lists, and folder contents are found by path prefix. An
 * operation first records its call, then answers an injected failure if one is set, and only then
 * looks at the nodes. Errors are negative KX_ codes. Tests call reset(), seed nodes, hand out
 * table() or tableWithStreams(), and afterwards read the calls, the nodes and the count of open
 * handles.
 */
#include "support/model_ops.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/kx_errno.h"

namespace model {

namespace {

// A file or folder without its own name, which is the key in State::nodes. The mode holds the type
// in its top two bits as well as the permissions.
struct Node {
    std::map<std::string, std::string> streams;
    bool dir = false;
    std::string data;
    uint16_t mode = 0;
    int64_t atime = 0, mtime = 0, ctime = 0;
};

// Everything the operations and the test helpers share; hold the mutex for any access to it.
struct State {
    std::mutex mutex;
    // Sorted by full path, which removeNode and readdir rely on: all paths with a common prefix
    // stand next to each other.
    std::map<std::string, Node> nodes;
    std::vector<Call> calls;
    std::map<std::string, std::pair<std::string, int32_t>> failures;  // op -> (path, result)
    // Handles given out and not yet released. They are plain numbers, never dereferenced.
    std::set<uintptr_t> handles;
    // Starts above zero so that no handle is null. reset() leaves it alone, so a handle from an
    // earlier test does not come up again as a new one.
    uintptr_t nextHandle = 0x1000;
    bool withoutStat = false;
};

State& state() {
    // Never deleted, so a thread that still runs while the process exits finds a valid state.
    static State* s = new State;
    return *s;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // Takes an absolute path: "/a/b" gives "/a", and "/a" gives "/" instead of an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Records the call and answers an injected failure, if any. Holds the state's lock.
int32_t enter(State& s, Call call, const char* op, const char* path) {
    call.op = op;
    call.path = path != nullptr ? path : "";
    call.thread = std::this_thread::get_id();
    // Recorded before the failure is looked up, so a call that is made to fail shows in calls()
    // too.
    s.calls.push_back(call);
    auto it = s.failures.find(op);
    // A failure with an empty path hits every path of its operation. A result of 0 counts as no
    // failure, and the operation goes on.
    if (it != s.failures.end() && (it->second.first.empty() || it->second.first == call.path)) {
        return it->second.second;
    }
    return 0;
}

// Sets these six fields and no others, so a caller with a fresh record clears it first, as readdir
// does.
void fillStat(const Node& n, KXStat* st) {
    st->mode = n.mode;
    st->nlink = n.dir ? 2 : 1;
    st->size = static_cast<int32_t>(n.data.size());
    st->atime = n.atime;
    st->mtime = n.mtime;
    st->ctime = n.ctime;
}

// The caller holds the state's lock.
void* newHandle(State& s) {
    uintptr_t h = s.nextHandle++;
    s.handles.insert(h);
    return reinterpret_cast<void*>(h);
}

// A macro because the lock and the name s must last to the end of the calling operation, and
// because an injected result must return from that operation. The last return has no semicolon;
// the use supplies it. The call is copied when recorded, so its fields have to be filled in
// before, and later changes go through s.calls.back().
#define ENTER(call, op, path)                        \
    State& s = state();                              \
    std::lock_guard<std::mutex> lock(s.mutex);       \
    if (int32_t injected = enter(s, call, op, path)) \
    return injected

int32_t getattr(const char* path, KXStat* st) {
    ENTER(Call{}, "getattr", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    fillStat(it->second, st);
    return 0;
}

int32_t mkdir(const char* path, uint16_t mode) {
    Call c;
    c.mode = mode;
    ENTER(c, "mkdir", path);
    if (s.nodes.count(path) != 0) {
        return -KX_EEXIST;
    }
    if (s.nodes.count(parentOf(path)) == 0) {
        return -KX_ENOENT;
    }
    Node n;
    n.dir = true;
    // Adds the folder type to the permissions: mode 0x1C0 becomes 0x41C0, the mode that reset()
    // gives the root.
    n.mode = static_cast<uint16_t>(0x4000 | mode);
    s.nodes[path] = n;
    return 0;
}

// Shared by unlink and rmdir, which have taken the lock through ENTER. The node must be of the
// kind the caller removes, and a folder must be empty.
int32_t removeNode(State& s, const char* path, bool dir) {
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    if (it->second.dir != dir) {
        return dir ? -KX_ENOTDIR : -KX_EISDIR;
    }
    std::string prefix = std::string(path) + "/";
    // The first key not below "/a/" is a child of "/a" if there is one. The slash in the prefix
    // keeps a sibling such as "/ab" from counting as a child.
    auto child = s.nodes.lower_bound(prefix);
    if (child != s.nodes.end() && child->first.compare(0, prefix.size(), prefix) == 0) {
        return -KX_ENOTEMPTY;
    }
    s.nodes.erase(it);
    return 0;
}

int32_t unlink(const char* path) {
    ENTER(Call{}, "unlink", path);
    return removeNode(s, path, false);
}

int32_t rmdir(const char* path) {
    ENTER(Call{}, "rmdir", path);
    return removeNode(s, path, true);
}

int32_t rename(const char* oldPath, const char* newPath) {
    Call c;
    c.second = newPath;
    ENTER(c, "rename", oldPath);
    if (s.nodes.count(oldPath) == 0) {
        return -KX_ENOENT;
    }
    // An existing target is never replaced, so renaming a path to itself answers KX_EEXIST as
    // well.
    if (s.nodes.count(newPath) != 0) {
        return -KX_EEXIST;
    }
    std::string from = oldPath, to = newPath;
    // Moved nodes wait here until the loop is over. Put straight into the map, a new name below
    // the old one would be met and moved again.
    std::map<std::string, Node> moved;
    for (auto it = s.nodes.begin(); it != s.nodes.end();) {
        // Takes the node itself and all below it, at any depth; with the slash, "/ab" stays when
        // "/a" moves.
        if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
            // From "/a" to "/b", the node "/a/x" keeps its tail "/x" and becomes "/b/x"; "/a"
            // itself has an empty tail and becomes "/b".
            moved[to + it->first.substr(from.size())] = it->second;
            it = s.nodes.erase(it);
        } else {
            ++it;
        }
    }
    s.nodes.insert(moved.begin(), moved.end());
    return 0;
}

int32_t chmod(const char* path, uint16_t mode) {
    Call c;
    c.mode = mode;
    ENTER(c, "chmod", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    // The type bits stay and the rest is replaced: a folder of 0x41C0 given mode 0x140 becomes
    // 0x4140.
    it->second.mode = static_cast<uint16_t>((it->second.mode & 0xC000) | (mode & 0x3FFF));
    return 0;
}

int32_t open(const char* path, FuseFileInfo* fi) {
    Call c;
    c.flags = fi->flags;
    ENTER(c, "open", path);
    if (s.nodes.count(path) == 0) {
        return -KX_ENOENT;
    }
    fi->fh = newHandle(s);
    // The call was recorded before the handle existed. The lock is still held, so the last record
    // is this call's own.
    s.calls.back().fh = fi->fh;
    return 0;
}

int32_t read(const char* path, char* buffer, uint32_t size, int32_t offset, FuseFileInfo* fi) {
    Call c;
    c.offset = offset;
    c.size = size;
    // The handle is recorded but not checked; the data is found by path alone.
    c.fh = fi != nullptr ? fi->fh : nullptr;
    ENTER(c, "read", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    const std::string& d = it->second.data;
    if (offset < 0 || static_cast<size_t>(offset) >= d.size()) {
        return 0;
    }
    // Cut at the end of the data: 4096 bytes asked at offset 8 of a 10-byte file give 2. An offset
    // at or past the end has already answered 0.
    size_t n = std::min<size_t>(size, d.size() - static_cast<size_t>(offset));
    memcpy(buffer, d.data() + offset, n);
    return static_cast<int32_t>(n);
}

int32_t write(const char* path, const char* data, uint32_t size, int32_t offset, FuseFileInfo* fi) {
    Call c;
    c.offset = offset;
    c.size = size;
    c.fh = fi != nullptr ? fi->fh : nullptr;
    ENTER(c, "write", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    if (offset < 0) {
        return -KX_EINVAL;
    }
    std::string& d = it->second.data;
    // A write past the end grows the file, with zeros in the gap: 2 bytes at offset 5 of a 3-byte
    // file make it 7 long, and bytes 3 and 4 are zero.
    if (d.size() < static_cast<size_t>(offset) + size) {
        d.resize(static_cast<size_t>(offset) + size);
    }
    memcpy(&d[static_cast<size_t>(offset)], data, size);
    return static_cast<int32_t>(size);
}

int32_t statfs(const char* path, FuseStatvfs* st) {
    ENTER(Call{}, "statfs", path);
    // Fields not set below stay zero. The volume comes to 4,096,000 bytes, of which 1,024,000 are
    // free.
    memset(st, 0, sizeof *st);
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = 1000;
    st->f_bfree = 250;
    st->f_fsid = 0x1234;
    return 0;
}

// Needs the lock and a record that is not null. The number leaves the set and the record is
// cleared, so releasing the same record again finds no handle and fails.
int32_t releaseHandle(State& s, FuseFileInfo* fi) {
    uintptr_t h = reinterpret_cast<uintptr_t>(fi->fh);
    if (s.handles.erase(h) == 0) {
        return -KX_EINVAL;  // as the operation layer answers a record without its handle
    }
    fi->fh = nullptr;
    return 0;
}

int32_t flush(const char* path, FuseFileInfo* fi) {
    Call c;
    c.fh = fi != nullptr ? fi->fh : nullptr;
    ENTER(c, "flush", path);
    return 0;
}

int32_t release(const char* path, FuseFileInfo* fi) {
    Call c;
    c.fh = fi->fh;
    c.flags = fi->flags;
    ENTER(c, "release", path);
    // An injected failure returns before this point and leaves the handle live, which
    // liveHandles() then shows.
    return releaseHandle(s, fi);
}

int32_t opendir(const char* path, FuseFileInfo* fi) {
    Call c;
    c.flags = fi->flags;
    ENTER(c, "opendir", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    if (!it->second.dir) {
        return -KX_ENOTDIR;
    }
    fi->fh = newHandle(s);
    s.calls.back().fh = fi->fh;
    return 0;
}

// Works in two steps: it copies the listing under the lock, then feeds the filler without it. The
// offset argument is ignored, so a listing starts from the beginning every time.
int32_t readdir(const char* path, void* buffer, FuseFillDir filler, int32_t, FuseFileInfo* fi) {
    std::vector<std::pair<std::string, KXStat>> entries;
    bool withoutStat;
    {
        Call c;
        c.fh = fi != nullptr ? fi->fh : nullptr;
        ENTER(c, "readdir", path);
        // Unlike read and write, this insists on a live handle, though not on one that was opened
        // for this very path.
        if (s.handles.count(reinterpret_cast<uintptr_t>(c.fh)) == 0) {
            return -KX_EINVAL;
        }
        // The root already ends in a slash; adding another would match none of its children.
        std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
        for (auto it = s.nodes.lower_bound(prefix); it != s.nodes.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0) {
                break;
            }
            std::string rest = it->first.substr(prefix.size());
            // Leaves direct children only. For "/a", the key "/a/b" gives "b" and is kept, while
            // "/a/b/c" gives "b/c" and is skipped. The rest is empty when the root meets its own
            // key.
            if (rest.empty() || rest.find('/') != std::string::npos) {
                continue;
            }
            KXStat st{};
            fillStat(it->second, &st);
            entries.emplace_back(rest, st);
        }
        // Copied under the same lock as the entries, since the state must not be read once the
        // block ends.
        withoutStat = s.withoutStat;
    }
    // The filler may call getattr: the lock is not held here.
    KXStat dot{};
    dot.mode = 0x41C0;
    if (filler(buffer, ".", &dot, 1) != 0 || filler(buffer, "..", &dot, 2) != 0) {
        return 0;
    }
    // Each entry is passed with a running number: the two dot entries took 1 and 2, so children
    // begin at 3.
    int32_t next = 3;
    for (auto& e : entries) {
        // A filler that answers nonzero wants no more entries; that ends the listing but is not an
        // error.
        if (filler(buffer, e.first.c_str(), withoutStat ? nullptr : &e.second, next++) != 0) {
            break;
        }
    }
    return 0;
}

int32_t releasedir(const char* path, FuseFileInfo* fi) {
    Call c;
    c.fh = fi->fh;
    ENTER(c, "releasedir", path);
    return releaseHandle(s, fi);
}

void* init(FuseConnInfo*) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The answer is dropped, so a failure injected for init or destroy has no effect; the call is
    // just recorded.
    enter(s, Call{}, "init", "");
    return reinterpret_cast<void*>(0xC0FFEE);
}

void destroy(void* privateData) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call c;
    // The pointer goes into the record's fh, where a test can compare it with the value init
    // returned.
    c.fh = privateData;
    enter(s, c, "destroy", "");
}

int32_t access(const char* path, int32_t mask) {
    Call c;
    c.mode = static_cast<uint16_t>(mask);
    ENTER(c, "access", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    // Only a request to write can be refused, by the owner's write bit: mode 0x8124 lacks 0x80, so
    // mask 2 gives KX_EACCES while mask 4 passes.
    if ((mask & 2) && !(it->second.mode & 0x80)) {
        return -KX_EACCES;
    }
    return 0;
}

int32_t create(const char* path, uint16_t mode, FuseFileInfo* fi) {
    Call c;
    c.flags = fi->flags;
    c.mode = mode;
    ENTER(c, "create", path);
    if (s.nodes.count(parentOf(path)) == 0) {
        return -KX_ENOENT;
    }
    // A file that is already there keeps its data and mode and is simply opened.
    if (s.nodes.count(path) == 0) {
        Node n;
        n.mode = mode;
        s.nodes[path] = n;
    }
    fi->fh = newHandle(s);
    s.calls.back().fh = fi->fh;
    return 0;
}

int32_t ftruncate(const char* path, int32_t size, FuseFileInfo* fi) {
    Call c;
    c.offset = size;
    c.fh = fi != nullptr ? fi->fh : nullptr;
    ENTER(c, "ftruncate", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    // Growing fills with zeros. The size must not be negative, as the cast would turn it into a
    // huge length.
    it->second.data.resize(static_cast<size_t>(size));
    return 0;
}

int32_t utimens(const char* path, const FuseTimespec times[2]) {
    Call c;
    c.times[0] = times[0].tv_sec;
    c.times[1] = times[1].tv_sec;
    ENTER(c, "utimens", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    // Whole seconds are kept; the nanoseconds are dropped and ctime stays as it was.
    it->second.atime = times[0].tv_sec;
    it->second.mtime = times[1].tv_sec;
    return 0;
}

int32_t setNamedStream(const char* path, const char* name, const char* value, int32_t size,
                       int32_t flags) {
    Call c;
    c.second = name;
    c.size = static_cast<uint32_t>(size);
    c.flags = flags;
    ENTER(c, "setNamedStream", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    // The length comes from size, so a value may hold zero bytes. An older stream of this name is
    // replaced, whatever the flags say.
    it->second.streams[name] = std::string(value, static_cast<size_t>(size));
    return 0;
}

int32_t getNamedStream(const char* path, const char* name, char* buffer, int32_t size) {
    Call c;
    c.second = name;
    c.size = static_cast<uint32_t>(size);
    ENTER(c, "getNamedStream", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    auto st = it->second.streams.find(name);
    if (st == it->second.streams.end()) {
        return -KX_ENOENT;
    }
    int32_t length = static_cast<int32_t>(st->second.size());
    // A null buffer asks for the length alone, so a caller can size its buffer and call again.
    if (buffer == nullptr) {
        return length;
    }
    if (length > size) {
        return -KX_ERANGE;
    }
    memcpy(buffer, st->second.data(), st->second.size());
    return length;
}

int32_t listNamedStreams(const char* path, char* buffer, int32_t size) {
    Call c;
    c.size = static_cast<uint32_t>(size);
    ENTER(c, "listNamedStreams", path);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        return -KX_ENOENT;
    }
    // Names follow each other, each closed by a zero byte: streams "a" and "bc" make 5 bytes.
    // Without streams the answer is 0.
    std::string list;
    for (const auto& st : it->second.streams) {
        list += st.first;
        list += '\0';
    }
    if (buffer != nullptr) {
        if (static_cast<int32_t>(list.size()) > size) {
            return -KX_ERANGE;
        }
        memcpy(buffer, list.data(), list.size());
    }
    return static_cast<int32_t>(list.size());
}

int32_t removeNamedStream(const char* path, const char* name) {
    Call c;
    c.second = name;
    ENTER(c, "removeNamedStream", path);
    auto it = s.nodes.find(path);
    // The missing path is tested first, so the erase never touches the end iterator.
    if (it == s.nodes.end() || it->second.streams.erase(name) == 0) {
        return -KX_ENOENT;
    }
    return 0;
}

#undef ENTER

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.nodes.clear();
    Node root;
    root.dir = true;
    root.mode = 0x41C0;
    // The root has to be back at once: mkdir and create refuse a path whose parent is not in the
    // map.
    s.nodes["/"] = root;
    s.calls.clear();
    s.failures.clear();
    s.handles.clear();
    s.withoutStat = false;
}

// Stores the mode as given, so the caller includes the type bits that mkdir would add. The parent
// is not checked, and a node already at the path is replaced along with its streams.
void addFolder(const std::string& path, uint16_t mode) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Node n;
    n.dir = true;
    n.mode = mode;
    s.nodes[path] = n;
}

void addFile(const std::string& path, const std::string& data, uint16_t mode, int64_t mtime) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Node n;
    n.data = data;
    n.mode = mode;
    n.atime = n.mtime = n.ctime = mtime;
    s.nodes[path] = n;
}

bool exists(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.nodes.count(path) != 0;
}

// A missing path gives the same empty string as an empty file; exists() tells them apart.
std::string data(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.nodes.find(path);
    return it != s.nodes.end() ? it->second.data : std::string();
}

uint16_t modeOf(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.nodes.find(path);
    return it != s.nodes.end() ? it->second.mode : 0;
}

// Holds until reset(). There is one failure per operation, so a second one for the same operation
// replaces the first, even for another path.
void failOp(const std::string& op, int32_t result, const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures[op] = {path, result};
}

void setReaddirWithoutStat(bool without) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.withoutStat = without;
}

std::vector<Call> calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy, so a test can walk through it while the bridge's threads go on recording.
    return s.calls;
}

std::vector<Call> callsOf(const std::string& op) {
    std::vector<Call> out;
    // Goes through calls() and takes no lock itself; the mutex is not recursive, and locking it
    // here as well would hang.
    for (const Call& c : calls()) {
        if (c.op == op) {
            out.push_back(c);
        }
    }
    return out;
}

size_t liveHandles() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.handles.size();
}

FuseOperations table() {
    // Entries not assigned stay null, among them the four stream operations that
    // tableWithStreams() adds.
    FuseOperations ops{};
    ops.getattr = getattr;
    ops.mkdir = mkdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.rename = rename;
    ops.chmod = chmod;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.statfs = statfs;
    ops.flush = flush;
    ops.release = release;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.releasedir = releasedir;
    ops.init = init;
    ops.destroy = destroy;
    ops.access = access;
    ops.create = create;
    ops.ftruncate = ftruncate;
    ops.utimens = utimens;
    return ops;
}

FuseOperations tableWithStreams() {
    FuseOperations ops = table();
    ops.setNamedStream = setNamedStream;
    ops.getNamedStream = getNamedStream;
    ops.listNamedStreams = listNamedStreams;
    ops.removeNamedStream = removeNamedStream;
    return ops;
}

void setStream(const std::string& path, const std::string& name, const std::string& value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A path not in the map yet is created here as an empty file with mode 0, so add the node
    // first when its kind matters.
    s.nodes[path].streams[name] = value;
}

bool stream(const std::string& path, const std::string& name, std::string* value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.nodes.find(path);
    if (it == s.nodes.end() || it->second.streams.count(name) == 0) {
        // The caller's value is left as it was.
        return false;
    }
    *value = it->second.streams[name];
    return true;
}

}  // namespace model
