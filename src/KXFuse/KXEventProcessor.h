// The file system as the agent client's background threads see it. KXFileSystem is the only
// implementation; the observer, the click service and the auto-delete thread reach the tree through
// nothing else, so the client library does not depend on the engine.
//
// Which slots take the file-system mutex matters for deadlocks: processClickEvent,
// processKXEvent, checkCachedFile, isFileOpen and eventStreamConnected take it; checkAgentAlive,
// getFileById and setDownloadTimeout take none and may be called while the file system is still
// being constructed.
#pragma once

#include <cstdint>

#include "KXFuse/ClickMessage.h"

class KXFile;
namespace Json {
class Value;
}

class KXEventProcessor {
public:
    // The click service, once per 8-byte message. Takes the file-system mutex; never throws.
    virtual void processClickEvent(ClickMessage& message) = 0;

    // The observer, once per event read from the agent's stream. Takes the file-system mutex.
    virtual void processKXEvent(Json::Value& event) = 0;

    // The observer, at the end of every step on the stream (also when it is stopping). No lock.
    virtual void checkAgentAlive() = 0;

    // The node for an agent file id, or null. No lock of the file system: the node may leave the
    // tree as soon as this returns, so callers on the background threads must not dereference it
    // (see checkCachedFile).
    virtual KXFile* getFileById(uint32_t fileId) = 0;

    // The agent's setting for how long a read waits for a download. No lock; may arrive before
    // the file system's construction has finished.
    virtual void setDownloadTimeout(uint32_t seconds) = 0;

    virtual ~KXEventProcessor();

    // The auto-delete pass's one way into the tree. Runs entirely under the file-system mutex, so
    // an event that removes the node at the same time either happens before (the file is not
    // found) or after (the flags have been read or cleared), and no freed node is touched.
    // Answers whether the tree knows the file and its cached flag is set, as it was before the
    // call. With clearFlags set (the agent has removed the local copy) it also clears the node's
    // cached and local-copy flags when the tree still knows the file; a file that has left the
    // tree is left alone. Never throws.
    virtual bool checkCachedFile(uint32_t fileId, bool clearFlags) = 0;

    // Whether a handle of the drive holds the file open, counted in memory. The open counts in
    // fuse.sqlite are bookkeeping whose failures are dropped, so the auto-delete pass asks this
    // before it has a local copy removed. Takes the file-system mutex; never throws.
    virtual bool isFileOpen(uint32_t fileId) = 0;

    // The observer, each time its event stream has been opened, also again after a break: the
    // agent may have restarted meanwhile and lost what it was asked for. Takes the file-system
    // mutex; never throws.
    virtual void eventStreamConnected() {}
};
