// The Linux side of the kit's lifecycle: where drive letters and the kit's state live, the
// mount table, unmounting a folder, and the kit's own diagnostics.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kit {

// "X:" (A to Z, either case) to the upper-case letter; 0 for anything else.
char driveLetterOf(const char16_t* mountPoint);

// The drives folder: $KX_DRIVES_DIR, else $XDG_RUNTIME_DIR/kx-drives, else /tmp/kx-drives-<uid>.
std::string drivesFolder();

// The kit's state folder: $KX_KIT_DIR, else ${XDG_DATA_HOME:-$HOME/.local/share}/kx-kit.
std::string stateFolder();

// Creates the folder with mode 0700 (and missing parents as ordinary folders) where missing. The
// folder must be private to this user (private_folder.h: a real folder of the user's own with no
// group or other bits), since the kit mounts and writes below it. Returns 0 or a Linux errno
// (ENOTDIR, EPERM for a refused folder); with `folderFd` it also hands over its descriptor.
int ensurePrivateFolder(const std::string& path, int* folderFd = nullptr);

// The kit's state folder, or a folder of its own inside (icons, records of set-aside entries),
// checked as private to the user and held open: the names inside are reached through its
// descriptor, so the folder found private is the one written and read (with HOME unset it lies
// below /tmp, among folders of whoever made them).
class StateFolder {
public:
    // Made where missing when `create` is set; error() is then 0 or the errno of the refusal.
    explicit StateFolder(bool create, const char* sub = nullptr);
    ~StateFolder();
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    int error() const { return error_; }
    std::string path(const std::string& name) const;

private:
    int fd_ = -1;
    int error_ = 0;
};

// The files the kit keeps in its state folder are replaced whole: written under the name with
// kReplacingSuffix added (0600, no link followed) and renamed over it, so that a reader, and the next
// process after one killed in the middle, finds the old file or the new one. `write` fills the
// temporary's descriptor; each returns 0 or the errno of the failure.
constexpr const char* kReplacingSuffix = ".tmp";
int replaceFileWith(const std::string& path, const std::function<int(int fd)>& write);
int replaceFile(const std::string& path, const std::string& data);
// All of data to the descriptor (0 or the errno).
int writeAll(int fd, const char* data, size_t size);
// The whole file, not through a link (0 or the errno).
int readWholeFile(const std::string& path, std::string* out);

// The drive letter's folder below the drives folder, made as needed; its real path (the form
// the mount table shows). Returns 0 or a Linux errno.
int driveFolder(char letter, std::string* folder);

// The folder a drive letter's mount would have, without creating anything ("" when the drives
// folder does not exist).
std::string existingDriveFolder(char letter);

struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;  // unescaped
    std::string fsType;
    std::string source;
};

// The calling process's mount table (/proc/self/mountinfo).
std::vector<MountEntry> readMountTable();

// True when the folder is the mount point of some mount.
bool isMountPoint(const std::string& folder);

// Unmounts a FUSE mount at the folder: umount2 as root, else fusermount3 -u (-z when lazy).
// Returns 0 or a Linux errno.
int unmountFolder(const std::string& folder, bool lazy);

// Cuts a FUSE connection through the fusectl file system when it is mounted (best effort), so
// that a lazily unmounted mount with open files ends too.
void abortFuseConnection(unsigned minor);

// fusermount3 found on the PATH (or in /usr/bin, /bin) and executable.
bool fusermountUsable();
// Its path, or "".
std::string fusermountPath();

// A child process that removes the folder's FUSE mount should this process end without
// unmounting it (see kit_guard.cpp); started once the mount is there, stopped once it is gone.
struct MountGuard {
    int pid = -1;
    int ownerFd = -1;
};
MountGuard startMountGuard(const std::string& folder);
void stopMountGuard(MountGuard* guard);

// The product name rule: non-empty, at most 64 of [A-Za-z0-9._-], so that it is safe as a mount
// option value and as a file name.
bool isSafeName(const std::string& name);

// One diagnostic line of the kit on standard error (the kit knows nothing of the host's log).
void kitLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for what the user should look at: a line that says WARN.
void kitWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kit
