// KXFileHandle: the state of one open of a file through the drive, kept in the host's file-info
// record from the create or open operation to the release operation. It remembers the inode,
// whether the file had a local copy at open, whether the calling process may trigger a download
// and whether anything was written; it opens the local copy lazily and brackets its life with
// KXFileSystem::openHandle and closeHandle, which feed the auto-delete bookkeeping.
//
// Reads and writes through the descriptor run outside the file-system mutex; the KXFileSystem
// operations the handle calls take that mutex themselves. Several requests of one handle may arrive
// together on different worker threads: the lazy open of the local copy is serialised by the
// handle's own lock (never the file-system mutex, so a slow open holds up no other file), and the
// descriptor is an atomic value, so a request that finds it open needs no lock. Never construct or
// destroy a handle while holding the file-system mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class KXFileSystem;

class KXFileHandle {
public:
    // When a local file's copy is opened.
    enum class LocalOpen {
        // In the constructor: the open operation tests descriptor() afterwards.
        AtOnce,
        // At the first read, write or truncation: for a file just created, whose failed open is
        // no error of the create, and which many programs close without writing (touch).
        OnFirstUse,
    };

    // Counts the open (openHandle) and, for a file local at open, opens the local copy as `when`
    // says.
    KXFileHandle(KXFileSystem& fileSystem, uint32_t inode, int openFlags, bool localAtOpen,
                 LocalOpen when = LocalOpen::AtOnce);
    // closeHandle, then closes a descriptor still open.
    ~KXFileHandle();

    KXFileHandle(const KXFileHandle&) = delete;
    KXFileHandle& operator=(const KXFileHandle&) = delete;

    // After a write: takes the local copy's stat into the node and confirms the file; then closes
    // the descriptor.
    void close();
    // KXFileSystem::download by inode.
    bool download();
    // Local at open, may download, or the file was clicked or is cached.
    bool mayRead();
    // Opens the local copy once; false with errno (EACCES without local copy).
    bool openLocal();
    // Keeps a descriptor of the local copy opened with this handle's access, before any request
    // can use the handle (the create's own, or the one the same open held before a rename): the
    // local open takes it instead of opening the copy again (which a copy without write bits
    // would refuse), as long as the copy has not been removed by then. The handle closes it.
    void keepDescriptor(int fd) { m_keptDescriptor = fd; }
    // Hands over the local descriptor (or a kept one not taken yet), -1 when there is none; the
    // handle then closes none.
    int releaseDescriptor();
    // The local copy's stat into the node, when the handle wrote.
    void updateStats();

    uint32_t inode() const { return m_inode; }
    int descriptor() const { return m_descriptor; }
    int openFlags() const { return m_openFlags; }
    bool isModified() const { return m_modified; }
    void setModified() { m_modified = true; }
    bool isLocalAtOpen() const { return m_localAtOpen; }
    bool mayDownload() const { return m_mayDownload; }
    void setMayDownload(bool value) { m_mayDownload = value; }
    const std::string& path() const { return m_path; }
    void setPath(const std::string& path) { m_path = path; }

private:
    // Closes the descriptor and a kept one not taken yet.
    void closeDescriptors();
    // The kept descriptor, or -1 with errno (ENOENT when the copy has been removed since); under
    // m_openMutex.
    int takeKeptDescriptor();

    KXFileSystem& m_fileSystem;
    uint32_t m_inode;
    std::atomic<int32_t> m_descriptor{-1};
    std::mutex m_openMutex;  // the lazy open in openLocal
    int32_t m_keptDescriptor = -1;  // see keepDescriptor, until openLocal takes it
    int32_t m_openFlags;
    bool m_modified = false;
    bool m_localAtOpen;
    bool m_mayDownload = false;
    std::string m_path;
};
