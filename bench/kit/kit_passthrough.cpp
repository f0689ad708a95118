// A host of the kit that passes every event through to a local folder, for measuring the kit
// against the folder itself and against bindfs (its handlers: tests/unit/kit/support).
//
//   kit_passthrough <source folder> <drive letter>
//
// Mounts at <drives folder>/<letter> (KX_DRIVES_DIR), prints "ready" and serves until SIGINT or
// SIGTERM, then tears down as the host does.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kit/CallbackFileSystem.h"
#include "support/passthrough_host.h"

int main(int argc, char** argv) {
    if (argc != 3 || strlen(argv[2]) != 1) {
        fprintf(stderr, "usage: %s <source folder> <drive letter>\n", argv[0]);
        return 1;
    }
    // Signals are taken by this thread alone, as the platform's signal thread does.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    CallbackFileSystem fs;
    kittest::installPassthrough(fs, argv[1]);
    std::u16string point = {static_cast<char16_t>(argv[2][0]), u':'};
    try {
        fs.Initialize("kxbench");
        fs.CreateVirtualStorage();
        fs.MountStorage(0);
        fs.AttachMountPoint(point.c_str(), 0x10010000, nullptr);
    } catch (const ECBFSConnectError& e) {
        fprintf(stderr, "mount failed: %d %s\n", e.GetCode(), e.what());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    try {
        fs.DetachMountPoint(point.c_str(), 0x10000, nullptr);
        fs.UnmountStorage(0);
        fs.DestroyVirtualStorage(1);
    } catch (const ECBFSConnectError& e) {
        fprintf(stderr, "teardown: %d %s\n", e.GetCode(), e.what());
    }
    return 0;
}
