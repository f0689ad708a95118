#include "host/FuseBridge.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "KXFuse/KXHostServices.h"
#include "common/log.h"
#include "kit/CallbackFileSystem.h"
#include "ops/MountSettings.h"
#include "ops/host_services.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// Mount-point flags of the attach and the detach, passed as the kit expects them.
constexpr uint32_t kAttachFlags = 0x10010000;
constexpr uint32_t kDetachFlags = 0x10000;
constexpr const char16_t* kDriveIconId = u"KX-FS-Icon";
// The longest tree path a notification carries, in bytes (the buffer holds one more).
constexpr size_t kNoticePathBytes = 259;

// Shell notices of a drive that came or went have no counterpart on Linux: a DEBUG line.
void shellNotify(const char* event, const std::u16string* mountPoint) {
    logMessage(LOG_DEBUG, "SHChangeNotify(%s, \"%s\")", event,
               mountPoint != nullptr ? utf16ToUtf8(*mountPoint).c_str() : "");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stop event

void StopEvent::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return;
    }
    set_ = true;
    signalled_.notify_all();
}

void StopEvent::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    signalled_.wait(lock, [this] { return set_; });
    set_ = false;
}

bool StopEvent::waitFor(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!signalled_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
        return false;
    }
    set_ = false;
    return true;
}

void StopEvent::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    set_ = false;
}

// ---------------------------------------------------------------------------------------------
// The bridge

FuseBridge g_bridge;

FuseBridge::FuseBridge() : mountTimeout_(0), force_(1) {
    std::memset(label_, 0, sizeof label_);
    kit_ = std::make_unique<CallbackFileSystem>();
    kit_->SetUserData(this);
    std::memset(&ops_, 0, sizeof ops_);
    std::memset(&context_, 0, sizeof context_);
    std::memset(&connInfo_, 0, sizeof connInfo_);

    CallbackFileSystem& k = *kit_;
    k.SetOnStorageMounted(&FuseBridge::onStorageMounted);
    k.SetOnStorageUnmounted(&FuseBridge::onStorageUnmounted);
    k.SetOnGetVolumeSize(&FuseBridge::onGetVolumeSize);
    k.SetOnGetVolumeLabel(&FuseBridge::onGetVolumeLabel);
    k.SetOnSetVolumeLabel(&FuseBridge::onSetVolumeLabel);
    k.SetOnGetVolumeId(&FuseBridge::onGetVolumeId);
    k.SetOnCreateFile(&FuseBridge::onCreateFile);
    k.SetOnOpenFile(&FuseBridge::onOpenFile);
    k.SetOnCloseFile(&FuseBridge::onCloseFile);
    k.SetOnGetFileInfo(&FuseBridge::onGetFileInfo);
    k.SetOnEnumerateDirectory(&FuseBridge::onEnumerateDirectory);
    k.SetOnCloseDirectoryEnumeration(&FuseBridge::onCloseDirectoryEnumeration);
    k.SetOnSetAllocationSize([](CallbackFileSystem*, CBFileInfo*, int64_t) {});
    k.SetOnSetEndOfFile(&FuseBridge::onSetEndOfFile);
    k.SetOnSetFileAttributes(&FuseBridge::onSetFileAttributes);
    k.SetOnCanFileBeDeleted(&FuseBridge::onCanFileBeDeleted);
    k.SetOnDeleteFile(&FuseBridge::onDeleteFile);
    k.SetOnRenameOrMoveFile(&FuseBridge::onRenameOrMoveFile);
    k.SetOnReadFile(&FuseBridge::onReadFile);
    k.SetOnWriteFile(&FuseBridge::onWriteFile);
    k.SetOnQueryDirectoryEmpty(&FuseBridge::onQueryDirectoryEmpty);
    k.SetOnFlushBuffers(&FuseBridge::onFlushBuffers);
}

FuseBridge::~FuseBridge() {
    // The kit may raise its unmount event while it deletes the storage; the closed event ignores
    // the handler's signal.
    stopEvent_.close();
    kit_.reset();
}

FuseBridge& FuseBridge::of(CallbackFileSystem* sender) {
    return *static_cast<FuseBridge*>(sender->GetUserData());
}

int FuseBridge::main(int argc, char* argv[], const FuseOperations* op, void* userData) {
    if (op != nullptr && (op->getNamedStream != nullptr || op->listNamedStreams != nullptr)) {
        try {
            kit_->SetOnListNamedStreams(&FuseBridge::onListNamedStreams);
            kit_->SetOnCloseNamedStreamsEnumeration(&FuseBridge::onCloseNamedStreamsEnumeration);
        } catch (const ECBFSConnectError& e) {
            return e.GetCode();  // a storage left by an earlier mount refuses new handlers
        }
    }
    return run(argc, argv, op, userData);
}

int FuseBridge::run(int argc, char* argv[], const FuseOperations* op, void* userData) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        return 1;
    }
    std::u16string mountPoint = utf8ToUtf16(argv[1]);

    useOperations(op);
    context_.privateData = userData;

    try {
        // Refused before the mount event: the file system it builds takes over the spaces
        // folder (open counts, the click pipe) that a drive already at the letter is using.
        if (CallbackFileSystem::IsMountPointInUse(mountPoint.c_str())) {
            throw ECBFSConnectError(ERROR_ALREADY_EXISTS, u"the drive letter is in use");
        }
        kit_->CreateVirtualStorage();
        kit_->SetDriveIcon(kDriveIconId);
        // The mount event runs init on this thread inside this call, before any request.
        kit_->MountStorage(mountTimeout_);
        kit_->AttachMountPoint(mountPoint.c_str(), kAttachFlags, nullptr);
        consoleSetCtrlHandler(&consoleCtrlHandler, true);
        shellNotify("SHCNE_DRIVEADD", &mountPoint);
    } catch (const ECBFSConnectError& e) {
        consoleSetCtrlHandler(&consoleCtrlHandler, false);
        // The exit code alone does not tell the user what went wrong.
        logMessage(LOG_ERR, "Mounting the drive %s failed, error: %d: %s", argv[1], e.GetCode(),
                   e.what());
        fprintf(stderr, "Mounting the drive %s failed, error: %d: %s\n", argv[1], e.GetCode(),
                e.what());
        return e.GetCode();
    }

    stopEvent_.wait();

    consoleSetCtrlHandler(&consoleCtrlHandler, false);
    bool detached = false;
    try {
        kit_->DetachMountPoint(mountPoint.c_str(), kDetachFlags, nullptr);
        detached = true;
    } catch (const ECBFSConnectError&) {
        // Unmounted from outside: the mount point is gone already.
    }
    try {
        // Returns once the workers have ended; the unmount event ran on the last of them. Also
        // after a failed detach: a stop from the console can meet an unmount from outside whose
        // workers are still finishing requests, and the file system must outlive them.
        kit_->UnmountStorage(0);
        if (detached) {
            kit_->DestroyVirtualStorage(force_.load());
        }
    } catch (const ECBFSConnectError&) {
        // What is left is deleted with the kit object at process exit.
    }
    return 0;
}

void FuseBridge::useOperations(const FuseOperations* op) {
    if (op != nullptr) {
        ops_ = *op;
    } else {
        std::memset(&ops_, 0, sizeof ops_);
    }
    // The unnamed slots at the end are not the host's.
    ops_.unused28 = nullptr;
    ops_.unused29 = nullptr;
}

bool FuseBridge::consoleCtrl(uint32_t eventType) {
    if (eventType == CTRL_C_EVENT || eventType == CTRL_BREAK_EVENT) {
        stopEvent_.set();
        return true;
    }
    return false;
}

void FuseBridge::unmountDrive(int force, const char* mountPoint) {
    std::u16string point;
    if (mountPoint != nullptr && *mountPoint != '\0') {
        point = utf8ToUtf16(mountPoint);
    }
    if (!point.empty()) {
        // The kit's own storage in this process ends through its unmount event, which sets the
        // stop event.
        CallbackFileSystem::UnmountByMountPoint(point.c_str(), force != 0);
    } else {
        force_ = force != 0 ? 1 : 0;
        stopEvent_.set();
    }
    shellNotify("SHCNE_DRIVEREMOVED", point.empty() ? nullptr : &point);
}

bool FuseBridge::notifyDirectoryChangeW(const char16_t* path, uint32_t action, bool wait) {
    return kit_->NotifyDirectoryChange(path, action, wait);
}

void FuseBridge::notifyDirectoryChange(const char* path, int code) {
    char copy[kNoticePathBytes + 1];
    size_t n = 0;
    for (; path != nullptr && path[n] != '\0' && n < kNoticePathBytes; ++n) {
        copy[n] = path[n] == '/' ? '\\' : path[n];
    }
    copy[n] = '\0';
    static const uint32_t actions[] = {CBFS_ACTION_ADDED, CBFS_ACTION_REMOVED, CBFS_ACTION_MODIFIED,
                                       CBFS_ACTION_LOCAL_COPY};
    uint32_t action = code >= 0 && code < 4 ? actions[code] : 0;
    bool ok = false;
    try {
        if (action != 0) {
            std::u16string wide = utf8ToUtf16(copy);
            ok = notifyDirectoryChangeW(wide.c_str(), action, false);
        }
    } catch (...) {
        // The observer's thread must not see an exception: no storage (after the teardown) and
        // every other failure are one WARN line.
        ok = false;
    }
    if (ok) {
        logMessage(LOG_DEBUG, "NotifyDirectoryChange(\"%s\", %d) OK", copy,
                   static_cast<int>(action));
    } else {
        logMessage(LOG_WARN, "NotifyDirectoryChange(\"%s\", %d) failed", copy,
                   static_cast<int>(action));
    }
}

void FuseBridge::checkAgentProcess() {
    if (g_agentPid == 0) {
        return;
    }
    uint32_t exitCode = 0;
    if (!kxGetExitCodeProcess(g_agentProcess, &exitCode)) {
        logMessage(LOG_ERR, "GetExitCodeProcess(%d) failed: (%d)\n", g_agentPid,
                   static_cast<int>(kxGetLastError()));
        return;
    }
    if (exitCode == KX_STILL_ACTIVE) {
        return;
    }
    logMessage(LOG_WARN, "KX (pid: %d) has died.", g_agentPid);
    unmountDrive(1, g_mountPoint.c_str());
}

void FuseBridge::storeLabel(const char16_t* label) {
    std::lock_guard<std::mutex> lock(labelMutex_);
    size_t i = 0;
    for (; label != nullptr && i < kLabelUnits && label[i] != 0; ++i) {
        label_[i] = label[i];
    }
    for (; i < kLabelUnits; ++i) {
        label_[i] = 0;
    }
}

std::u16string FuseBridge::volumeLabel() {
    std::lock_guard<std::mutex> lock(labelMutex_);
    size_t n = 0;
    while (n < kLabelUnits && label_[n] != 0) {
        ++n;
    }
    return std::u16string(label_, n);
}

int FuseBridge::setVolumeLabel(const char16_t* label) {
    storeLabel(label);
    if (!kit_->IsStorageMounted()) {
        return 0;
    }
    int32_t count = kit_->CountMountPoints();
    for (int32_t i = 0; i < count; ++i) {
        char16_t* point = nullptr;
        uint32_t flags = 0;
        void* logon = nullptr;
        try {
            kit_->GetMountPointByIndex(i, &point, &flags, &logon);
        } catch (const ECBFSConnectError&) {
            continue;  // the point went away meanwhile
        }
        // A drive's label has no Linux surface beyond the kit's label events, which serve the
        // stored label; there is nothing to set at the point itself.
        delete[] point;
    }
    return count;
}

bool FuseBridge::getCallerProcessName(char16_t* buffer, uint32_t* length) {
    return kit_->GetCallerProcessName(buffer, length);
}

// ---------------------------------------------------------------------------------------------
// The host's operations and the services that lower layers declare

int fuse_main(int argc, char* argv[], const FuseOperations* op, void* userData) {
    return g_bridge.main(argc, argv, op, userData);
}

FuseContext* fuse_request_context() {
    return g_bridge.context();
}

bool consoleCtrlHandler(uint32_t eventType) {
    return g_bridge.consoleCtrl(eventType);
}

void unmountDrive(int force, const char* mountPoint) {
    g_bridge.unmountDrive(force, mountPoint);
}

int setVolumeLabel(const char16_t* label) {
    return g_bridge.setVolumeLabel(label);
}

bool notifyDirectoryChangeW(const char16_t* path, uint32_t action, bool wait) {
    return g_bridge.notifyDirectoryChangeW(path, action, wait);
}

void notifyDirectoryChange(const char* path, int code) {
    g_bridge.notifyDirectoryChange(path, code);
}

void checkAgentProcess() {
    g_bridge.checkAgentProcess();
}

bool getCallerProcessName(char16_t* buffer, uint32_t* length) {
    return g_bridge.getCallerProcessName(buffer, length);
}

bool initializeKit(const char* productName) {
    return g_bridge.kit()->Initialize(productName);
}

bool registerDriveIcon(const char16_t* iconFile, const char16_t* iconId, bool* restart) {
    return CallbackFileSystem::RegisterDriveIcon(iconFile, iconId, restart);
}

bool unregisterDriveIcon(const char16_t* iconId, bool* restart) {
    return CallbackFileSystem::UnregisterDriveIcon(iconId, restart);
}
