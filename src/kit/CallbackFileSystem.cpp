#include "kit/CallbackFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <map>
#include <sstream>

#include "kit/kit_errors.h"
#include "kit/kit_storage.h"
#include "kit/kit_system.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace kit {

namespace {

// Function-local, so that helpers that run before main (a test's child process) find them
// constructed.
struct ProcessState {
    // Guards both members below. It is not recursive, so code that runs under it must not call
    // processProduct, registerAttached or unregisterAttached.
    std::mutex mutex;
    std::string product;
    // The pointers are not owned. A storage has to be unregistered before it is deleted, because
    // UnmountByMountPoint calls through them.
    std::map<Storage*, std::string> attached;  // attached storages and their folders
};

// The state is allocated once and never deleted, so threads and static destructors that still run
// at process exit can use it. The language makes the first call thread-safe.
ProcessState& process() {
    static ProcessState* state = new ProcessState;
    return *state;
}

// Callers must copy errno into a variable before they build a message, since the calls in between
// may change it.
int32_t codeOf(int linuxErrno) { return static_cast<int32_t>(winErrorFromLinux(linuxErrno)); }

// For names that become part of a file path. The parameter what only words the error, as in
// "invalid icon id".
std::string requireSafeName(const std::u16string& text, const char* what) {
    std::string name = utf16ToUtf8(text);
    if (!isSafeName(name)) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER,
                                utf8ToUtf16(std::string("invalid ") + what));
    }
    return name;
}

std::string installRecordName(const std::string& product) { return product + ".installed"; }

// Copies a file through a temporary name, so that a reader never sees half a copy.
int copyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    int rc = replaceFileWith(to, [in](int out) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n < 0 ? errno : 0;
            }
            int written = writeAll(out, buf, static_cast<size_t>(n));
            if (written != 0) {
                return written;
            }
        }
    });
    close(in);
    return rc;
}

}  // namespace

// Returns a copy, so the caller can use the name after the lock is gone. It is empty until
// Initialize has succeeded.
std::string processProduct() {
    std::lock_guard<std::mutex> lock(process().mutex);
    return process().product;
}

// Registering a storage again replaces its folder. The folder text must equal what
// existingDriveFolder yields for the letter, since UnmountByMountPoint compares the two as
// strings.
void registerAttached(Storage* storage, const std::string& folder) {
    std::lock_guard<std::mutex> lock(process().mutex);
    process().attached[storage] = folder;
}

void unregisterAttached(Storage* storage) {
    std::lock_guard<std::mutex> lock(process().mutex);
    process().attached.erase(storage);
}

}  // namespace kit

using namespace kit;

// ---------------------------------------------------------------------------------------------
// ECBFSConnectError

ECBFSConnectError::ECBFSConnectError(int32_t code)
    : ECBFSConnectError(code, utf8ToUtf16("error " + std::to_string(code))) {}

// Both encodings are stored because GetText and what return pointers into the object, and what
// must not throw, so it cannot convert on demand.
ECBFSConnectError::ECBFSConnectError(int32_t code, const std::u16string& text)
    : code_(code), text_(text), utf8Text_(utf16ToUtf8(text)) {}

// The code -1 marks a failure that has no Windows error code, such as a handler that is not set.
ECBFSConnectError::ECBFSConnectError(const std::u16string& text) : ECBFSConnectError(-1, text) {}

// ---------------------------------------------------------------------------------------------
// The object and its events

CallbackFileSystem::CallbackFileSystem() = default;

// An exception leaving a destructor would end the process, so a failure of destroy is swallowed
// and the storage is deleted all the same.
CallbackFileSystem::~CallbackFileSystem() {
    if (storage_) {
        try {
            storage_->destroy(true);
        } catch (...) {
        }
        // Waits for running NotifyDirectoryChange calls to leave. It is taken after destroy
        // because a waiting notice holds the shared lock until the notice thread has ended or
        // answered; taken earlier, the two could wait for each other.
        std::unique_lock<std::shared_mutex> lock(storageMutex_);
        storage_.reset();
    }
}

// Keeps handlers_ unchanged for the whole life of a storage, so it can be read without a lock
// while requests run. After DestroyVirtualStorage the setters work again.
void CallbackFileSystem::refuseOnceCreated() {
    if (storage_) {
        throw ECBFSConnectError(u"event handlers cannot change while a storage exists");
    }
}

// Each use defines one SetOn member that stores the handler in the named field of handlers_. An
// empty handler is accepted here; MountStorage finds it if the event is required.
#define KIT_SETTER(Name, Type, field)                    \
    void CallbackFileSystem::SetOn##Name(Type handler) { \
        refuseOnceCreated();                             \
        handlers_.field = std::move(handler);            \
    }

KIT_SETTER(StorageMounted, CbFsStorageEvent, onStorageMounted)
KIT_SETTER(StorageUnmounted, CbFsStorageEvent, onStorageUnmounted)
KIT_SETTER(GetVolumeSize, CbFsGetVolumeSizeEvent, onGetVolumeSize)
KIT_SETTER(GetVolumeLabel, CbFsGetVolumeLabelEvent, onGetVolumeLabel)
KIT_SETTER(SetVolumeLabel, CbFsSetVolumeLabelEvent, onSetVolumeLabel)
KIT_SETTER(GetVolumeId, CbFsGetVolumeIdEvent, onGetVolumeId)
KIT_SETTER(CreateFile, CbFsCreateFileEvent, onCreateFile)
KIT_SETTER(OpenFile, CbFsOpenFileEvent, onOpenFile)
KIT_SETTER(CloseFile, CbFsCloseFileEvent, onCloseFile)
KIT_SETTER(GetFileInfo, CbFsGetFileInfoEvent, onGetFileInfo)
KIT_SETTER(EnumerateDirectory, CbFsEnumerateDirectoryEvent, onEnumerateDirectory)
KIT_SETTER(CloseDirectoryEnumeration, CbFsCloseDirectoryEnumerationEvent,
           onCloseDirectoryEnumeration)
KIT_SETTER(SetAllocationSize, CbFsSetSizeEvent, onSetAllocationSize)
KIT_SETTER(SetEndOfFile, CbFsSetSizeEvent, onSetEndOfFile)
KIT_SETTER(SetFileAttributes, CbFsSetFileAttributesEvent, onSetFileAttributes)
KIT_SETTER(CanFileBeDeleted, CbFsCanFileBeDeletedEvent, onCanFileBeDeleted)
KIT_SETTER(DeleteFile, CbFsDeleteFileEvent, onDeleteFile)
KIT_SETTER(RenameOrMoveFile, CbFsRenameOrMoveFileEvent, onRenameOrMoveFile)
KIT_SETTER(ReadFile, CbFsReadFileEvent, onReadFile)
KIT_SETTER(WriteFile, CbFsWriteFileEvent, onWriteFile)
KIT_SETTER(QueryDirectoryEmpty, CbFsQueryDirectoryEmptyEvent, onQueryDirectoryEmpty)
KIT_SETTER(FlushBuffers, CbFsFlushBuffersEvent, onFlushBuffers)
KIT_SETTER(ListNamedStreams, CbFsListNamedStreamsEvent, onListNamedStreams)
KIT_SETTER(CloseNamedStreamsEnumeration, CbFsCloseNamedStreamsEnumerationEvent,
           onCloseNamedStreamsEnumeration)

#undef KIT_SETTER

void CallbackFileSystem::SetMetadataCacheTime(double seconds) {
    // A negative time counts as 0.
    cacheSeconds_ = seconds < 0 ? 0 : seconds;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool CallbackFileSystem::Initialize(const char* productName) {
    // A null name is treated as an empty one and left to isSafeName to judge. A later successful
    // call replaces the product, and UnmountByMountPoint then looks for mounts of the new one.
    std::string product = productName != nullptr ? productName : "";
    if (!isSafeName(product)) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"invalid product name");
    }
    std::lock_guard<std::mutex> lock(process().mutex);
    process().product = product;
    return true;
}

void CallbackFileSystem::CreateVirtualStorage() {
    if (processProduct().empty()) {
        throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"the kit is not initialized");
    }
    if (storage_) {
        throw ECBFSConnectError(ERROR_ALREADY_EXISTS, u"the storage exists already");
    }
    // Built before the lock is taken, so notices are held up only for the pointer move, and a
    // constructor that throws leaves storage_ null.
    auto storage = std::make_unique<Storage>(this);
    std::unique_lock<std::shared_mutex> lock(storageMutex_);
    storage_ = std::move(storage);
}

// Takes no lock itself. The caller either holds storageMutex_ or is the thread that creates and
// destroys the storage; the reference is good until storage_ is reset.
static Storage& requireStorage(const std::unique_ptr<Storage>& storage) {
    if (!storage) {
        throw ECBFSConnectError(KIT_ERROR_NOT_READY, u"no storage has been created");
    }
    return *storage;
}

void CallbackFileSystem::SetDriveIcon(const char16_t* iconId) {
    requireStorage(storage_);
    iconId_ = iconId != nullptr ? iconId : u"";
}

void CallbackFileSystem::MountStorage(int32_t) {
    Storage& storage = requireStorage(storage_);
    const Handlers& h = handlers_;
    // Calling an empty std::function throws, so a gap is reported here, before mounting, rather
    // than by the first request that needs the handler. The mounted, unmounted, directory-empty
    // and flush events are optional and are not checked.
    bool required = h.onGetVolumeSize && h.onGetVolumeLabel && h.onSetVolumeLabel &&
                    h.onGetVolumeId && h.onCreateFile && h.onOpenFile && h.onCloseFile &&
                    h.onGetFileInfo && h.onEnumerateDirectory && h.onCloseDirectoryEnumeration &&
                    h.onSetAllocationSize && h.onSetEndOfFile && h.onSetFileAttributes &&
                    h.onCanFileBeDeleted && h.onDeleteFile && h.onRenameOrMoveFile &&
                    h.onReadFile && h.onWriteFile;
    if (!required) {
        throw ECBFSConnectError(u"a required event handler is not set");
    }
    // A listing can hold state in its enumeration context, and the close event is where the host
    // gets to release it.
    if (h.onListNamedStreams && !h.onCloseNamedStreamsEnumeration) {
        throw ECBFSConnectError(u"OnListNamedStreams needs OnCloseNamedStreamsEnumeration");
    }
    storage.mount();
}

void CallbackFileSystem::AttachMountPoint(const char16_t* mountPoint, uint32_t flags,
                                          const void*) {
    requireStorage(storage_).attach(mountPoint, flags);
}

void CallbackFileSystem::DetachMountPoint(const char16_t* mountPoint, uint32_t, const void*) {
    requireStorage(storage_).detach(mountPoint);
}

// Leaves the object in the created state, so DestroyVirtualStorage must still follow before
// handlers can be changed or a new storage created.
void CallbackFileSystem::UnmountStorage(int32_t) { requireStorage(storage_).unmount(); }

void CallbackFileSystem::DestroyVirtualStorage(int32_t force) {
    Storage& storage = requireStorage(storage_);
    // Ends the loop and the notice thread first: a notice that waits for the notice thread
    // returns then, and releases its hold on the storage.
    storage.destroy(force != 0);
    // Not reached if destroy throws: storage_ then stays set, and the call can be repeated.
    std::unique_lock<std::shared_mutex> lock(storageMutex_);
    storage_.reset();
}

bool CallbackFileSystem::IsStorageMounted() const { return storage_ && storage_->isMounted(); }

int32_t CallbackFileSystem::CountMountPoints() const {
    return storage_ ? storage_->countMountPoints() : 0;
}

// Nothing is written to the out-arguments until the lookup and the allocation have succeeded, so a
// caller that catches the error has nothing to free.
void CallbackFileSystem::GetMountPointByIndex(int32_t index, char16_t** mountPoint,
                                              uint32_t* flags, void** authenticationId) const {
    std::u16string text;
    uint32_t pointFlags = 0;
    if (!storage_ || !storage_->mountPoint(index, &text, &pointFlags)) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"no mount point with that index");
    }
    // One unit more than the text for the terminator: "X:" takes three.
    char16_t* copy = new char16_t[text.size() + 1];
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    *mountPoint = copy;
    if (flags != nullptr) {
        *flags = pointFlags;
    }
    if (authenticationId != nullptr) {
        *authenticationId = nullptr;
    }
}

bool CallbackFileSystem::NotifyDirectoryChange(const char16_t* path, uint32_t action, bool wait) {
    // Several notices may run at once under the shared lock, while DestroyVirtualStorage cannot
    // delete the storage until the last of them, waiting ones included, has returned.
    std::shared_lock<std::shared_mutex> lock(storageMutex_);
    return requireStorage(storage_).notify(path, action, wait);
}

// The image path of a running process in the drive's form ('\\' for '/').
static bool processImage(pid_t pid, std::u16string* wide) {
    char target[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    std::string image(target, static_cast<size_t>(n));
    for (char& c : image) {
        if (c == '/') {
            c = '\\';
        }
    }
    *wide = utf8ToUtf16(image);
    return true;
}

bool CallbackFileSystem::GetCallerProcessName(char16_t* buffer, uint32_t* length) const {
    if (buffer == nullptr || length == nullptr) {
        return false;
    }
    std::u16string wide;
    if (OpenCaller* caller = currentOpenCaller()) {
        if (!caller->asked) {
            caller->asked = true;
            caller->named = caller->pid > 0 && processImage(caller->pid, &caller->image);
        }
        if (!caller->named) {
            return false;
        }
        wide = caller->image;
    } else {
        pid_t pid = 0;
        if (!currentRequestPid(&pid) || !processImage(pid, &wide)) {
            return false;
        }
    }
    if (wide.size() + 1 > *length) {
        return false;
    }
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = 0;
    *length = static_cast<uint32_t>(wide.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Process-wide calls

bool CallbackFileSystem::IsMountPointInUse(const char16_t* mountPoint) {
    char letter = driveLetterOf(mountPoint);
    return letter != 0 && isMountPoint(existingDriveFolder(letter));
}

int32_t CallbackFileSystem::UnmountByMountPoint(const char16_t* mountPoint, bool force) {
    // Nothing may escape from here: any exception, whether from reading the mount table or from
    // elsewhere, ends in the answer 0.
    try {
        char letter = driveLetterOf(mountPoint);
        std::string product = processProduct();
        if (letter == 0 || product.empty()) {
            return 0;
        }
        std::string folder = existingDriveFolder(letter);
        // The mount's type carries the product, so with "ferrylinker" only "fuse.ferrylinker"
        // matches and another file system mounted at the same folder is left alone.
        std::string type = "fuse." + product;
        for (const MountEntry& e : readMountTable()) {
            if (e.mountPoint != folder || e.fsType != type) {
                continue;
            }
            // The owner, in whatever process, ends its mount itself: open files cannot keep it.
            if (force && askOwnerToUnmount(folder)) {
                return 1;
            }
            // A failure is only logged. The result is still 1, because it tells that a mount was
            // found, not that it is gone.
            int rc = unmountFolder(folder, force);
            if (rc != 0) {
                kitLog("unmounting %s failed: %s", folder.c_str(), strerror(rc));
            }
            if (force) {
                // A lazy unmount leaves a mount with open files alive; cut it, as a forced
                // unmount on Windows closes the open handles.
                abortFuseConnection(e.minor);
                // The mutex is held across stopFromOutside so that no storage can be unregistered
                // and deleted between the match and the call. For the same reason stopFromOutside
                // must not take this mutex.
                std::lock_guard<std::mutex> lock(process().mutex);
                for (auto& entry : process().attached) {
                    if (entry.second == folder) {
                        entry.first->stopFromOutside();
                    }
                }
            }
            return 1;
        }
    } catch (...) {
    }
    return 0;
}

bool CallbackFileSystem::RegisterDriveIcon(const char16_t* iconPath, const char16_t* iconId,
                                           bool* rebootNeeded) {
    if (rebootNeeded != nullptr) {
        *rebootNeeded = false;
    }
    std::string id = requireSafeName(iconId != nullptr ? iconId : u"", "icon id");
    std::string source = utf16ToUtf8(iconPath != nullptr ? iconPath : u"");
    StateFolder icons(true, "icons");
    int rc = icons.error();
    if (rc == 0) {
        rc = copyFile(source, icons.path(id));
    }
    if (rc != 0) {
        throw ECBFSConnectError(codeOf(rc), utf8ToUtf16("cannot register the icon " + source +
                                                        ": " + strerror(rc)));
    }
    return true;
}

bool CallbackFileSystem::UnregisterDriveIcon(const char16_t* iconId, bool* rebootNeeded) {
    if (rebootNeeded != nullptr) {
        *rebootNeeded = false;
    }
    std::string id = requireSafeName(iconId != nullptr ? iconId : u"", "icon id");
    StateFolder icons(false, "icons");
    int rc = icons.error();
    if (rc == 0 && unlink(icons.path(id).c_str()) != 0) {
        rc = errno;
    }
    if (rc != 0 && rc != ENOENT) {
        throw ECBFSConnectError(codeOf(rc), utf8ToUtf16("cannot remove the icon: " +
                                                        std::string(strerror(rc))));
    }
    return true;
}

void CallbackFileSystem::Install(const char16_t* packagePath, const char* productName,
                                 const char16_t*, uint32_t flags, uint32_t modules,
                                 bool* rebootNeeded) {
    if (rebootNeeded != nullptr) {
        *rebootNeeded = false;
    }
    std::string product = productName != nullptr ? productName : "";
    if (!isSafeName(product)) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"invalid product name");
    }
    std::string package = utf16ToUtf8(packagePath != nullptr ? packagePath : u"");
    int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int rc = errno;
        throw ECBFSConnectError(codeOf(rc), utf8ToUtf16("cannot read the package " + package +
                                                        ": " + strerror(rc)));
    }
    close(fd);
    StateFolder state(true);
    int rc = state.error();
    std::string record = state.path(installRecordName(product));
    if (rc == 0) {
        char modulesText[16];
        snprintf(modulesText, sizeof modulesText, "0x%X", modules);
        rc = replaceFile(record, "package=" + package + "\nflags=" + std::to_string(flags) +
                                     "\nmodules=" + modulesText + "\nversion=" +
                                     fuse_pkgversion() + "\n");
    }
    if (rc != 0) {
        throw ECBFSConnectError(codeOf(rc), utf8ToUtf16("cannot record the installation: " +
                                                        std::string(strerror(rc))));
    }
}

void CallbackFileSystem::Uninstall(const char16_t*, const char* productName, const char16_t*,
                                   bool* rebootNeeded) {
    if (rebootNeeded != nullptr) {
        *rebootNeeded = false;
    }
    std::string product = productName != nullptr ? productName : "";
    if (!isSafeName(product)) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"invalid product name");
    }
    StateFolder state(false);
    int rc = state.error();
    if (rc == 0 && unlink(state.path(installRecordName(product)).c_str()) != 0) {
        rc = errno;
    }
    if (rc != 0 && rc != ENOENT) {
        throw ECBFSConnectError(codeOf(rc), utf8ToUtf16("cannot remove the installation: " +
                                                        std::string(strerror(rc))));
    }
}

void CallbackFileSystem::GetModuleStatus(const char* productName, uint32_t module,
                                         bool* installed, uint32_t* versionHigh,
                                         uint32_t* versionLow, CBServiceStatus* status) {
    std::string product = productName != nullptr ? productName : "";
    if (!isSafeName(product)) {
        throw ECBFSConnectError(ERROR_INVALID_PARAMETER, u"invalid product name");
    }
    // A record in a folder that is not the user's alone is not believed.
    bool recorded = false;
    StateFolder state(false);
    std::ifstream in;
    if (state.error() == 0) {
        in.open(state.path(installRecordName(product)));
    }
    std::string line;
    while (std::getline(in, line)) {
        unsigned mask = 0;
        if (sscanf(line.c_str(), "modules=0x%X", &mask) == 1) {
            recorded = (mask & module) != 0;
        }
    }
    bool usable = access("/dev/fuse", F_OK) == 0 && fusermountUsable();
    bool isInstalled = recorded && usable;
    unsigned major = 0, minor = 0, patch = 0;
    if (isInstalled) {
        sscanf(fuse_pkgversion(), "%u.%u.%u", &major, &minor, &patch);
    }
    if (installed != nullptr) {
        *installed = isInstalled;
    }
    if (versionHigh != nullptr) {
        *versionHigh = (major << 16) | (minor & 0xFFFF);
    }
    if (versionLow != nullptr) {
        *versionLow = (patch << 16);
    }
    if (status != nullptr) {
        memset(status, 0, sizeof *status);
        status->serviceType = 1;  // a kernel driver
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        status->currentState = fd >= 0 ? CBFS_SERVICE_RUNNING : CBFS_SERVICE_STOPPED;
        if (fd >= 0) {
            close(fd);
        }
    }
}
