#include "platform/pipe.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/private_folder.h"
#include "platform/win_error.h"

struct PipeEndpoint {
    bool server = false;
    int fd = -1;        // the connection: the client's socket, or the server's current client
    int listenFd = -1;  // server only
    std::string socketPath;
};

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// The longest path a sockaddr_un holds with its terminator.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// How long pipeWaitInstance pauses before the caller tries the busy pipe again.
constexpr uint32_t kBusyRetryMs = 10;
constexpr int kFlushLimitMs = 1000;

enum OperationKind { kNone = 0, kRead, kWrite, kAccept };

std::atomic<PipeWarningSink> g_warningSink{nullptr};

// The platform reports through the last error only; errno is left as the caller had it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : m_saved(errno) {}
    ~ErrnoKeeper() { errno = m_saved; }

private:
    int m_saved;
};

bool fail(uint32_t code) {
    kxSetLastError(code);
    return false;
}

bool failFromErrno() {
    kxSetLastErrorFromLinux(errno);
    return false;
}

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PipeWarningSink sink = g_warningSink.load();
    if (sink != nullptr) {
        sink(text);
    } else {
        fprintf(stderr, "WARN %s\n", text);
    }
}

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A pipe's place: its folder, opened and checked once, and the NAME inside it. Every later step
// reaches the socket through the folder's descriptor, so the folder cannot be swapped for
// another one (the /tmp fallback is guessable) between the check and the use.
struct PipeLocation {
    int folderFd = -1;
    std::string name;
    std::string socketPath;  // <folder>/NAME, as callers and messages know it
    PipeLocation() = default;
    PipeLocation(const PipeLocation&) = delete;
    PipeLocation& operator=(const PipeLocation&) = delete;
    ~PipeLocation() { closeFd(folderFd); }
};

bool openPipeFolder(std::string* folder, int* folderFd) {
    const char* dir = getenv("KX_PIPE_DIR");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (dir != nullptr && *dir != '\0') {
        *folder = dir;
    } else if (runtime != nullptr && *runtime != '\0') {
        *folder = std::string(runtime) + "/kx-pipe";
    } else {
        *folder = "/tmp/kx-pipe-" + std::to_string(geteuid());
    }
    // A folder someone else made, or opened to others, could hold their socket under our pipe's
    // name: refuse it rather than talk to or through it.
    *folderFd = openPrivateFolder(*folder, true);
    if (*folderFd < 0) {
        return errno == ENOTDIR || errno == EPERM ? fail(ERROR_ACCESS_DENIED) : failFromErrno();
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    if (path.size() > kMaxSocketPath) {
        return fail(ERROR_FILENAME_EXCED_RANGE);
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// The address that binds the NAME inside the opened folder. The limit of a socket address is on
// <folder>/NAME (checked when the pipe was located); the descriptor's form is used whenever it
// fits, and only a NAME near that limit in a folder with a path shorter than "/proc/self/fd/N"
// is bound by the folder's path, which the check just found private to this user.
bool bindAddress(const PipeLocation& where, sockaddr_un* addr) {
    std::string viaFolder = descriptorPath(where.folderFd) + "/" + where.name;
    return fillAddress(viaFolder.size() <= kMaxSocketPath ? viaFolder : where.socketPath, addr);
}

// Connects `fd` to the socket file NAME of the folder. The file is opened without following a
// link and reached by its own descriptor's path, which always fits in an address.
int connectInFolder(int fd, const PipeLocation& where) {
    int target = openat(where.folderFd, where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) {
        return -1;
    }
    sockaddr_un addr;
    fillAddress(descriptorPath(target), &addr);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    int error = errno;
    ::close(target);
    errno = error;
    return rc;
}

// Connects a throw-away socket to find out whether a live server owns the name: 0 for a live one
// (accepted or backlog full), else the errno of the refused connect (ECONNREFUSED: nobody listens).
int probeListener(const PipeLocation& where) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int result = 0;
    if (connectInFolder(fd, where) != 0 && errno != EAGAIN) {
        result = errno;
    }
    ::close(fd);
    return result;
}

bool locatePipe(std::string_view pipePath, PipeLocation* where) {
    if (pipePath.substr(0, kPipePrefix.size()) != kPipePrefix) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::string_view name = pipePath.substr(kPipePrefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::string folder;
    if (!openPipeFolder(&folder, &where->folderFd)) {
        return false;
    }
    std::string path = folder + "/" + std::string(name);
    if (path.size() > kMaxSocketPath) {
        return fail(ERROR_FILENAME_EXCED_RANGE);
    }
    where->name = name;
    where->socketPath = std::move(path);
    return true;
}

// Serialises the look at a socket file with its removal, so that of two servers starting
// together only one takes a stale name over. The lock file stays: removing it would let a third
// process lock a new file while the second still holds the old one.
class PathLock {
public:
    explicit PathLock(const PipeLocation& where) {
        std::string lockName = where.name + ".lock";
        m_fd = openat(where.folderFd, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                      0600);
        if (m_fd < 0) {
            return;
        }
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                closeFd(m_fd);
                return;
            }
        }
    }
    ~PathLock() { closeFd(m_fd); }
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

void startOperation(PipeOverlapped& ov, PipeHandle pipe, int kind, void* buffer, uint32_t size) {
    ov.handle = pipe;
    ov.kind = kind;
    ov.buffer = buffer;
    ov.size = size;
    ov.transferred = 0;
    ov.status = STATUS_PENDING;
    ov.signalled = false;
}

void finishOperation(PipeOverlapped& ov, uint32_t code, uint32_t transferred) {
    ov.status = code;
    ov.transferred = transferred;
    ov.kind = kNone;
    ov.signalled = true;
}

// Whether the peer on `fd` runs as this user: a client of our server must; the server a client
// reached may also be root's. A refusal is warned, naming the socket.
bool peerIsOwner(int fd, const std::string& socketPath, bool peerIsServer) {
    const char* peer = peerIsServer ? "server" : "client";
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        warn("Pipe %s refused on %s: its credentials cannot be read (errno %d)", peer,
             socketPath.c_str(), errno);
        return false;
    }
    if (peerIsServer && cred.uid != geteuid() && cred.uid != 0) {
        warn("Pipe server refused on %s: user id %u is neither this user's %u nor root's",
             socketPath.c_str(), static_cast<unsigned>(cred.uid),
             static_cast<unsigned>(geteuid()));
        return false;
    }
    if (!peerIsServer && cred.uid != geteuid()) {
        warn("Pipe client refused on %s: user id %u is not the pipe owner's %u",
             socketPath.c_str(), static_cast<unsigned>(cred.uid),
             static_cast<unsigned>(geteuid()));
        return false;
    }
    return true;
}

// Takes the pending operation one step: true when it has finished (well or not), false when it
// still has to wait for the socket.
bool tryComplete(PipeOverlapped& ov) {
    PipeEndpoint* pipe = ov.handle;
    for (;;) {
        if (ov.kind == kAccept) {
            int fd = accept4(pipe->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EAGAIN) {
                    return false;
                }
                finishOperation(ov, winErrorFromLinux(errno), 0);
                return true;
            }
            if (!peerIsOwner(fd, pipe->socketPath, false)) {
                ::close(fd);
                continue;
            }
            pipe->fd = fd;
            finishOperation(ov, ERROR_SUCCESS, 0);
            return true;
        }
        if (pipe->fd < 0) {
            finishOperation(ov, ERROR_PIPE_NOT_CONNECTED, 0);
            return true;
        }
        ssize_t n;
        if (ov.kind == kWrite) {
            n = send(pipe->fd, ov.buffer, ov.size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (ov.size == 0) {
            n = 0;
        } else {
            // MSG_TRUNC makes a message socket report the message's real length.
            n = recv(pipe->fd, ov.buffer, ov.size, MSG_DONTWAIT | (pipe->server ? MSG_TRUNC : 0));
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return false;
            }
            finishOperation(ov, winErrorFromLinux(errno), 0);
            return true;
        }
        if (ov.kind == kRead && n == 0 && ov.size != 0) {
            finishOperation(ov, ERROR_BROKEN_PIPE, 0);
            return true;
        }
        if (ov.kind == kRead && pipe->server && static_cast<size_t>(n) > ov.size) {
            // The rest of the message is gone already; the client must not get an answer to a
            // message nobody read whole.
            closeFd(pipe->fd);
            finishOperation(ov, ERROR_MORE_DATA, ov.size);
            return true;
        }
        finishOperation(ov, ERROR_SUCCESS, static_cast<uint32_t>(n));
        return true;
    }
}

bool startAndTry(PipeHandle pipe, int kind, void* buffer, uint32_t size, PipeOverlapped& ov) {
    if (pipe == INVALID_PIPE_HANDLE || !ov.eventOpen) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (kind != kAccept && pipe->fd < 0) {
        return fail(ERROR_PIPE_NOT_CONNECTED);
    }
    startOperation(ov, pipe, kind, buffer, size);
    if (!tryComplete(ov)) {
        return fail(ERROR_IO_PENDING);
    }
    if (ov.status != ERROR_SUCCESS) {
        return fail(ov.status);
    }
    return true;
}

}  // namespace

bool pipeSocketPath(std::string_view pipePath, std::string* socketPath) {
    ErrnoKeeper keeper;
    PipeLocation where;
    if (!locatePipe(pipePath, &where)) {
        return false;
    }
    *socketPath = std::move(where.socketPath);
    return true;
}

bool pipeCreateEvent(PipeOverlapped& overlapped, bool initiallySignalled) {
    overlapped = PipeOverlapped{};
    overlapped.eventOpen = true;
    overlapped.signalled = initiallySignalled;
    return true;
}

void pipeSetEvent(PipeOverlapped& overlapped) { overlapped.signalled = true; }

void pipeCloseEvent(PipeOverlapped& overlapped) {
    overlapped.eventOpen = false;
    overlapped.signalled = false;
}

PipeHandle pipeOpen(std::string_view pipePath) {
    ErrnoKeeper keeper;
    PipeLocation where;
    if (!locatePipe(pipePath, &where)) {
        return INVALID_PIPE_HANDLE;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failFromErrno();
        return INVALID_PIPE_HANDLE;
    }
    // A non-blocking connect of a Unix socket either completes at once or fails; EAGAIN is a
    // server whose backlog is full, the "all instances busy" of a named pipe.
    if (connectInFolder(fd, where) != 0) {
        failFromErrno();
        ::close(fd);
        return INVALID_PIPE_HANDLE;
    }
    // The agent is whoever listens on the socket: one of another user gets neither a request nor
    // its file names, and the caller sees no agent at all.
    if (!peerIsOwner(fd, where.socketPath, true)) {
        ::close(fd);
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_PIPE_HANDLE;
    }
    auto* pipe = new PipeEndpoint;
    pipe->fd = fd;
    pipe->socketPath = std::move(where.socketPath);
    kxSetLastError(ERROR_SUCCESS);
    return pipe;
}

void pipeWaitInstance(std::string_view /*pipePath*/, uint32_t ms) {
    ErrnoKeeper keeper;
    sleepMs(ms == 0 || ms > kBusyRetryMs ? kBusyRetryMs : ms);
}

bool pipeRead(PipeHandle pipe, void* buffer, uint32_t size, PipeOverlapped& overlapped) {
    ErrnoKeeper keeper;
    return startAndTry(pipe, kRead, buffer, size, overlapped);
}

bool pipeWrite(PipeHandle pipe, const void* data, uint32_t size, PipeOverlapped& overlapped) {
    ErrnoKeeper keeper;
    return startAndTry(pipe, kWrite, const_cast<void*>(data), size, overlapped);
}

uint32_t pipeWait(PipeOverlapped& overlapped, uint32_t ms) {
    ErrnoKeeper keeper;
    if (!overlapped.eventOpen) {
        fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const int64_t end = monotonicMs() + ms;
    for (;;) {
        if (overlapped.signalled) {
            return WAIT_OBJECT_0;
        }
        bool pending = overlapped.status == STATUS_PENDING && overlapped.kind != kNone;
        if (pending && tryComplete(overlapped)) {
            continue;
        }
        int64_t left = end - monotonicMs();
        if (left <= 0) {
            return WAIT_TIMEOUT;
        }
        if (!pending) {
            // Nothing can signal the event while this thread waits on it.
            sleepMs(left);
            return WAIT_TIMEOUT;
        }
        PipeEndpoint* pipe = overlapped.handle;
        pollfd pfd{};
        pfd.fd = overlapped.kind == kAccept ? pipe->listenFd : pipe->fd;
        pfd.events = overlapped.kind == kWrite ? POLLOUT : POLLIN;
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            failFromErrno();
            return WAIT_FAILED;
        }
    }
}

bool pipeOverlappedResult(PipeHandle /*pipe*/, PipeOverlapped& overlapped, uint32_t* count,
                          bool wait) {
    ErrnoKeeper keeper;
    if (overlapped.status == STATUS_PENDING) {
        if (!wait) {
            return fail(ERROR_IO_INCOMPLETE);
        }
        while (overlapped.status == STATUS_PENDING) {
            if (pipeWait(overlapped, 1000) == WAIT_FAILED) {
                return false;
            }
        }
    }
    *count = overlapped.transferred;
    if (overlapped.status != ERROR_SUCCESS) {
        return fail(overlapped.status);
    }
    return true;
}

void pipeCancel(PipeHandle /*pipe*/, PipeOverlapped& overlapped) {
    if (overlapped.status == STATUS_PENDING) {
        finishOperation(overlapped, ERROR_OPERATION_ABORTED, 0);
    }
}

bool pipeFlush(PipeHandle pipe) {
    ErrnoKeeper keeper;
    if (pipe == INVALID_PIPE_HANDLE || pipe->fd < 0) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // A Unix socket charges queued bytes to the sender until the peer has read them.
    const int64_t end = monotonicMs() + kFlushLimitMs;
    for (;;) {
        int queued = 0;
        if (ioctl(pipe->fd, SIOCOUTQ, &queued) != 0) {
            return failFromErrno();
        }
        if (queued == 0) {
            return true;
        }
        if (monotonicMs() >= end) {
            return fail(ERROR_TIMEOUT);
        }
        sleepMs(1);
    }
}

void pipeClose(PipeHandle pipe) {
    if (pipe == INVALID_PIPE_HANDLE) {
        return;
    }
    ErrnoKeeper keeper;
    closeFd(pipe->fd);
    closeFd(pipe->listenFd);
    delete pipe;
}

PipeHandle pipeCreateServer(std::string_view pipePath, uint32_t /*inBufferSize*/) {
    ErrnoKeeper keeper;
    PipeLocation where;
    sockaddr_un addr;
    if (!locatePipe(pipePath, &where) || !bindAddress(where, &addr)) {
        return INVALID_PIPE_HANDLE;
    }
    PathLock lock(where);
    if (!lock.held()) {
        failFromErrno();
        return INVALID_PIPE_HANDLE;
    }
    const char* name = where.name.c_str();
    struct stat st;
    if (fstatat(where.folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fail(ERROR_ALREADY_EXISTS);
            return INVALID_PIPE_HANDLE;
        }
        int probe = probeListener(where);
        if (probe != ECONNREFUSED) {
            // Somebody answers: the name is taken, as a pipe with all its instances in use.
            fail(ERROR_PIPE_BUSY);
            return INVALID_PIPE_HANDLE;
        }
        if (unlinkat(where.folderFd, name, 0) != 0 && errno != ENOENT) {
            failFromErrno();
            return INVALID_PIPE_HANDLE;
        }
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failFromErrno();
        return INVALID_PIPE_HANDLE;
    }
    // The folder is private already; the mode keeps the socket so should the folder be opened.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        fchmodat(where.folderFd, name, 0600, 0) != 0 || listen(fd, 1) != 0) {
        failFromErrno();
        ::close(fd);
        return INVALID_PIPE_HANDLE;
    }
    auto* pipe = new PipeEndpoint;
    pipe->server = true;
    pipe->listenFd = fd;
    pipe->socketPath = std::move(where.socketPath);
    kxSetLastError(ERROR_SUCCESS);
    return pipe;
}

bool pipeConnectClient(PipeHandle server, PipeOverlapped& overlapped) {
    ErrnoKeeper keeper;
    if (server == INVALID_PIPE_HANDLE || !server->server) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (server->fd >= 0) {
        return fail(ERROR_PIPE_CONNECTED);
    }
    if (startAndTry(server, kAccept, nullptr, 0, overlapped)) {
        return fail(ERROR_PIPE_CONNECTED);
    }
    return false;
}

bool pipeDisconnectClient(PipeHandle server) {
    if (server == INVALID_PIPE_HANDLE || !server->server) {
        return fail(ERROR_INVALID_HANDLE);
    }
    ErrnoKeeper keeper;
    closeFd(server->fd);
    return true;
}

bool pipeDeletePath(std::string_view pipePath) {
    ErrnoKeeper keeper;
    PipeLocation where;
    if (!locatePipe(pipePath, &where)) {
        return false;
    }
    PathLock lock(where);
    if (!lock.held()) {
        return failFromErrno();
    }
    struct stat st;
    if (fstatat(where.folderFd, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failFromErrno();
    }
    if (!S_ISSOCK(st.st_mode) || probeListener(where) != ECONNREFUSED) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (unlinkat(where.folderFd, where.name.c_str(), 0) != 0) {
        return failFromErrno();
    }
    return true;
}

void setPipeWarningSink(PipeWarningSink sink) { g_warningSink = sink; }
