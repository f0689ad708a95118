// Helpers shared by the tree's source files; not for use outside the tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class KXFile;

namespace kxtree {

// The source file every tree throw site names.
constexpr const char* kSourceFile = "KXFile";

// Folder, owner read, write and execute: the mode of every new folder and of the root.
constexpr uint32_t kFolderMode = 0x41C0;

// The node of g_filesByInode for an inode, or nullptr. The caller holds the tree mutex or the
// file-system mutex.
KXFile* cachedNode(uint32_t inode);

// The current time in whole seconds since 1970.
int64_t nowSeconds();

// Logs when the live-node count and g_filesByInode disagree; run after every insertion into and
// deletion from g_filesByInode. Takes g_inodeCounterMutex.
void checkForLeaks();

// Names compare as unsigned bytes over the shorter length; a name that begins another sorts
// first. Negative, zero or positive like memcmp.
int compareNames(std::string_view a, std::string_view b);

// Throws KXFSException from the tree with a fixed line.
[[noreturn]] void fail(int line, const std::string& message, int error);

}  // namespace kxtree
