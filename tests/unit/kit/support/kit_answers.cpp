// The answers are taken on their way into libfuse: this executable defines the libfuse calls
// below, so that the kit's calls come here first, are recorded and go on to libfuse's own. The
// session gets the kit's request table with lookup, open and listing marked, so that an answer
// knows the request it answers (the kit answers on the thread that serves the request).
#include "support/kit_answers.h"

#define FUSE_USE_VERSION 312
#include <dlfcn.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kittest {

namespace {

std::mutex g_mutex;
bool g_recording = false;
std::vector<KitAnswer> g_answers;

// The request the calling thread serves, while it is a marked one.
struct Asked {
    const char* kind = nullptr;
    fuse_ino_t node = 0;  // the lookup's folder, the node opened or listed
    const char* name = nullptr;
};
thread_local Asked t_asked;

struct AskedScope {
    AskedScope(const char* kind, fuse_ino_t node, const char* name) : saved(t_asked) {
        t_asked = Asked{kind, node, name};
    }
    ~AskedScope() { t_asked = saved; }
    Asked saved;
};

void record(KitAnswer answer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_recording) {
        g_answers.push_back(std::move(answer));
    }
}

bool asked(const char* kind) {
    return t_asked.kind != nullptr && std::strcmp(t_asked.kind, kind) == 0;
}

KitAnswer entryAnswer(const char* kind, fuse_ino_t parent, const char* name,
                      const fuse_entry_param& e) {
    KitAnswer a;
    a.kind = kind;
    a.parent = parent;
    a.name = name;
    a.node = e.ino;
    a.entryTimeout = e.entry_timeout;
    a.attrTimeout = e.attr_timeout;
    a.attr = e.attr;
    return a;
}

template <typename Function>
Function libfuse(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The kit's own table, which the marked entries hand on to.
fuse_lowlevel_ops g_kit;

void markedLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    AskedScope scope("lookup", parent, name);
    g_kit.lookup(req, parent, name);
}
void markedOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    AskedScope scope("open", ino, nullptr);
    g_kit.open(req, ino, fi);
}
void markedReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       fuse_file_info* fi) {
    AskedScope scope("listing", ino, nullptr);
    g_kit.readdirplus(req, ino, size, off, fi);
}

}  // namespace

KitAnswers::KitAnswers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answers.clear();
    g_recording = true;
}

KitAnswers::~KitAnswers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recording = false;
    g_answers.clear();
}

std::vector<KitAnswer> KitAnswers::of(const std::string& kind, const std::string& name) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<KitAnswer> out;
    for (const KitAnswer& a : g_answers) {
        if (a.kind == kind && (name.empty() || a.name == name)) {
            out.push_back(a);
        }
    }
    return out;
}

KitAnswer KitAnswers::last(const std::string& kind, const std::string& name) const {
    std::vector<KitAnswer> found = of(kind, name);
    return found.empty() ? KitAnswer() : found.back();
}

}  // namespace kittest

using namespace kittest;

extern "C" {

fuse_session* fuse_session_new(fuse_args* args, const fuse_lowlevel_ops* op, size_t opSize,
                               void* userdata) {
    static auto next = libfuse<decltype(&fuse_session_new)>("fuse_session_new");
    // Every storage of the kit passes the same table.
    static const fuse_lowlevel_ops* const kitTable = op;
    static const fuse_lowlevel_ops marked = [&] {
        std::memcpy(&g_kit, op, std::min(opSize, sizeof g_kit));
        fuse_lowlevel_ops table = g_kit;
        if (table.lookup != nullptr) {
            table.lookup = markedLookup;
        }
        if (table.open != nullptr) {
            table.open = markedOpen;
        }
        if (table.readdirplus != nullptr) {
            table.readdirplus = markedReaddirplus;
        }
        return table;
    }();
    if (op != kitTable || opSize != sizeof marked) {
        return next(args, op, opSize, userdata);
    }
    return next(args, &marked, opSize, userdata);
}

int fuse_reply_entry(fuse_req_t req, const fuse_entry_param* e) {
    static auto next = libfuse<decltype(&fuse_reply_entry)>("fuse_reply_entry");
    if (asked("lookup")) {
        record(entryAnswer("lookup", t_asked.node, t_asked.name, *e));
    }
    return next(req, e);
}

size_t fuse_add_direntry_plus(fuse_req_t req, char* buf, size_t bufsize, const char* name,
                              const fuse_entry_param* e, off_t off) {
    static auto next = libfuse<decltype(&fuse_add_direntry_plus)>("fuse_add_direntry_plus");
    size_t need = next(req, buf, bufsize, name, e, off);
    // Only an entry that went into the reply (a call without a buffer measures one).
    if (asked("listing") && buf != nullptr && e != nullptr && need <= bufsize) {
        record(entryAnswer("listing", t_asked.node, name, *e));
    }
    return need;
}

int fuse_reply_open(fuse_req_t req, const fuse_file_info* fi) {
    static auto next = libfuse<decltype(&fuse_reply_open)>("fuse_reply_open");
    if (asked("open")) {
        KitAnswer a;
        a.kind = "open";
        a.node = t_asked.node;
        a.keepCache = fi->keep_cache != 0;
        record(a);
    }
    return next(req, fi);
}

int fuse_lowlevel_notify_inval_entry(fuse_session* se, fuse_ino_t parent, const char* name,
                                     size_t namelen) {
    static auto next =
        libfuse<decltype(&fuse_lowlevel_notify_inval_entry)>("fuse_lowlevel_notify_inval_entry");
    KitAnswer a;
    a.kind = "inval_entry";
    a.parent = parent;
    a.name.assign(name, namelen);
    record(a);
    return next(se, parent, name, namelen);
}

int fuse_lowlevel_notify_inval_inode(fuse_session* se, fuse_ino_t ino, off_t off, off_t len) {
    static auto next =
        libfuse<decltype(&fuse_lowlevel_notify_inval_inode)>("fuse_lowlevel_notify_inval_inode");
    KitAnswer a;
    a.kind = "inval_inode";
    a.node = ino;
    a.offset = off;
    a.length = len;
    record(a);
    return next(se, ino, off, len);
}

}  // extern "C"
