// The download permission of an open and the short texts of the operations' trace lines. Every
// text is built in storage of the call (a TraceText returned by value), never in a buffer that
// threads share, so all of these may run on every worker thread at once.
#pragma once

#include <cstdint>

class KXFileHandle;

// A formatted text of at most 29 bytes, cut to fit and always terminated.
struct TraceText {
    char text[30];
    const char* c_str() const { return text; }
};

// Whether reads through the open being made may make the agent download the file: false when the
// calling process is one of the shell processes whose browsing must not fetch whole files. Must
// run on the worker thread that serves the open, where the host can name the caller. The inode is
// not read.
bool allowDownload(uint32_t inode);

// The open flags as letters RW, A, W, H, S, then ": 0X%X" with whatever else is set besides
// 1, 2, 8, 0x1000, 0x2000 and 0x8000.
TraceText openFlagsToString(int32_t flags);

// The mode as letters D, N, R, W, H, S, then ": 0X%X" with the remaining bits.
TraceText modeToString(uint32_t mode);

// "handle(NULL)", "handle(-1)" without descriptor, else "handle(0X%X)" with the descriptor; then
// ": %p" with the handle's address.
TraceText handleToString(const KXFileHandle* handle);

// The caller's name for the read trace lines: always empty.
const char* callerName();
