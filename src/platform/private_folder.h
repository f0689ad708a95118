// Folders private to the user: the pipe folder, the drives folder, the kit's state folder. Such a
// folder may lie below /tmp, where anybody can put a link or a folder of their own under the
// expected name first, so a name alone proves nothing. A private folder is opened once, without
// following a link in its place, and judged by its descriptor: a real folder of the effective user
// with no permission bits for group or others (0700 or narrower). An existing folder that does
// not pass, a wider mode of the user's own folder included, is refused, not repaired: who made it
// so may already have put names inside. Names inside are reached through the descriptor, never by
// walking the path again.
#pragma once

#include <string>

// Opens the private folder at `path`, made with mode 0700 when missing and `create` is set
// (its parent must exist). Returns a close-on-exec descriptor of it, or -1 with errno: ENOTDIR
// for something other than a folder (a symbolic link included), EPERM for a folder of another
// user or with group or other bits, else the failed call's errno.
int openPrivateFolder(const std::string& path, bool create);

// "/proc/self/fd/<fd>": the path of what a descriptor refers to, for calls that take only a path
// (a Unix socket address); with "/" + name appended it names an entry of an opened folder.
std::string descriptorPath(int fd);
