// The one-shot commands: install, uninstall, unmount and status. They write to standard output
// only (logging is never started for them, so the few log lines they cause go to standard error)
// and end the process with their exit code.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "host/FuseBridge.h"
#include "host/main/command_line.h"
#include "kit/CallbackFileSystem.h"
#include "kit/kit_system.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

const char kRegistryKey[] = "SOFTWARE\\kestrelix\\ferrylinker";

namespace {

const char kOptionSummary[] =
    " -db <database> -p <pipe name> -s <spaces folder> [-d] [-n <Volume Name>] [-l <Log file>] "
    "[-ll <loging level>] [-ad <auto delete timeout>] [-i <Volume Icon File>] [-t <KX pid>]";
const char kProduct[] = "ferrylinker";
const char16_t kIconId[] = u"KX-FS-Icon";
// The room of a path text, the terminator included.
constexpr size_t kPathUnits = 260;

// A failed installation step also names the package it was given.
void printPackageError(const char* step, const ECBFSConnectError& e, const std::u16string& cab) {
    printKitError(step, e);
    printf("cabFile: \"%s\"\n", utf16ToUtf8(cab).c_str());
}

// The CAB and icon paths of the commands that use them, converted to UTF-16. A path that does not
// fit its 260 units is refused rather than cut: a cut path names another file.
struct PackagePaths {
    std::u16string cabFile;
    std::u16string iconFile;
};

[[noreturn]] void refuseLongPath(const char* what, const std::string& path) {
    printf("The %s path is too long (%zu characters, at most %zu): \"%s\"\n", what,
           utf16Length(path), kPathUnits - 1, path.c_str());
    exit(1);
}

// Common start of install, uninstall and unmount: at most 5 arguments in all.
void checkArgumentCount(int argc, char** argv) {
    if (argc > 5) {
        usage(argv[0]);
        exit(1);
    }
}

// The CAB file (argument 2, else the default beside the program) and the icon file (argument 3,
// else none).
PackagePaths packagePaths(int argc, char** argv, bool withIcon) {
    PackagePaths paths;
    std::string cab = argc > 2 ? argv[2] : defaultCabPath(argv[0]);
    paths.cabFile = utf8ToUtf16(cab);
    if (paths.cabFile.size() >= kPathUnits) {
        refuseLongPath("CAB file", cab);
    }
    if (withIcon && argc > 3) {
        paths.iconFile = utf8ToUtf16(argv[3]);
        if (paths.iconFile.size() >= kPathUnits) {
            refuseLongPath("icon file", argv[3]);
        }
    }
    return paths;
}

// GetSystemDirectoryW: on Linux the kit keeps what it installs in its own state folder.
std::u16string systemFolder() { return utf8ToUtf16(kit::stateFolder()); }

// A command's own usage lines, after too many arguments.
[[noreturn]] void commandUsage(const char* program, const char* command, const char* arguments) {
    printf("Usage:\n");
    printf("%s %s %s\n", program, command, arguments);
    exit(1);
}

[[noreturn]] void printRestartOrDone(bool restart) {
    printf(restart ? "Restart required\n" : "Done\n");
    exit(0);
}

}  // namespace

void usage(const char* program) {
    printf("Usage:\n");
    printf("%s install [<cbfsconnect.cab> [<drive.icon> ]]\n", program);
    printf("%s uninstall [<cbfsconnect.cab>]\n", program);
    printf("%s unmount \n", program);
    printf("%s status [-v] [<min version>]\n", program);
    printf("%s %s\n", program, kOptionSummary);
}

void mountUsageLine(const char* program) { printf("%s %s \n", program, kOptionSummary); }

void printKitError(const char* step, const ECBFSConnectError& e) {
    printf("%s failed, error: %d\n", step, e.GetCode());
    printf("%s\n", utf16ToUtf8(e.GetText()).c_str());
}

int32_t atoiValue(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Kept within 32 bits, as the runtime's atoi answers an overflow.
        if (value <= static_cast<int64_t>(INT32_MAX) + 1) {
            value = value * 10 + (*p - '0');
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

std::string defaultCabPath(const char* program) {
    std::string path = program;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + "FUSE/" + "cbfsconnect.cab";
}

bool parseMinimumVersion(const char* text, int version[4]) {
    int a = 0, b = 0, c = 0, d = 0;
    switch (sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d)) {
        case 4:
            version[0] = a, version[1] = b, version[2] = c, version[3] = d;
            return true;
        case 3:
            // a.b.c is a.b.0.c: the third number is the build, not the third component.
            version[0] = a, version[1] = b, version[2] = 0, version[3] = c;
            return true;
        default:
            return false;
    }
}

bool versionIsOlder(const int installed[4], const int minimum[4]) {
    for (int i = 0; i < 4; ++i) {
        if (installed[i] != minimum[i]) {
            return installed[i] < minimum[i];
        }
    }
    return false;
}

bool readDriveLetter(char* letter) {
    char text[6] = {};
    uint32_t size = sizeof(text);
    uint32_t rc = registryGetValue(RegistryHive::CurrentUser, kRegistryKey, "Drive",
                                   RRF_RT_REG_SZ, text, &size);
    if (rc != ERROR_SUCCESS) {
        logMessage(LOG_ERR, "RegGetValue(HKEY_CURRENT_USER\\%s\\Drive) failed: %d\n", kRegistryKey,
                   static_cast<int>(rc));
        return false;
    }
    if (size != 2) {
        logMessage(LOG_WARN,
                   "RegGetValue(HKEY_CURRENT_USER\\%s\\Drive)returned strange drive letter size: "
                   "%d, drive letter: \"%s\"\n",
                   kRegistryKey, static_cast<int>(size), text);
    }
    *letter = text[0];
    return true;
}

void deleteDriveLetter() {
    uint32_t rc = registryDeleteValue(RegistryHive::CurrentUser, kRegistryKey, "Drive");
    if (rc != ERROR_SUCCESS) {
        logMessage(LOG_ERR, "RegDeleteKeyValueA(HKEY_CURRENT_USER, \"%s\", \"Drive\" ) failed: %d\n",
                   kRegistryKey, static_cast<int>(rc));
    }
}

void runInstall(int argc, char** argv) {
    checkArgumentCount(argc, argv);
    // A fourth further argument is refused by the count above; a third is ignored.
    PackagePaths paths = packagePaths(argc, argv, true);
    bool driverRestart = false;
    try {
        CallbackFileSystem::Install(paths.cabFile.c_str(), kProduct, systemFolder().c_str(), 1,
                                    CBFS_MODULE_DRIVER | CBFS_MODULE_MOUNT_NOTIFIER,
                                    &driverRestart);
    } catch (const ECBFSConnectError& e) {
        printPackageError("CallbackFileSystem::Install()", e, paths.cabFile);
        exit(1);
    }
    bool iconRestart = false;
    try {
        initializeKit(kProduct);
    } catch (const ECBFSConnectError& e) {
        printKitError("CallbackFileSystem::Initialize()", e);
        exit(1);
    }
    if (!paths.iconFile.empty()) {
        try {
            registerDriveIcon(paths.iconFile.c_str(), kIconId, &iconRestart);
        } catch (const ECBFSConnectError& e) {
            printKitError("CallbackFileSystem::RegisterDriveIcon()", e);
            exit(1);
        }
    }
    printRestartOrDone(driverRestart || iconRestart);
}

void runUninstall(int argc, char** argv) {
    checkArgumentCount(argc, argv);
    if (argc > 3) {
        commandUsage(argv[0], "uninstall", "[<cbfsconnect.cab>]");
    }
    PackagePaths paths = packagePaths(argc, argv, false);
    deleteDriveLetter();
    // Every step after the registry goes on after a failure of the one before, so that as much as
    // possible is removed.
    try {
        initializeKit(kProduct);
    } catch (const ECBFSConnectError& e) {
        printKitError("CallbackFileSystem::Initialize()", e);
    }
    bool iconRestart = false;
    try {
        unregisterDriveIcon(kIconId, &iconRestart);
    } catch (const ECBFSConnectError& e) {
        printKitError("CallbackFileSystem::UnregisterDriveIcon()", e);
        iconRestart = false;
    }
    bool driverRestart = false;
    try {
        CallbackFileSystem::Uninstall(paths.cabFile.c_str(), kProduct, systemFolder().c_str(),
                                      &driverRestart);
    } catch (const ECBFSConnectError& e) {
        printPackageError("CallbackFileSystem::Uninstall()", e, paths.cabFile);
        driverRestart = false;
    }
    printRestartOrDone(driverRestart || iconRestart);
}

void runUnmount(int argc, char** argv) {
    checkArgumentCount(argc, argv);
    if (argc > 3) {
        commandUsage(argv[0], "unmount", "[<drive>]");
    }
    char letter = 0;
    if (argc > 2) {
        letter = argv[2][0];  // E, E: and E:\ all name the drive E
    } else if (!readDriveLetter(&letter)) {
        exit(1);
    }
    std::string mountPoint = std::string(1, letter) + ":";
    try {
        initializeKit(kProduct);
    } catch (const ECBFSConnectError& e) {
        printKitError("CallbackFileSystem::Initialize()", e);
        exit(1);
    }
    unmountDrive(1, mountPoint.c_str());
    exit(0);
}

void runStatus(int argc, char** argv) {
    if (argc > 4) {
        commandUsage(argv[0], "status", "[-v] [<min version>]");
    }
    bool report = argc == 2;
    bool haveMinimum = false;
    int minimum[4] = {};
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            report = true;
            continue;
        }
        if (!parseMinimumVersion(argv[i], minimum)) {
            printf("Could not parse the version number:\"%s\"\n", argv[i]);
            commandUsage(argv[0], "status", "[-v] [<min version>]");
        }
        haveMinimum = true;
    }
    bool installed = false;
    uint32_t high = 0, low = 0;
    CBServiceStatus service{};
    try {
        CallbackFileSystem::GetModuleStatus(kProduct, CBFS_MODULE_DRIVER, &installed, &high, &low,
                                            &service);
    } catch (const ECBFSConnectError& e) {
        printKitError("GetModuleStatus()", e);
        exit(1);
    }
    // Without an installed driver the kit gives no version: the line shows 0.0.0.0.
    int version[4] = {};
    if (installed) {
        version[0] = static_cast<int>(high >> 16);
        version[1] = static_cast<int>(high & 0xFFFF);
        version[2] = static_cast<int>(low >> 16);
        version[3] = static_cast<int>(low & 0xFFFF);
    }
    if (report) {
        printf("Mounted: %d, Version: %X %X %d.%d.%d.%d Status: %d\n", installed ? 1 : 0, high,
               low, version[0], version[1], version[2], version[3],
               static_cast<int>(service.currentState));
    }
    if (!installed) {
        printf("Not installed\n");
        exit(2);
    }
    if (haveMinimum && versionIsOlder(version, minimum)) {
        printf("Older version installed :  %d.%d.%d.%d < %d.%d.%d.%d \n", version[0], version[1],
               version[2], version[3], minimum[0], minimum[1], minimum[2], minimum[3]);
        exit(3);
    }
    exit(0);
}
