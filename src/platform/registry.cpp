#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/win_error.h"

namespace {

// Every type a value file may carry, so that a value stored with another type than the one asked
// for is told apart from a missing value. A value name may itself hold '.', so only these exact
// suffixes count.
const char* const kTypeNames[] = {
    "REG_NONE",
    "REG_SZ",
    "REG_EXPAND_SZ",
    "REG_BINARY",
    "REG_DWORD",
    "REG_DWORD_BIG_ENDIAN",
    "REG_LINK",
    "REG_MULTI_SZ",
    "REG_RESOURCE_LIST",
    "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST",
    "REG_QWORD",
};

std::string registryFolder() {
    const char* dir = getenv("KX_REGISTRY_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0') {
        return std::string(config) + "/kx-registry";
    }
    const char* home = getenv("HOME");
    std::string homeDir;
    if (home != nullptr && *home != '\0') {
        homeDir = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        homeDir = pw->pw_dir;
    }
    return homeDir + "/.config/kx-registry";
}

bool isFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The key's folder, or false when a component of the key path cannot be a folder name.
bool keyFolder(RegistryHive hive, std::string_view subKey, std::string* folder) {
    std::string out = registryHiveFolder(hive);
    while (!subKey.empty()) {
        size_t cut = subKey.find('\\');
        std::string_view part = subKey.substr(0, cut);
        if (!isFileName(part)) {
            return false;
        }
        out += '/';
        out += part;
        subKey = cut == std::string_view::npos ? std::string_view() : subKey.substr(cut + 1);
        if (cut != std::string_view::npos && subKey.empty()) {
            return false;  // a trailing '\' names an empty key
        }
    }
    *folder = std::move(out);
    return true;
}

// The value's files of each type that exist.
std::vector<std::string> valueFiles(const std::string& folder, std::string_view valueName) {
    std::vector<std::string> found;
    for (const char* type : kTypeNames) {
        std::string path = folder + "/" + std::string(valueName) + "." + type;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            found.push_back(path);
        }
    }
    return found;
}

uint32_t missingValueCode(const std::string& folder, std::string_view valueName) {
    return valueFiles(folder, valueName).empty() ? ERROR_FILE_NOT_FOUND : ERROR_UNSUPPORTED_TYPE;
}

// The whole file. A FIFO or a folder under a value's name must not block or fail obscurely, so
// only a regular file is read.
uint32_t readValueFile(const std::string& path, std::string* bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return winErrorFromLinux(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_GEN_FAILURE;
    }
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            close(fd);
            return winErrorFromLinux(err);
        }
        if (n == 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
        if (out.size() >= UINT32_MAX) {
            close(fd);
            return ERROR_GEN_FAILURE;
        }
    }
    close(fd);
    *bytes = std::move(out);
    return ERROR_SUCCESS;
}

}  // namespace

// The current user's hive is the only one.
std::string registryHiveFolder(RegistryHive) {
    return registryFolder() + "/HKEY_CURRENT_USER";
}

uint32_t registryGetValue(RegistryHive hive, std::string_view subKey, std::string_view valueName,
                          uint32_t typeRestriction, void* data, uint32_t* size) {
    std::string folder;
    if (!keyFolder(hive, subKey, &folder) || !isFileName(valueName) ||
        (data != nullptr && size == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    if ((typeRestriction & RRF_RT_REG_SZ) == 0) {
        return missingValueCode(folder, valueName);
    }
    std::string path = folder + "/" + std::string(valueName) + ".REG_SZ";
    if (lstat(path.c_str(), &st) != 0) {
        return missingValueCode(folder, valueName);
    }
    std::string bytes;
    if (uint32_t code = readValueFile(path, &bytes); code != ERROR_SUCCESS) {
        return code;
    }
    // The stored text has no terminator; the caller's copy gets one, and the size counts it.
    uint32_t needed = static_cast<uint32_t>(bytes.size()) + 1;
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    memcpy(data, bytes.data(), bytes.size());
    static_cast<char*>(data)[bytes.size()] = '\0';
    *size = needed;
    return ERROR_SUCCESS;
}

uint32_t registryDeleteValue(RegistryHive hive, std::string_view subKey,
                             std::string_view valueName) {
    std::string folder;
    if (!keyFolder(hive, subKey, &folder) || !isFileName(valueName)) {
        return ERROR_INVALID_PARAMETER;
    }
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<std::string> files = valueFiles(folder, valueName);
    if (files.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    for (const std::string& path : files) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            return winErrorFromLinux(errno);
        }
    }
    return ERROR_SUCCESS;
}
