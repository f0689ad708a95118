// ferrylinker: the program's entry. The first argument selects a one-shot command or, when it
// begins with '-', mount mode.
#include <cstdlib>
#include <cstring>

#include "host/main/command_line.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that every later thread inherits the blocked console signals
    // and only the signal thread takes them.
    consoleStartEvents();

    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "ferrylinker";
    if (argc < 2) {
        usage(program);
        exit(1);
    }
    const char* command = argv[1];
    if (strcmp(command, "install") == 0) {
        runInstall(argc, argv);
    }
    if (strcmp(command, "uninstall") == 0) {
        runUninstall(argc, argv);
    }
    if (strcmp(command, "unmount") == 0) {
        runUnmount(argc, argv);
    }
    if (strcmp(command, "status") == 0) {
        runStatus(argc, argv);
    }
    if (command[0] == '-') {
        return runMount(argc, argv);
    }
    usage(program);
    exit(1);
}
