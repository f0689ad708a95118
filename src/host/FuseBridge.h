// The mount host: the one layer between the system and the file-system kit. One FuseBridge per
// process (g_bridge) owns the kit object, a copy of the operation table that the kit's event
// handlers call, the volume label, the request context and the stop event that ends the mount
// loop. It also offers the few kit services the rest of the system needs (initialisation, drive
// icons, the volume label, the caller's process name, directory-change notices, unmount by drive
// letter, the agent watchdog), so that nothing else talks to the kit.
//
// Threads: the main thread constructs nothing (static initialisation does), runs fuse_main, waits
// on the stop event and tears down; the mount event (and with it init) runs on that thread inside
// MountStorage. The kit's workers run every other handler, several at a time; the unmount event
// runs on the last of them. notifyDirectoryChange and checkAgentProcess run on the event
// observer's thread. The operation table and the private-data word are written before the storage
// is mounted and only read while it is; the label has a small lock of its own; the stop event is
// the only other means of synchronisation.
//
// Mount loop states (once per bridge):
//   constructed -> storage created -> mounted (init ran) -> attached (letter visible, console
//   handler installed, drive-added notice) -> waiting -> tearing down -> returned
// A kit error before the wait returns its code at once. After the wait the result is 0: a detach
// that fails (the drive was unmounted from outside) still waits for the kit's workers to end, so
// no request runs once the loop has returned, and leaves the storage for the kit object's end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/FuseContext.h"
#include "ops/FuseOperations.h"

class CallbackFileSystem;
class CBFileInfo;
class CBHandleInfo;
class CBDirectoryEnumerationInfo;
class CBNamedStreamsEnumerationInfo;

// The bridge's stop event: auto-reset, so one signal ends one wait, and a signal that arrives
// before the wait ends it at once. Once closed, setting it does nothing (the kit can raise its
// unmount event while the process exits, after the bridge's teardown has begun).
class StopEvent {
public:
    void set();
    void wait();
    // Waits at most timeoutMs; true when the event was signalled (and is now reset).
    bool waitFor(int timeoutMs);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    bool set_ = false;
    bool closed_ = false;
};

class FuseBridge {
public:
    // The volume label's room in UTF-16 units; a label that fills it has no terminator.
    static constexpr size_t kLabelUnits = 32;

    FuseBridge();
    // Closes the stop event, then deletes the kit object, which deletes a storage that still
    // exists, with force.
    ~FuseBridge();
    FuseBridge(const FuseBridge&) = delete;
    FuseBridge& operator=(const FuseBridge&) = delete;

    // fuse_main's body: registers the named-stream listing events when the table has them, then
    // runs the mount loop.
    int main(int argc, char* argv[], const FuseOperations* op, void* userData);
    // The mount loop: 0 after an orderly stop, 1 for a missing mount point, the kit's error code
    // when creating, mounting or attaching the storage fails.
    int run(int argc, char* argv[], const FuseOperations* op, void* userData);

    // Copies the table the handlers call (entries 0 to 27; a null table empties it). The mount
    // loop does this before it creates the storage.
    void useOperations(const FuseOperations* op);

    // Ctrl-C and Ctrl-Break set the stop event (true); every other event is left to the system.
    bool consoleCtrl(uint32_t eventType);
    // A drive letter: unmounts that storage of this product, in any process. Empty or null: stops
    // this process's own mount, with the force flag for its teardown. Never fails.
    void unmountDrive(int force, const char* mountPoint);
    // Announces a change of the entry at the tree path (code 0 added, 1 removed, 2 modified, 3 its
    // local copy arrived). Never fails towards its caller; the outcome is one log line.
    void notifyDirectoryChange(const char* path, int code);
    // The kit's notification call; a kit error passes through.
    bool notifyDirectoryChangeW(const char16_t* path, uint32_t action, bool wait);
    // Unmounts the drive when the agent's process has ended.
    void checkAgentProcess();
    // Stores the label (at most 32 units) and applies it to the mounted storage's points; the
    // number of points changed.
    int setVolumeLabel(const char16_t* label);
    bool getCallerProcessName(char16_t* buffer, uint32_t* length);

    FuseContext* context() { return &context_; }
    CallbackFileSystem* kit() { return kit_.get(); }
    const FuseOperations& operations() const { return ops_; }
    // The stored label as the label query reports it (tests).
    std::u16string volumeLabel();

    // Kit event handlers: files.
    static void onCreateFile(CallbackFileSystem* sender, const char16_t* fileName,
                             uint32_t desiredAccess, uint32_t attributes, uint32_t shareMode,
                             CBFileInfo* fileInfo, CBHandleInfo* handleInfo);
    static void onOpenFile(CallbackFileSystem* sender, const char16_t* fileName,
                           uint32_t desiredAccess, uint32_t attributes, uint32_t shareMode,
                           CBFileInfo* fileInfo, CBHandleInfo* handleInfo);
    static void onCloseFile(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                            CBHandleInfo* handleInfo);
    static void onGetFileInfo(CallbackFileSystem* sender, const char16_t* fileName,
                              bool* fileExists, uint64_t* creationTime, uint64_t* lastAccessTime,
                              uint64_t* lastWriteTime, uint64_t* changeTime, int64_t* endOfFile,
                              int64_t* allocationSize, uint64_t* fileId, uint32_t* fileAttributes,
                              uint32_t* numberOfLinks, char16_t* shortFileName,
                              uint32_t* shortFileNameLength, char16_t* realFileName,
                              uint32_t* realFileNameLength);
    static void onReadFile(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t position,
                           void* buffer, uint32_t bytesToRead, uint32_t* bytesRead);
    static void onWriteFile(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t position,
                            const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten);
    static void onSetEndOfFile(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t size);
    static void onSetFileAttributes(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                                    CBHandleInfo* handleInfo, const uint64_t* creationTime,
                                    const uint64_t* lastAccessTime, const uint64_t* lastWriteTime,
                                    const uint64_t* changeTime, uint32_t attributes);
    static void onFlushBuffers(CallbackFileSystem* sender, CBFileInfo* fileInfo);
    static void onCanFileBeDeleted(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                                   CBHandleInfo* handleInfo, bool* canBeDeleted);
    static void onDeleteFile(CallbackFileSystem* sender, CBFileInfo* fileInfo);
    static void onRenameOrMoveFile(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                                   const char16_t* newFileName);

    // Kit event handlers: folders, volume and named streams.
    static void onEnumerateDirectory(
        CallbackFileSystem* sender, CBFileInfo* directoryInfo, CBHandleInfo* handleInfo,
        CBDirectoryEnumerationInfo* enumerationInfo, const char16_t* mask, int32_t index,
        bool restart, bool* fileFound, char16_t* fileName, uint32_t* fileNameLength,
        char16_t* shortFileName, uint32_t* shortFileNameLength, uint64_t* creationTime,
        uint64_t* lastAccessTime, uint64_t* lastWriteTime, uint64_t* changeTime, int64_t* endOfFile,
        int64_t* allocationSize, uint64_t* fileId, uint32_t* fileAttributes);
    static void onCloseDirectoryEnumeration(CallbackFileSystem* sender, CBFileInfo* directoryInfo,
                                            CBDirectoryEnumerationInfo* enumerationInfo);
    static void onQueryDirectoryEmpty(CallbackFileSystem* sender, CBFileInfo* directoryInfo,
                                      const char16_t* fileName, bool* isEmpty);
    static void onGetVolumeSize(CallbackFileSystem* sender, uint64_t* totalSectors,
                                uint64_t* freeSectors);
    static void onGetVolumeLabel(CallbackFileSystem* sender, char16_t* label);
    static void onSetVolumeLabel(CallbackFileSystem* sender, const char16_t* label);
    static void onGetVolumeId(CallbackFileSystem* sender, uint32_t* volumeId);
    static void onStorageMounted(CallbackFileSystem* sender);
    static void onStorageUnmounted(CallbackFileSystem* sender);
    static void onListNamedStreams(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                                   CBHandleInfo* handleInfo,
                                   CBNamedStreamsEnumerationInfo* enumerationInfo,
                                   char16_t* streamName, uint32_t* streamNameLength,
                                   int64_t* streamSize, int64_t* streamAllocationSize,
                                   bool* namedStreamFound);
    static void onCloseNamedStreamsEnumeration(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                                               CBNamedStreamsEnumerationInfo* enumerationInfo);

private:
    static FuseBridge& of(CallbackFileSystem* sender);
    void storeLabel(const char16_t* label);

    std::unique_ptr<CallbackFileSystem> kit_;
    FuseOperations ops_;
    char16_t label_[kLabelUnits];
    std::mutex labelMutex_;  // a query never sees half of a label that is being set
    FuseContext context_;
    FuseConnInfo connInfo_;
    StopEvent stopEvent_;
    int32_t mountTimeout_;
    std::atomic<int32_t> force_;  // written by unmountDrive on another thread
};

extern FuseBridge g_bridge;

// The host's operations on g_bridge.
int fuse_main(int argc, char* argv[], const FuseOperations* op, void* userData);
bool consoleCtrlHandler(uint32_t eventType);
void unmountDrive(int force, const char* mountPoint);
int setVolumeLabel(const char16_t* label);
bool notifyDirectoryChangeW(const char16_t* path, uint32_t action, bool wait);
// Thin wrappers of the kit; a kit error (ECBFSConnectError) passes through to the caller.
bool initializeKit(const char* productName);
bool registerDriveIcon(const char16_t* iconFile, const char16_t* iconId, bool* restart);
bool unregisterDriveIcon(const char16_t* iconId, bool* restart);
// fuse_request_context (common/FuseContext.h), notifyDirectoryChange and checkAgentProcess
// (KXFuse/KXHostServices.h) and getCallerProcessName (ops/host_services.h) are defined with
// g_bridge as well.
