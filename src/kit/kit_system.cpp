/*
 * Finds and prepares the folders the kit keeps its state and drives in, reads and writes small
 * files there, and looks up, ends or aborts mounts. Functions returning int give 0 or an errno
 * value, so a caller passes the code on without reading errno itself. Paths start from the
 * environment. Folders are then opened through openPrivateFolder, and later steps go through the
 * resulting descriptor instead of walking the path again. Nothing is cached: the environment and
 * the mount table are read anew at each call.
 */
#include "kit/kit_system.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/private_folder.h"

extern char** environ;

namespace kit {

namespace {

// A variable set to an empty string counts as unset, so the callers' fallbacks apply to both.
std::string envOr(const char* name) {
    const char* v = getenv(name);
    return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string();
}

// Mount table fields escape blanks, tabs, newlines and backslashes as three octal digits.
std::string unescapeMountField(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three digits after the backslash, else the backslash is kept as it stands. "\040"
        // gives 0*64 + 4*8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Runs a program found through PATH and waits for it. A failed spawn or wait gives its own error
// code; a non-zero exit or death by a signal becomes EBUSY.
int runAndWait(const char* const argv[]) {
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
    // posix_spawnp returns its error instead of setting errno.
    if (rc != 0) {
        return rc;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : EBUSY;
}

}  // namespace

// Accepts exactly a letter and a colon: "x:" gives 'X', while "X:\" , a longer path or null gives
// 0.
char driveLetterOf(const char16_t* mountPoint) {
    if (mountPoint == nullptr || mountPoint[0] == 0 || mountPoint[1] != u':' || mountPoint[2] != 0) {
        return 0;
    }
    char16_t c = mountPoint[0];
    if (c >= u'a' && c <= u'z') {
        c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return (c >= u'A' && c <= u'Z') ? static_cast<char>(c) : 0;
}

// KX_DRIVES_DIR is taken as it is; the runtime folder gets a subfolder. The last resort carries
// the uid, since /tmp is shared and each user needs a folder of their own.
std::string drivesFolder() {
    std::string dir = envOr("KX_DRIVES_DIR");
    if (!dir.empty()) {
        return dir;
    }
    dir = envOr("XDG_RUNTIME_DIR");
    if (!dir.empty()) {
        return dir + "/kx-drives";
    }
    return "/tmp/kx-drives-" + std::to_string(getuid());
}

std::string stateFolder() {
    std::string dir = envOr("KX_KIT_DIR");
    if (!dir.empty()) {
        return dir;
    }
    // With only HOME=/home/u set, the result is /home/u/.local/share/kx-kit.
    dir = envOr("XDG_DATA_HOME");
    if (dir.empty()) {
        dir = envOr("HOME");
        if (dir.empty()) {
            dir = "/tmp";
        }
        dir += "/.local/share";
    }
    return dir + "/kx-kit";
}

// On success the caller owns the descriptor stored in folderFd, or passes null to have it closed
// here. On failure folderFd is left untouched.
int ensurePrivateFolder(const std::string& path, int* folderFd) {
    if (path.empty()) {
        return EINVAL;
    }
    int fd = openPrivateFolder(path, false);
    if (fd < 0 && errno == ENOENT) {
        // Missing parents are ordinary folders (the user's data or runtime folder); only the
        // last one is the kit's and private.
        for (size_t pos = path.find('/', 1); pos != std::string::npos;
             pos = path.find('/', pos + 1)) {
            // For "/a/b/c" this makes "/a" and then "/a/b"; the search starts at 1 to skip the
            // root's slash. A parent that exists already is fine.
            std::string parent = path.substr(0, pos);
            if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
                return errno;
            }
        }
        fd = openPrivateFolder(path, true);
    }
    if (fd < 0) {
        return errno;
    }
    if (folderFd != nullptr) {
        *folderFd = fd;
    } else {
        close(fd);
    }
    return 0;
}

// Ends with either a descriptor in fd_ and error_ 0, or fd_ negative and the reason in error_.
// With create false a missing folder is an error and nothing is made.
StateFolder::StateFolder(bool create, const char* sub) {
    int state = -1;
    if (create) {
        error_ = ensurePrivateFolder(stateFolder(), &state);
    } else {
        state = openPrivateFolder(stateFolder(), false);
        error_ = state < 0 ? errno : 0;
    }
    if (error_ == 0 && sub != nullptr) {
        // The subfolder is opened through the parent's descriptor, so it lies in the very folder
        // just opened, even if the path has since come to name another.
        fd_ = openPrivateFolder(descriptorPath(state) + "/" + sub, create);
        // errno is taken before close, which may overwrite it.
        error_ = fd_ < 0 ? errno : 0;
        close(state);
    } else {
        fd_ = state;
    }
}

StateFolder::~StateFolder() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// The path leads through the open descriptor, so it is of use only while this object lives.
std::string StateFolder::path(const std::string& name) const {
    return descriptorPath(fd_) + "/" + name;
}

// A write may take only part of the data: if 4 of 10 bytes went out, the next round sends 6 from
// offset 4.
int writeAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Readers of path meet the old content or the new, never a half-written file, because the rename
// swaps them in one step. The callback returns 0 or an errno value and must leave fd open, as it
// is closed here.
int replaceFileWith(const std::string& path, const std::function<int(int fd)>& write) {
    std::string temp = path + kReplacingSuffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return errno;
    }
    int rc = write(fd);
    // A write error may surface only at close, so that counts as a failure too, unless the
    // callback already reported one.
    if (close(fd) != 0 && rc == 0) {
        rc = errno;
    }
    if (rc == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        rc = errno;
    }
    if (rc != 0) {
        unlink(temp.c_str());
    }
    return rc;
}

int replaceFile(const std::string& path, const std::string& data) {
    return replaceFileWith(path, [&](int fd) { return writeAll(fd, data.data(), data.size()); });
}

// Appends to out without clearing it; after a read error, out keeps what arrived before it.
int readWholeFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int rc = n < 0 ? errno : 0;
            close(fd);
            return rc;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

int driveFolder(char letter, std::string* folder) {
    int base = -1;
    int rc = ensurePrivateFolder(drivesFolder(), &base);
    if (rc != 0) {
        return rc;
    }
    // The letter's folder is made and looked at through the checked drives folder, and named by
    // what that descriptor is: the real path, the form the mount table shows.
    const std::string name(1, letter);
    struct stat st;
    char real[PATH_MAX];
    ssize_t length = 0;
    // An existing entry is accepted here, and the next check, which does not follow links, turns
    // away anything but a real folder.
    if (mkdirat(base, name.c_str(), 0700) != 0 && errno != EEXIST) {
        rc = errno;
    } else if (fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        rc = ENOTDIR;
    } else if ((length = readlink(descriptorPath(base).c_str(), real, sizeof real)) < 0) {
        // readlink cuts a long target silently, so a full buffer is treated as too long.
        rc = errno;
    } else if (static_cast<size_t>(length) >= sizeof real) {
        rc = ENAMETOOLONG;
    } else {
        *folder = std::string(real, static_cast<size_t>(length)) + "/" + name;
    }
    close(base);
    return rc;
}

std::string existingDriveFolder(char letter) {
    std::string path = drivesFolder() + "/" + letter;
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) {
        // A lazily unmounted or vanished folder: compare by the name as written.
        return path;
    }
    return real;
}

std::vector<MountEntry> readMountTable() {
    std::vector<MountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superopts
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (!(fields >> id >> parent >> devno >> root >> point)) {
            continue;
        }
        // Skips the optional fields, whose number varies. If the "-" is missing, the stream has
        // failed by then and the next extraction drops the line.
        std::string word;
        while (fields >> word && word != "-") {
        }
        MountEntry e;
        if (!(fields >> e.fsType >> e.source)) {
            continue;
        }
        if (sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor) != 2) {
            continue;
        }
        // Unescaped only after the split, since a decoded blank would have broken the field in
        // two.
        e.mountPoint = unescapeMountField(point);
        e.source = unescapeMountField(e.source);
        out.push_back(std::move(e));
    }
    return out;
}

// Compares text exactly, so folder must be in the mount table's form: a real path without a
// trailing slash.
bool isMountPoint(const std::string& folder) {
    for (const MountEntry& e : readMountTable()) {
        if (e.mountPoint == folder) {
            return true;
        }
    }
    return false;
}

int unmountFolder(const std::string& folder, bool lazy) {
    if (geteuid() == 0) {
        // The folder is the kit's own; a link put in its place is not followed.
        if (umount2(folder.c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) == 0) {
            return 0;
        }
        return errno;
    }
    // Without root the unmount goes through the fusermount3 helper. "--" keeps a folder name from
    // being read as an option.
    const char* argvLazy[] = {"fusermount3", "-u", "-q", "-z", "--", folder.c_str(), nullptr};
    const char* argvPlain[] = {"fusermount3", "-u", "-q", "--", folder.c_str(), nullptr};
    return runAndWait(lazy ? argvLazy : argvPlain);
}

// The connection's folder in sysfs is named by the mount's minor device number; writing to its
// abort file ends the connection. This is best effort: failures are not reported.
void abortFuseConnection(unsigned minor) {
    std::string path = "/sys/fs/fuse/connections/" + std::to_string(minor) + "/abort";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ssize_t n = write(fd, "1", 1);
    (void)n;
    close(fd);
}

std::string fusermountPath() {
    std::string path = envOr("PATH");
    if (path.empty()) {
        path = "/usr/bin:/bin";
    }
    // The standard folders are searched last, even when PATH lacks them. Empty PATH items, which
    // would mean the current folder, are skipped.
    path += ":/usr/bin:/bin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/fusermount3").c_str(), X_OK) == 0) {
            return dir + "/fusermount3";
        }
    }
    return "";
}

bool fusermountUsable() { return !fusermountPath().empty(); }

// Allows 1 to 64 ASCII letters, digits, dots, dashes and underscores. With no slash and neither
// "." nor "..", the name stays a single component: "a.b-1" passes, "a/b" does not.
bool isSafeName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {

void logLine(const char* tag, const char* format, va_list args) {
    // Keeps errno across the output, so a caller can log between a failed call and its use of
    // errno. Messages over 1023 bytes are cut.
    int saved = errno;
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    fprintf(stderr, "kit: %s%s\n", tag, line);
    errno = saved;
}

}  // namespace

void kitLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLine("", format, args);
    va_end(args);
}

void kitWarn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLine("WARN: ", format, args);
    va_end(args);
}

}  // namespace kit
