// The file-system kit: a storage that the host fills through Windows-shaped events, mounted on
// Linux through libfuse3's low-level API.
//
// The host creates one CallbackFileSystem, sets one handler per event, creates the storage,
// mounts it (the mount event runs on the calling thread before any request), attaches a drive
// letter (the folder <drives folder>/X) and then serves the events on the kit's worker threads,
// several at a time. Paths are UTF-16 with '\' separators and begin with '\'; times are FILETIME
// (100 ns since 1601-01-01 UTC); a handler fails its request by throwing ECBFSConnectError with a
// Windows error code, and any other exception answers ERROR_INTERNAL_ERROR (1359).
//
// Lifecycle of one object (each call fails with ECBFSConnectError when out of order):
//   constructed --CreateVirtualStorage--> created --MountStorage--> mounted
//   mounted --AttachMountPoint--> attached (worker loop running)
//   attached --DetachMountPoint / outside unmount--> loop ends, OnStorageUnmounted once
//   any --UnmountStorage--> created --DestroyVirtualStorage--> constructed
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

class CallbackFileSystem;

namespace kit {
class Storage;
struct OpenRecord;
}  // namespace kit

// A failure of the kit or of a handler: a Windows error code, or -1 with a text of the kit's own.
class ECBFSConnectError : public std::exception {
public:
    explicit ECBFSConnectError(int32_t code);
    ECBFSConnectError(int32_t code, const std::u16string& text);
    explicit ECBFSConnectError(const std::u16string& text);

    int32_t GetCode() const { return code_; }
    // UTF-16, terminated; valid as long as the error object.
    const char16_t* GetText() const { return text_.c_str(); }
    const char* what() const noexcept override { return utf8Text_.c_str(); }

private:
    int32_t code_;
    std::u16string text_;
    std::string utf8Text_;
};

// One open of a file or folder name. The host keeps one word of its own in it.
class CBFileInfo {
public:
    // The name's current path in the volume; the kit replaces it after a rename.
    const char16_t* GetPath() const { return path_.c_str(); }
    void* GetContext() const { return context_; }
    void SetContext(void* context) { context_ = context; }

private:
    friend class kit::Storage;
    friend struct kit::OpenRecord;
    std::u16string path_;
    void* context_ = nullptr;
};

// One handle of an open; the host may keep one word in it.
class CBHandleInfo {
public:
    void* GetContext() const { return context_; }
    void SetContext(void* context) { context_ = context; }
    // True in the close event around a rename and in the open event that reopens this handle
    // under its new name after it: the word the host sets in that close reaches that open.
    bool IsReopened() const { return reopened_; }

private:
    friend class kit::Storage;
    void* context_ = nullptr;
    bool reopened_ = false;
};

// One listing of a folder through one handle, from its first enumeration call to its end.
class CBDirectoryEnumerationInfo {
public:
    void* GetContext() const { return context_; }
    void SetContext(void* context) { context_ = context; }

private:
    void* context_ = nullptr;
};

// One listing of a file's named streams.
class CBNamedStreamsEnumerationInfo {
public:
    void* GetContext() const { return context_; }
    void SetContext(void* context) { context_ = context; }

private:
    void* context_ = nullptr;
};

// The service record that GetModuleStatus fills (the fields a service status report carries).
struct CBServiceStatus {
    uint32_t serviceType;
    uint32_t currentState;  // 1 stopped, 4 running
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
};

// Module bits of Install, Uninstall and GetModuleStatus.
enum : uint32_t {
    CBFS_MODULE_DRIVER = 0x00000002,
    CBFS_MODULE_MOUNT_NOTIFIER = 0x00020000,
};

// Service states of CBServiceStatus::currentState.
enum : uint32_t {
    CBFS_SERVICE_STOPPED = 1,
    CBFS_SERVICE_RUNNING = 4,
};

// Actions of NotifyDirectoryChange.
enum : uint32_t {
    CBFS_ACTION_ADDED = 1,
    CBFS_ACTION_REMOVED = 2,
    CBFS_ACTION_MODIFIED = 3,
    CBFS_ACTION_LOCAL_COPY = 4,
};

// Event handlers: the sender first, then the event's arguments. Out-arguments are pointers the
// kit has preset; FILETIME in-arguments given as pointers are null when the time is not given.
using CbFsStorageEvent = std::function<void(CallbackFileSystem* sender)>;
using CbFsGetVolumeSizeEvent =
    std::function<void(CallbackFileSystem* sender, uint64_t* totalSectors, uint64_t* freeSectors)>;
// The label buffer holds 32 units and a terminator.
using CbFsGetVolumeLabelEvent = std::function<void(CallbackFileSystem* sender, char16_t* label)>;
using CbFsSetVolumeLabelEvent =
    std::function<void(CallbackFileSystem* sender, const char16_t* label)>;
using CbFsGetVolumeIdEvent = std::function<void(CallbackFileSystem* sender, uint32_t* volumeId)>;
using CbFsCreateFileEvent = std::function<void(
    CallbackFileSystem* sender, const char16_t* fileName, uint32_t desiredAccess,
    uint32_t fileAttributes, uint32_t shareMode, CBFileInfo* fileInfo, CBHandleInfo* handleInfo)>;
using CbFsOpenFileEvent = CbFsCreateFileEvent;
using CbFsCloseFileEvent =
    std::function<void(CallbackFileSystem* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo)>;
// The name buffers hold GetFileNameLimit() units and a terminator (short name: 13 units).
using CbFsGetFileInfoEvent = std::function<void(
    CallbackFileSystem* sender, const char16_t* fileName, bool* fileExists, uint64_t* creationTime,
    uint64_t* lastAccessTime, uint64_t* lastWriteTime, uint64_t* changeTime, int64_t* endOfFile,
    int64_t* allocationSize, uint64_t* fileId, uint32_t* fileAttributes, uint32_t* numberOfLinks,
    char16_t* shortFileName, uint32_t* shortFileNameLength, char16_t* realFileName,
    uint32_t* realFileNameLength)>;
using CbFsEnumerateDirectoryEvent = std::function<void(
    CallbackFileSystem* sender, CBFileInfo* directoryInfo, CBHandleInfo* handleInfo,
    CBDirectoryEnumerationInfo* enumerationInfo, const char16_t* mask, int32_t index,
    bool restart, bool* fileFound, char16_t* fileName, uint32_t* fileNameLength,
    char16_t* shortFileName, uint32_t* shortFileNameLength, uint64_t* creationTime,
    uint64_t* lastAccessTime, uint64_t* lastWriteTime, uint64_t* changeTime, int64_t* endOfFile,
    int64_t* allocationSize, uint64_t* fileId, uint32_t* fileAttributes)>;
using CbFsCloseDirectoryEnumerationEvent =
    std::function<void(CallbackFileSystem* sender, CBFileInfo* directoryInfo,
                       CBDirectoryEnumerationInfo* enumerationInfo)>;
using CbFsSetSizeEvent =
    std::function<void(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t size)>;
using CbFsSetFileAttributesEvent = std::function<void(
    CallbackFileSystem* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
    const uint64_t* creationTime, const uint64_t* lastAccessTime, const uint64_t* lastWriteTime,
    const uint64_t* changeTime, uint32_t fileAttributes)>;
// canBeDeleted is preset to true.
using CbFsCanFileBeDeletedEvent = std::function<void(
    CallbackFileSystem* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo, bool* canBeDeleted)>;
using CbFsDeleteFileEvent = std::function<void(CallbackFileSystem* sender, CBFileInfo* fileInfo)>;
using CbFsRenameOrMoveFileEvent = std::function<void(
    CallbackFileSystem* sender, CBFileInfo* fileInfo, const char16_t* newFileName)>;
using CbFsReadFileEvent =
    std::function<void(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t position,
                       void* buffer, uint32_t bytesToRead, uint32_t* bytesRead)>;
using CbFsWriteFileEvent =
    std::function<void(CallbackFileSystem* sender, CBFileInfo* fileInfo, int64_t position,
                       const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten)>;
// isEmpty is preset to false; a folder left "not empty" cannot be removed (ENOTEMPTY).
using CbFsQueryDirectoryEmptyEvent =
    std::function<void(CallbackFileSystem* sender, CBFileInfo* directoryInfo,
                       const char16_t* fileName, bool* isEmpty)>;
// fileInfo is null for a flush of the whole volume.
using CbFsFlushBuffersEvent = std::function<void(CallbackFileSystem* sender, CBFileInfo* fileInfo)>;
// streamNameLength: in, the buffer's size in bytes; out, the name's length in bytes.
using CbFsListNamedStreamsEvent = std::function<void(
    CallbackFileSystem* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
    CBNamedStreamsEnumerationInfo* enumerationInfo, char16_t* streamName,
    uint32_t* streamNameLength, int64_t* streamSize, int64_t* streamAllocationSize,
    bool* namedStreamFound)>;
using CbFsCloseNamedStreamsEnumerationEvent =
    std::function<void(CallbackFileSystem* sender, CBFileInfo* fileInfo,
                       CBNamedStreamsEnumerationInfo* enumerationInfo)>;

class CallbackFileSystem {
public:
    CallbackFileSystem();
    // Deletes a storage that still exists, with force.
    ~CallbackFileSystem();
    CallbackFileSystem(const CallbackFileSystem&) = delete;
    CallbackFileSystem& operator=(const CallbackFileSystem&) = delete;

    void SetUserData(void* userData) { userData_ = userData; }
    void* GetUserData() const { return userData_; }

    // One setter per event. Refused (ECBFSConnectError) once a storage exists. The events of
    // rows "required" must all be set before MountStorage; OnListNamedStreams needs
    // OnCloseNamedStreamsEnumeration beside it.
    void SetOnStorageMounted(CbFsStorageEvent handler);
    void SetOnStorageUnmounted(CbFsStorageEvent handler);
    void SetOnGetVolumeSize(CbFsGetVolumeSizeEvent handler);             // required
    void SetOnGetVolumeLabel(CbFsGetVolumeLabelEvent handler);           // required
    void SetOnSetVolumeLabel(CbFsSetVolumeLabelEvent handler);           // required
    void SetOnGetVolumeId(CbFsGetVolumeIdEvent handler);                 // required
    void SetOnCreateFile(CbFsCreateFileEvent handler);                   // required
    void SetOnOpenFile(CbFsOpenFileEvent handler);                       // required
    void SetOnCloseFile(CbFsCloseFileEvent handler);                     // required
    void SetOnGetFileInfo(CbFsGetFileInfoEvent handler);                 // required
    void SetOnEnumerateDirectory(CbFsEnumerateDirectoryEvent handler);   // required
    void SetOnCloseDirectoryEnumeration(CbFsCloseDirectoryEnumerationEvent handler);  // required
    void SetOnSetAllocationSize(CbFsSetSizeEvent handler);               // required
    void SetOnSetEndOfFile(CbFsSetSizeEvent handler);                    // required
    void SetOnSetFileAttributes(CbFsSetFileAttributesEvent handler);     // required
    void SetOnCanFileBeDeleted(CbFsCanFileBeDeletedEvent handler);       // required
    void SetOnDeleteFile(CbFsDeleteFileEvent handler);                   // required
    void SetOnRenameOrMoveFile(CbFsRenameOrMoveFileEvent handler);       // required
    void SetOnReadFile(CbFsReadFileEvent handler);                       // required
    void SetOnWriteFile(CbFsWriteFileEvent handler);                     // required
    void SetOnQueryDirectoryEmpty(CbFsQueryDirectoryEmptyEvent handler);
    void SetOnFlushBuffers(CbFsFlushBuffersEvent handler);
    void SetOnListNamedStreams(CbFsListNamedStreamsEvent handler);
    void SetOnCloseNamedStreamsEnumeration(CbFsCloseNamedStreamsEnumerationEvent handler);

    // Stores the product name for this process; it names the mounts (fsname and subtype, so
    // /proc/self/mountinfo shows "fuse.<product>"), the installation record and the storages
    // UnmountByMountPoint looks for. Letters, digits, '.', '-' and '_' only (87 otherwise).
    bool Initialize(const char* productName);

    // Fails with 21 (ERROR_NOT_READY) unless Initialize succeeded in this process.
    void CreateVirtualStorage();
    // Stores the icon id for the storage (no Linux surface beyond being kept).
    void SetDriveIcon(const char16_t* iconId);
    // Refuses unless the required events are set; raises OnStorageMounted on this thread and
    // returns after its handler has returned. No request arrives before AttachMountPoint.
    void MountStorage(int32_t timeoutMs);
    // Mounts the storage at the drive letter's folder ("X:", A to Z, either case; anything else
    // fails with 87) and starts the worker loop.
    void AttachMountPoint(const char16_t* mountPoint, uint32_t flags, const void* authenticationId);
    // Unmounts the drive letter's folder (lazily when it is busy, so the letter is gone at once).
    // Fails when the mount is already gone (removed from outside).
    void DetachMountPoint(const char16_t* mountPoint, uint32_t flags, const void* authenticationId);
    // Ends the worker loop and joins it; OnStorageUnmounted has run on the loop's last thread
    // when it returns. Fails when the mount had been removed from outside.
    void UnmountStorage(int32_t force);
    // Removes whatever is left of the storage (mount, loop, session).
    void DestroyVirtualStorage(int32_t force);

    bool IsStorageMounted() const;
    int32_t CountMountPoints() const;
    // *mountPoint is allocated with new[] and freed by the caller with delete[].
    void GetMountPointByIndex(int32_t index, char16_t** mountPoint, uint32_t* flags,
                              void** authenticationId) const;

    // Queues the notice to the kit's notice thread and returns (wait: returns once the kernel's
    // cache has been dropped). Fails without a storage.
    bool NotifyDirectoryChange(const char16_t* path, uint32_t action, bool wait);

    // Inside an event handler: the image path of the requesting process with '/' written as '\'.
    // length: in, the buffer's size in units; out, the path's length without the terminator.
    // False outside a request, when the process is gone or when the buffer is too small.
    bool GetCallerProcessName(char16_t* buffer, uint32_t* length) const;

    uint32_t GetFileNameLimit() const { return 260; }
    uint32_t GetBytesPerSector() const { return 512; }

    // Entry and attribute cache times of the kernel (default about one second). Set before
    // AttachMountPoint; tests use long times to show what notifications drop.
    void SetMetadataCacheTime(double seconds);

    // Finds a mount of this process's product at the drive letter's folder (case-insensitively,
    // in any process) and unmounts it, lazily with force. 1 when one was found, else 0; never
    // raises an error.
    static int32_t UnmountByMountPoint(const char16_t* mountPoint, bool force);
    // True when something is mounted at the drive letter's folder, by any process (the
    // refusal AttachMountPoint would meet), false for a free letter or one that is no drive
    // letter. Creates nothing.
    static bool IsMountPointInUse(const char16_t* mountPoint);
    // Copies the icon file into the kit's state folder under its id.
    static bool RegisterDriveIcon(const char16_t* iconPath, const char16_t* iconId,
                                  bool* rebootNeeded);
    static bool UnregisterDriveIcon(const char16_t* iconId, bool* rebootNeeded);
    // The "driver" is the FUSE kernel module with fusermount3: Install checks that the package
    // file can be read and records the installation in the kit's state folder ($KX_KIT_DIR,
    // else ${XDG_DATA_HOME:-$HOME/.local/share}/kx-kit), which is the folder that "folder"
    // stands for; it never needs a restart.
    static void Install(const char16_t* packagePath, const char* productName,
                        const char16_t* folder, uint32_t flags, uint32_t modules,
                        bool* rebootNeeded);
    static void Uninstall(const char16_t* packagePath, const char* productName,
                          const char16_t* folder, bool* rebootNeeded);
    // installed: recorded by Install and /dev/fuse and fusermount3 usable. The version is
    // libfuse's (high: major and minor, low: patch and 0, 16 bits each); the service state is
    // running while /dev/fuse can be opened.
    static void GetModuleStatus(const char* productName, uint32_t module, bool* installed,
                                uint32_t* versionHigh, uint32_t* versionLow,
                                CBServiceStatus* status);

private:
    friend class kit::Storage;
    void refuseOnceCreated();

    void* userData_ = nullptr;
    double cacheSeconds_ = 1.0;
    std::u16string iconId_;

    struct Handlers {
        CbFsStorageEvent onStorageMounted, onStorageUnmounted;
        CbFsGetVolumeSizeEvent onGetVolumeSize;
        CbFsGetVolumeLabelEvent onGetVolumeLabel;
        CbFsSetVolumeLabelEvent onSetVolumeLabel;
        CbFsGetVolumeIdEvent onGetVolumeId;
        CbFsCreateFileEvent onCreateFile;
        CbFsOpenFileEvent onOpenFile;
        CbFsCloseFileEvent onCloseFile;
        CbFsGetFileInfoEvent onGetFileInfo;
        CbFsEnumerateDirectoryEvent onEnumerateDirectory;
        CbFsCloseDirectoryEnumerationEvent onCloseDirectoryEnumeration;
        CbFsSetSizeEvent onSetAllocationSize, onSetEndOfFile;
        CbFsSetFileAttributesEvent onSetFileAttributes;
        CbFsCanFileBeDeletedEvent onCanFileBeDeleted;
        CbFsDeleteFileEvent onDeleteFile;
        CbFsRenameOrMoveFileEvent onRenameOrMoveFile;
        CbFsReadFileEvent onReadFile;
        CbFsWriteFileEvent onWriteFile;
        CbFsQueryDirectoryEmptyEvent onQueryDirectoryEmpty;
        CbFsFlushBuffersEvent onFlushBuffers;
        CbFsListNamedStreamsEvent onListNamedStreams;
        CbFsCloseNamedStreamsEnumerationEvent onCloseNamedStreamsEnumeration;
    } handlers_;

    // Held shared by the calls that other threads make while the host's thread may tear the
    // storage down (NotifyDirectoryChange), and exclusively where storage_ is set or reset.
    mutable std::shared_mutex storageMutex_;
    std::unique_ptr<kit::Storage> storage_;
};
