// The low-level glue: the session's op table, whose entries mark the request for
// GetCallerProcessName and forward to the storage, and the request context.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kit/kit_storage_internal.h"

namespace kit {

namespace {

// The request the calling worker serves (GetCallerProcessName reads it).
thread_local fuse_req_t t_request = nullptr;
// The open record whose open event the calling worker raises, if any.
thread_local OpenCaller* t_openCaller = nullptr;

// Each worker thread has its own t_request, so requests served in parallel don't see one
// another's. The destructor puts back the previous value, not null, so a nested scope leaves the
// outer request in place; after the outermost one the thread is back to null and currentRequestPid
// returns false.
struct RequestScope {
    explicit RequestScope(fuse_req_t req) : saved(t_request) { t_request = req; }
    ~RequestScope() { t_request = saved; }
    fuse_req_t saved;
};

// The user data is the `this` that Storage::mount passes to fuse_session_new, so the cast must
// name exactly Storage.
Storage* storageOf(fuse_req_t req) { return static_cast<Storage*>(fuse_req_userdata(req)); }

void llInit(void* userdata, fuse_conn_info* conn) { static_cast<Storage*>(userdata)->opInit(conn); }
void llLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RequestScope scope(req);
    storageOf(req)->opLookup(req, parent, name);
}
void llForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    storageOf(req)->opForget(ino, nlookup);
    fuse_reply_none(req);
}
void llForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) {
        storageOf(req)->opForget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}
void llGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opGetattr(req, ino, fi);
}
void llSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opSetattr(req, ino, attr, toSet, fi);
}
void llOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opOpen(req, ino, fi);
}
void llCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opCreate(req, parent, name, mode, fi);
}
void llRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opRead(req, size, off, fi);
}
void llWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
             fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opWrite(req, buf, size, off, fi);
}
void llFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opFlush(req, fi, false);
}
void llFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opFlush(req, fi, true);
}
void llRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opRelease(req, fi);
}
void llOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opOpendir(req, ino, fi);
}
void llReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opReaddir(req, ino, size, off, fi, false);
}
void llReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opReaddir(req, ino, size, off, fi, true);
}
void llReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    RequestScope scope(req);
    storageOf(req)->opReleasedir(req, fi);
}
void llFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }
void llMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    RequestScope scope(req);
    storageOf(req)->opMkdir(req, parent, name, mode);
}
void llUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RequestScope scope(req);
    storageOf(req)->opUnlink(req, parent, name, false);
}
void llRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RequestScope scope(req);
    storageOf(req)->opUnlink(req, parent, name, true);
}
void llRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
    RequestScope scope(req);
    storageOf(req)->opRename(req, parent, name, newParent, newName, flags);
}
void llStatfs(fuse_req_t req, fuse_ino_t) {
    RequestScope scope(req);
    storageOf(req)->opStatfs(req);
}

}  // namespace

// Extended-attribute, link, node and lock requests stay unset: libfuse answers ENOSYS at once,
// and the kernel then stops asking (ls's attribute queries among them).
const fuse_lowlevel_ops& lowlevelOps() {
    // Built once, on the first call; initialization of a function-local static is thread-safe.
    static const fuse_lowlevel_ops table = [] {
    fuse_lowlevel_ops ops;
    // Zeroing comes before the assignments so that each operation not listed below stays null,
    // which libfuse reads as unsupported.
    memset(&ops, 0, sizeof ops);
    ops.init = llInit;
    ops.lookup = llLookup;
    ops.forget = llForget;
    ops.forget_multi = llForgetMulti;
    ops.getattr = llGetattr;
    ops.setattr = llSetattr;
    ops.open = llOpen;
    ops.create = llCreate;
    ops.read = llRead;
    ops.write = llWrite;
    ops.flush = llFlush;
    ops.fsync = llFsync;
    ops.release = llRelease;
    ops.opendir = llOpendir;
    ops.readdir = llReaddir;
    ops.readdirplus = llReaddirplus;
    ops.releasedir = llReleasedir;
    ops.fsyncdir = llFsyncdir;
    ops.mkdir = llMkdir;
    ops.unlink = llUnlink;
    ops.rmdir = llRmdir;
    ops.rename = llRename;
    ops.statfs = llStatfs;
    return ops;
    }();
    return table;
}

// The kernel reads ahead at most the mount's bdi window (128 KiB by default), whatever the
// init reply asks for. Where it lets us (root), the window becomes 4 MiB: sequential reads then
// arrive as 1 MiB requests (max_pages), four of them in flight, as a local disk would read.
void raiseReadahead(unsigned connection) {
    if (connection == 0) {
        return;
    }
    // The mount has an anonymous device, major 0, so the minor number alone picks the entry: 52
    // gives /sys/class/bdi/0:52/read_ahead_kb.
    std::string path = "/sys/class/bdi/0:" + std::to_string(connection) + "/read_ahead_kb";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // The file counts in KiB, so 4096 is 4 MiB. A failed write only leaves the window as it was.
    ssize_t n = write(fd, "4096", 4);
    (void)n;
    close(fd);
}

// On false, `*pid` is left untouched. That covers threads serving no request, such as the
// supervisor raising the close and unmount events.
bool currentRequestPid(pid_t* pid) {
    if (t_request == nullptr) {
        return false;
    }
    const fuse_ctx* ctx = fuse_req_ctx(t_request);
    if (ctx == nullptr || ctx->pid <= 0) {
        return false;
    }
    *pid = ctx->pid;
    return true;
}

OpenCallerScope::OpenCallerScope(OpenCaller* caller) : saved_(t_openCaller) {
    t_openCaller = caller;
}

OpenCallerScope::~OpenCallerScope() { t_openCaller = saved_; }

OpenCaller* currentOpenCaller() { return t_openCaller; }

}  // namespace kit
