// The storage's control socket: an unmount by mount point from another process reaches the
// process that owns the mount through it. A lazy unmount alone leaves a mount with open files
// (or a working folder) alive in the kernel, and cutting its connection needs the FUSE control
// file system, which is not mounted everywhere; the owner, told through the socket, unmounts
// lazily and ends its loop as after an unmount from outside, with files open too.
//
// The socket is "<drives folder>/.<letter>.control": the drives folder is the user's own
// (0700), the socket itself 0600, and the owner serves only peers of its own user (or root).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kit/kit_storage_internal.h"
#include "kit/kit_system.h"
#include "platform/private_folder.h"

namespace kit {

namespace {

constexpr const char kUnmountRequest[] = "unmount\n";
constexpr const char kDone[] = "ok\n";
// How long a requester waits for the owner's answer.
constexpr int kAnswerMs = 10000;

std::string controlPathOf(const std::string& driveFolder) {
    size_t slash = driveFolder.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    return driveFolder.substr(0, slash + 1) + "." + driveFolder.substr(slash + 1) + ".control";
}

// The socket's folder, the drives folder, opened and checked as private to this user
// (*folderFd, closed by the caller), and the socket's address through that descriptor.
bool controlAddress(const std::string& path, sockaddr_un* addr, int* folderFd) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t slash = path.rfind('/');
    *folderFd = openPrivateFolder(path.substr(0, slash), false);
    if (*folderFd < 0) {
        return false;
    }
    std::string target = descriptorPath(*folderFd) + path.substr(slash);
    if (target.size() >= sizeof addr->sun_path) {
        return false;
    }
    memcpy(addr->sun_path, target.c_str(), target.size());
    return true;
}

const char* nameOf(const std::string& path) { return path.c_str() + path.rfind('/') + 1; }

// Removes the socket file through its checked folder.
void removeControlSocket(const std::string& path) {
    sockaddr_un addr;
    int folderFd = -1;
    if (controlAddress(path, &addr, &folderFd)) {
        unlinkat(folderFd, nameOf(path), 0);
    }
    if (folderFd >= 0) {
        close(folderFd);
    }
}

// Reads until the text holds a newline, the peer closes or the time is up.
std::string readLine(int fd, int timeoutMs) {
    std::string text;
    char buf[64];
    while (text.find('\n') == std::string::npos && text.size() < 256) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            break;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

void writeAll(int fd, const char* text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t n = send(fd, text, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

bool askOwnerToUnmount(const std::string& driveFolder) {
    std::string path = controlPathOf(driveFolder);
    sockaddr_un addr;
    int folderFd = -1;
    if (path.empty() || !controlAddress(path, &addr, &folderFd)) {
        if (folderFd >= 0) {
            close(folderFd);
        }
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool done = false;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        writeAll(fd, kUnmountRequest);
        done = readLine(fd, kAnswerMs) == kDone;
    }
    if (fd >= 0) {
        close(fd);
    }
    if (folderFd >= 0) {
        close(folderFd);
    }
    return done;
}

// At attach: a mount without its control socket still works, it only cannot be ended from
// another process while files are open.
void Storage::openControl() {
    controlPath_ = controlPathOf(folder_);
    sockaddr_un addr;
    int folderFd = -1;
    if (controlPath_.empty() || !controlAddress(controlPath_, &addr, &folderFd)) {
        kitLog("no control socket for %s", folder_.c_str());
        if (folderFd >= 0) {
            close(folderFd);
        }
        controlPath_.clear();
        return;
    }
    // One left behind by a process that died.
    const char* name = nameOf(controlPath_);
    unlinkat(folderFd, name, 0);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ready = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 fchmodat(folderFd, name, 0600, 0) == 0 && listen(fd, 4) == 0;
    int error = errno;
    controlWake_ = ready ? eventfd(0, EFD_CLOEXEC) : -1;
    if (!ready || controlWake_ < 0) {
        kitLog("no control socket for %s: %s", folder_.c_str(), strerror(error));
        if (fd >= 0) {
            close(fd);
        }
        unlinkat(folderFd, name, 0);
        close(folderFd);
        controlPath_.clear();
        return;
    }
    close(folderFd);
    controlFd_ = fd;
    controlThread_ = std::thread([this] { controlLoop(); });
}

void Storage::controlLoop() {
    for (;;) {
        pollfd p[2] = {{controlFd_, POLLIN, 0}, {controlWake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (p[1].revents != 0) {
            return;
        }
        if ((p[0].revents & POLLIN) == 0) {
            continue;
        }
        int peer = accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            continue;
        }
        ucred cred;
        socklen_t length = sizeof cred;
        bool allowed = getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
                       (cred.uid == geteuid() || cred.uid == 0);
        bool unmount = allowed && readLine(peer, kAnswerMs) == kUnmountRequest;
        if (unmount) {
            // As a forced unmount in this process: the letter is gone at once, the loop ends,
            // every open gets its close and the host its unmount event.
            int rc = unmountFolder(folder_, true);
            if (rc != 0) {
                kitLog("unmounting %s failed: %s", folder_.c_str(), strerror(rc));
            }
            stopFromOutside();
            writeAll(peer, kDone);
        }
        close(peer);
        if (unmount) {
            return;
        }
    }
}

// At the end of the loop: no request is served any more.
void Storage::closeControl() {
    if (controlThread_.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(controlWake_, &one, sizeof one);
        (void)n;
        controlThread_.join();
    }
    if (controlFd_ >= 0) {
        close(controlFd_);
        controlFd_ = -1;
    }
    if (controlWake_ >= 0) {
        close(controlWake_);
        controlWake_ = -1;
    }
    if (!controlPath_.empty()) {
        removeControlSocket(controlPath_);
        controlPath_.clear();
    }
}

}  // namespace kit
