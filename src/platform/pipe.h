// Named pipes on Linux. A pipe path "\\.\pipe\NAME" is a Unix domain socket at <pipe folder>/NAME;
// the pipe folder is $KX_PIPE_DIR, else $XDG_RUNTIME_DIR/kx-pipe, else /tmp/kx-pipe-<uid>, created
// with mode 0700 and refused unless it is private to the user (private_folder.h); the socket is
// reached through the folder's descriptor. The agent stand-in maps names the same way and judges
// the folder by the same rule, so the two meet at the same socket.
//
// The endpoints keep the contract of overlapped pipe I/O that the connection classes and the click
// service are written against: an operation either completes at once or is left pending in a
// PipeOverlapped record, a wait with a time-out in milliseconds completes it, and the result is
// collected afterwards. Nothing runs in the background: a pending operation makes progress only
// inside pipeWait, so cancelling never races with the caller's buffer.
//
// - Client endpoint (the agent's pipe): a non-blocking SOCK_STREAM socket; a byte stream, reads
//   return what has arrived. A peer that closed shows as ERROR_BROKEN_PIPE (109), a full listen
//   backlog as ERROR_PIPE_BUSY (231), no listener as ERROR_FILE_NOT_FOUND (2). A server whose
//   credentials show neither this user id nor root's is left at once, with a warning, and counts
//   as no listener: nothing is sent to it.
// - Server endpoint (the click pipe): a SOCK_SEQPACKET socket that keeps message boundaries and
//   serves one client at a time. The socket file has mode 0600, and a client whose credentials show
//   another user id is dropped with a warning before anyone sees it.
//
// Every function that fails leaves a Windows error code in the thread's last error
// (kxGetLastError). Handles are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct PipeEndpoint;
using PipeHandle = PipeEndpoint*;
inline constexpr PipeHandle INVALID_PIPE_HANDLE = nullptr;

// Results of pipeWait, as WaitForSingleObject reports them, the status of a pending record, and the
// pipe codes that only these functions produce.
enum : uint32_t {
    WAIT_OBJECT_0 = 0,
    WAIT_TIMEOUT = 258,
    WAIT_FAILED = 0xFFFFFFFFu,
    STATUS_PENDING = 259,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_IO_INCOMPLETE = 996,
};

// One overlapped operation record with its manual-reset completion event. Only the endpoint
// functions write it; owners read `status` to learn whether an operation is still pending.
struct PipeOverlapped {
    uint32_t status = 0;       // STATUS_PENDING while in flight, else the result's error code
    uint32_t transferred = 0;  // bytes moved by the completed operation
    bool eventOpen = false;
    bool signalled = false;    // the event's state: set on completion, reset when an operation starts
    // The operation in flight.
    PipeHandle handle = INVALID_PIPE_HANDLE;
    int kind = 0;
    void* buffer = nullptr;
    uint32_t size = 0;
};

// The socket path for a pipe path, with the pipe folder created and checked. False (and no path)
// for a path without the "\\.\pipe\" prefix or with a NAME that is empty, ".", "..", or holds '/'
// (ERROR_INVALID_PARAMETER), a socket path longer than 107 bytes (ERROR_FILENAME_EXCED_RANGE), or
// a folder that cannot be made or is not private to the user: a link, another user's, or one with
// group or other bits (ERROR_ACCESS_DENIED, or the code of the failed call).
bool pipeSocketPath(std::string_view pipePath, std::string* socketPath);

// CreateEventW for the record: resets it and opens its event, signalled when asked. On Linux the
// event is the record's own state, so this cannot fail; the result keeps the caller's failure path.
bool pipeCreateEvent(PipeOverlapped& overlapped, bool initiallySignalled);
// SetEvent.
void pipeSetEvent(PipeOverlapped& overlapped);
// CloseHandle of the event.
void pipeCloseEvent(PipeOverlapped& overlapped);

// CreateFileW on a pipe: connects the client end. INVALID_PIPE_HANDLE on failure, with
// ERROR_PIPE_BUSY when the server's backlog is full and ERROR_FILE_NOT_FOUND with no listener.
PipeHandle pipeOpen(std::string_view pipePath);

// WaitNamedPipeW: returns when an instance may be free or after `ms` milliseconds (0: the default
// wait). Linux gives no notice when a listen backlog gains room, so this is a short pause after
// which the caller simply tries again; it never waits longer than asked.
void pipeWaitInstance(std::string_view pipePath, uint32_t ms);

// ReadFile / WriteFile with the record. True when the operation completed at once (the count is in
// the record); false with ERROR_IO_PENDING when it waits for pipeWait, or another code on failure.
// On the server endpoint a message longer than `size` fails with ERROR_MORE_DATA and the client is
// dropped, so it can never be answered.
bool pipeRead(PipeHandle pipe, void* buffer, uint32_t size, PipeOverlapped& overlapped);
bool pipeWrite(PipeHandle pipe, const void* data, uint32_t size, PipeOverlapped& overlapped);

// WaitForSingleObject on the record's event: WAIT_OBJECT_0 once the event is signalled (the
// operation has completed, or pipeSetEvent ran), WAIT_TIMEOUT after `ms`, WAIT_FAILED with the last
// error when the wait itself fails.
uint32_t pipeWait(PipeOverlapped& overlapped, uint32_t ms);

// GetOverlappedResult: the count of the completed operation in *count and true, or false with the
// operation's error code. Without `wait` a pending operation gives ERROR_IO_INCOMPLETE; with it the
// call waits for completion without limit.
bool pipeOverlappedResult(PipeHandle pipe, PipeOverlapped& overlapped, uint32_t* count, bool wait);

// CancelIo: the pending operation ends with ERROR_OPERATION_ABORTED (995) and its buffer is no
// longer used once this returns.
void pipeCancel(PipeHandle pipe, PipeOverlapped& overlapped);

// FlushFileBuffers: waits until the peer has read what was written, for at most 1000 ms (a peer
// that stopped reading must not hang the caller's close).
bool pipeFlush(PipeHandle pipe);

// CloseHandle of an endpoint: the client's connection, or the server's listening socket and client.
void pipeClose(PipeHandle pipe);

// CreateNamedPipeW for a message pipe with one instance. `inBufferSize` is only the platform's
// buffer hint: the longest message taken is the size of each pipeRead. Removes a socket file left
// by a process that died; a live owner of the name makes it fail with ERROR_PIPE_BUSY, and
// anything at the path that is not a socket with ERROR_ALREADY_EXISTS.
PipeHandle pipeCreateServer(std::string_view pipePath, uint32_t inBufferSize);

// ConnectNamedPipe with the record: true never (as for an overlapped connect); false with
// ERROR_PIPE_CONNECTED when a client is there already, ERROR_IO_PENDING when pipeWait will accept
// the next one, another code on failure. Clients of other user ids are dropped on the way.
bool pipeConnectClient(PipeHandle server, PipeOverlapped& overlapped);

// DisconnectNamedPipe: drops the current client so that the next one can connect.
bool pipeDisconnectClient(PipeHandle server);

// DeleteFileW of a pipe path: removes the socket file unless a live server still answers on it.
bool pipeDeletePath(std::string_view pipePath);

// Where the endpoints' warnings go (a refused client or server). The connection layer points it at
// the log; until then lines go to standard error.
using PipeWarningSink = void (*)(const char* text);
void setPipeWarningSink(PipeWarningSink sink);
