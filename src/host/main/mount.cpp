// Mount mode: reads the options, stores them as the mount settings, starts logging, prepares the
// kit and the host, reads the drive letter and runs the mount loop until the drive is unmounted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KXFuse/KXFileSystem.h"
#include "common/log.h"
#include "host/FuseBridge.h"
#include "host/main/command_line.h"
#include "kit/CallbackFileSystem.h"
#include "ops/FuseOperations.h"
#include "ops/MountSettings.h"
#include "ops/kxfs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"

// The operation table handed to the mount loop: empty until runMount fills it.
FuseOperations g_operations;

namespace {

void noop(void*) {}

// The options of mount mode, as given; the settings are stored from them once parsing succeeded.
struct MountOptions {
    std::string volumeName = "Kestrelix";
    std::string logFile = "/tmp/fuse.log";
    std::string spacesFolder;
    std::string pipeName;
    bool havePipe = false;
    std::string database;
    bool haveDatabase = false;
    int32_t agentPid = 0;
    int32_t logLevel = 0;
    int32_t autoDelete = 0;
};

[[noreturn]] void optionError(const char* program, const char* format, const char* text) {
    printf(format, text);
    mountUsageLine(program);
    exit(1);
}

// Every argument from the first on is an option name; an option with a value takes the next
// argument, whatever it is. A later occurrence replaces an earlier one.
MountOptions parseOptions(int argc, char** argv) {
    MountOptions o;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const char* value = hasValue ? argv[i + 1] : nullptr;
        if (strcmp(arg, "-d") == 0 || strcmp(arg, "-f") == 0) {
            continue;
        }
        if (!hasValue) {
            optionError(argv[0], "Unknown parameter: \"%s\"\n", arg);
        }
        if (strcmp(arg, "-n") == 0) {
            o.volumeName = value;
        } else if (strcmp(arg, "-l") == 0) {
            o.logFile = value;
        } else if (strcmp(arg, "-s") == 0) {
            o.spacesFolder = value;
        } else if (strcmp(arg, "-p") == 0) {
            o.pipeName = value;
            o.havePipe = true;
        } else if (strcmp(arg, "-i") == 0) {
            // Accepted; the icon is chosen at installation.
        } else if (strcmp(arg, "-t") == 0) {
            o.agentPid = atoiValue(value);
        } else if (strcmp(arg, "-db") == 0) {
            o.database = value;
            o.haveDatabase = true;
        } else if (strcmp(arg, "-ll") == 0) {
            o.logLevel = atoiValue(value);
        } else if (strcmp(arg, "-ad") == 0) {
            o.autoDelete = atoiValue(value);
        } else {
            optionError(argv[0], "Unknown parameter: \"%s\"\n", arg);
        }
        ++i;
    }
    return o;
}

void fillOperations(FuseOperations& op) {
    op = FuseOperations{};
    op.getattr = kxfs_getattr;
    op.mkdir = kxfs_mkdir;
    op.unlink = kxfs_unlink;
    op.rmdir = kxfs_rmdir;
    op.rename = kxfs_rename;
    op.chmod = kxfs_chmod;
    op.open = kxfs_open;
    op.read = kxfs_read;
    op.write = kxfs_write;
    op.statfs = kxfs_statfs;
    op.flush = kxfs_flush;
    op.release = kxfs_release;
    op.opendir = kxfs_opendir;
    op.readdir = kxfs_readdir;
    op.releasedir = kxfs_releasedir;
    op.init = kxfs_init;
    op.destroy = noop;
    op.access = kxfs_access;
    op.create = kxfs_create;
    op.ftruncate = kxfs_ftruncate;
    op.utimens = kxfs_utimens;
}

}  // namespace

std::u16string volumeLabel(const std::string& name) {
    std::u16string label = utf8ToUtf16(name);
    if (label.size() > kVolumeLabelUnits) {
        size_t cut = kVolumeLabelUnits;
        if (label[cut - 1] >= 0xD800 && label[cut - 1] <= 0xDBFF) {
            --cut;
        }
        label.resize(cut);
    }
    return label;
}

int runMount(int argc, char** argv) {
    const char* program = argv[0];
    MountOptions o = parseOptions(argc, argv);

    g_autoDeleteTimeout = o.autoDelete;
    if (!o.haveDatabase) {
        optionError(program, "Missing parameter: \"%s\"\n", "-db <database>");
    }
    if (!o.havePipe) {
        optionError(program, "Missing parameter: \"%s\"\n", "-p <pipe name>");
    }
    // The drive's own database lives in the spaces folder: without one it would be made at the
    // root of the file system.
    if (o.spacesFolder.empty()) {
        optionError(program, "Missing parameter: \"%s\"\n", "-s <spaces folder>");
    }
    g_logLevelSetting = o.logLevel;
    logInit(o.logFile.c_str(), o.logLevel);

    std::string commandLine;
    for (int i = 0; i < argc; ++i) {
        commandLine += argv[i];
        commandLine += " : ";
    }
    logMessage(LOG_INFO, "%s", commandLine.c_str());

    g_agentPipePath = "\\\\.\\pipe\\" + o.pipeName;
    g_agentPid = o.agentPid;
    if (g_agentPid != 0) {
        g_agentProcess = kxOpenProcess(g_agentPid);
        if (g_agentProcess < 0) {
            logMessage(LOG_ERR, "OpenProcess(%d) failed: (%d)\n", g_agentPid,
                       static_cast<int>(kxGetLastError()));
            g_agentPid = 0;
        }
    }
    g_agentDatabasePath = o.database;
    g_logFileSetting = o.logFile;
    g_spacesFolder = o.spacesFolder;

    try {
        initializeKit("ferrylinker");
    } catch (const ECBFSConnectError& e) {
        printKitError("CallbackFileSystem::Initialize()", e);
        return 1;
    }
    std::u16string label = volumeLabel(o.volumeName);
    setVolumeLabel(label.c_str());

    char letter = 0;
    if (!readDriveLetter(&letter)) {
        return 1;
    }
    g_mountPoint = std::string(1, letter) + ":";

    fillOperations(g_operations);

    char* loopArgs[] = {argv[0], g_mountPoint.data(), nullptr};
    for (int i = 0; i < 2; ++i) {
        logMessage(LOG_TRACE, "ARG: %s", loopArgs[i]);
    }
    int result = fuse_main(2, loopArgs, &g_operations, nullptr);
    logMessage(LOG_TRACE, "fuse_main() shutdown: %d", result);

    // The kit's workers have ended: nothing uses the file system any more.
    delete g_fileSystem;
    g_fileSystem = nullptr;
    return result;
}
