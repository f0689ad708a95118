// What the engine's source files share and nobody else sees.
#pragma once

#include <string>

#include "KXFuse/KXFileSystem.h"
#include "common/KXFSException.h"

// The source file named by every throw site of the engine.
constexpr const char* kFileSystemSource = "KXFileSystem";

// The errno of the runtime for an operation that does not exist.
constexpr int kNotImplementedErrno = 40;

// The failure pattern's catch step: formats the operation's context text into a 256-byte buffer
// (cut after 255 bytes), hands it to reportException and stores the result in errno. Call only
// from inside a catch handler.
void reportFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a KXFSException caught by reference, which is reported without a rethrow.
void reportFailure(const KXFSException& e, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// For bodies still to be written: throws ENOSYS.
[[noreturn]] inline void throwNotImplemented(const char* what) {
    throw KXFSException(kFileSystemSource, 0, what, kNotImplementedErrno);
}

// Whether a name the agent gives for an entry (in an event or a database row) names an entry of
// its folder and nothing else: not empty, "." or "..", without a separator, and without a NUL,
// which would end the name early in every call on the local disk and so name another entry.
inline bool isSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Download state shared by the wait, the click and the events, under the file-system mutex.

// Whether a download of the node was asked for and is taken to be under way, so that it is not
// asked for again.
bool downloadStands(const KXFile* node, const PendingDownloads& pending);

// Whether a local copy that an event or a menu action finds is the whole file. An agent may write
// a download's copy in place, so while one is pending the copy is complete only at the size the
// tree lists (the test of the wait); any other copy is what it is.
bool copyComplete(const KXFile* node, const KXStat& local);

// The node takes a complete local copy as its file (mode, size and times), and its download, if
// any, is over.
void takeCompleteCopy(KXFile* node, const KXStat& local, PendingDownloads& pending);
