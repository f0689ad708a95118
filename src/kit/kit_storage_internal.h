// What the files of the storage share (kit_storage.h declares the class): the handler call,
// the name rules, the kit's limits and the links to the process-wide state of
// CallbackFileSystem.cpp. Only the storage's own files include it.
#pragma once

#include <cstring>
#include <string>

#include "kit/kit_errors.h"
#include "kit/kit_storage.h"
#include "platform/text.h"

namespace kit {

// The product name of this process (Initialize); defined with CallbackFileSystem.
std::string processProduct();
// Storages of this process that are attached, for UnmountByMountPoint.
void registerAttached(Storage* storage, const std::string& folder);
void unregisterAttached(Storage* storage);

constexpr size_t kMaxWorkers = 32;
// The largest write request the kit asks for (libfuse derives max_pages from it).
constexpr size_t kMaxWrite = 1 << 20;
constexpr uint32_t kNameLimit = 260;
// What a plain readdir reports for an entry the kernel has no node of.
constexpr fuse_ino_t kUnknownIno = 0xffffffff;

inline OpenRecord* recordOf(fuse_file_info* fi) { return reinterpret_cast<OpenRecord*>(fi->fh); }

// Runs one handler: 0, or the Windows code it failed with (any other exception is 1359).
template <class F>
int callHandler(F&& f) {
    try {
        f();
        return 0;
    } catch (const ECBFSConnectError& e) {
        return e.GetCode() == 0 ? static_cast<int>(KIT_ERROR_INTERNAL_ERROR) : e.GetCode();
    } catch (...) {
        return KIT_ERROR_INTERNAL_ERROR;
    }
}

// The kit's own entries at the host: a replaced target set aside, a file unlinked while open.
// They are never listed or looked up; kit_aside.h keeps the record that removes those of a
// process that died.
constexpr const char* kReplacedPrefix = ".kx-replaced-";
constexpr const char* kDeletedPrefix = ".kx-deleted-";
inline bool kitHiddenName(const std::string& name) {
    return name.rfind(kReplacedPrefix, 0) == 0 || name.rfind(kDeletedPrefix, 0) == 0;
}

// A name with ':' would reach the host as a stream of the name before it ("f:x" is stream x of
// f), and the platform layer leaves such names out of listings: no entry of the drive has one.
inline bool streamName(const char* name) { return strchr(name, ':') != nullptr; }

// A Linux name that could address another path on the drive ('\' is its separator, ':' starts a
// stream), that is one of the kit's own or that has no UTF-16 form is refused before any event.
inline bool badName(const char* name) {
    return strchr(name, '\\') != nullptr || streamName(name) || kitHiddenName(name) ||
           !isValidUtf8(name);
}

// Names that no entry of the drive has: a lookup finds nothing.
inline bool unseenName(const char* name) { return streamName(name) || kitHiddenName(name); }

inline bool isNotFound(int code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

inline std::u16string joinPath(const std::u16string& parent, const std::string& name) {
    std::u16string path = parent;
    if (path.empty() || path.back() != u'\\') {
        path += u'\\';
    }
    path += utf8ToUtf16(name);
    return path;
}

// The session's op table (kit_lowlevel.cpp).
const fuse_lowlevel_ops& lowlevelOps();

// The kernel reads ahead at most the mount's bdi window (128 KiB by default), whatever the
// init reply asks for. Where it lets us (root), the window becomes 4 MiB: sequential reads then
// arrive as 1 MiB requests (max_pages), four of them in flight, as a local disk would read.
void raiseReadahead(unsigned connection);

}  // namespace kit
