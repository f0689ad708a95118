#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int openPrivateFolder(const std::string& path, bool create) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST: somebody made it meanwhile, and the descriptor's checks below judge it.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return -1;
        }
        fd = open(path.c_str(), flags);
    }
    if (fd < 0) {
        // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory"; ELOOP where it does not.
        if (errno == ELOOP) {
            errno = ENOTDIR;
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EPERM : ENOTDIR;
        return -1;
    }
    return fd;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
