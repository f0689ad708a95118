// The command line of ferrylinker: the four one-shot commands (install, uninstall, unmount, status)
// and mount mode, which mounts the drive and serves it until it is unmounted.
//
// The drive letter is not an option: it is the first character of the text value "Drive" under
// the current user's key "SOFTWARE\kestrelix\ferrylinker", which the program reads (unmount
// without a drive, mount mode) and deletes (uninstall) but never writes.
//
// Everything here runs on the main thread; mount mode stores every setting before the mount loop
// starts any other thread.
#pragma once

#include <cstdint>
#include <string>

// The registry key of the drive letter.
extern const char kRegistryKey[];

class ECBFSConnectError;

// Writes the usage block to standard output, with the program name in every line.
void usage(const char* program);
// The single usage line that ends the error paths of mount mode.
void mountUsageLine(const char* program);

// A failed kit step on standard output: the step with the kit's code, then the kit's text on a
// line of its own.
void printKitError(const char* step, const ECBFSConnectError& e);

// Reads the drive letter from the registry; false (after an ERR line) when the value cannot be
// read: missing, of another type, or more than 5 characters.
bool readDriveLetter(char* letter);

// Deletes the registry value; a failure is one ERR line.
void deleteDriveLetter();

// The runtime's atoi with the result kept within 32 bits: optional blanks and sign, then the
// leading decimal digits; 0 when there are none.
int32_t atoiValue(const char* text);

// The default installation package: the program's folder (argv[0] up to and including its last
// '/', or nothing) followed by "FUSE/cbfsconnect.cab".
std::string defaultCabPath(const char* program);

// A minimum version given to "status": four numbers a.b.c.d, or three a.b.c standing for a.b.0.c.
// False for any other count.
bool parseMinimumVersion(const char* text, int version[4]);

// True when `installed` is lower than `minimum`, compared component by component from the first.
bool versionIsOlder(const int installed[4], const int minimum[4]);

// The volume name as the label: UTF-16, cut to its first 31 units (never inside a surrogate
// pair), since the label's room is 32 units and a cut at 32 would leave it unterminated there.
constexpr size_t kVolumeLabelUnits = 31;
std::u16string volumeLabel(const std::string& name);

// The one-shot commands: each ends the process with its exit code.
[[noreturn]] void runInstall(int argc, char** argv);
[[noreturn]] void runUninstall(int argc, char** argv);
[[noreturn]] void runUnmount(int argc, char** argv);
[[noreturn]] void runStatus(int argc, char** argv);

// Mount mode: returns the mount loop's result as the exit code, or 1 for an option error, a
// failed registry read or a failed start of the file system.
int runMount(int argc, char** argv);
