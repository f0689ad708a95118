// The in-memory file tree: one node per space folder, folder and file the system knows, whether it
// has a local copy or exists only in the agent's records. Nodes are found through three global
// caches (by inode, by agent file id, and the local holding folder of each space); folders list
// their children by inode number and do not own them. Nodes are made and deleted only through the
// root folder's operations; the one KXRootFolder belongs to the file-system object.
//
// Lock order (never take an earlier lock while holding a later one; none is recursive):
//   1. the file-system mutex (owned by the engine, not by the tree: the callers of every tree
//      operation hold it, except getFileById from the auto-delete thread and clear during
//      teardown);
//   2. g_fileTreeMutex;
//   3. the folder mutexes, the root's first, then down the tree, a parent's before its child's;
//   4. g_inodeCounterMutex;
//   5. the log mutex.
// Every change of the three caches is made under both the file-system mutex and g_fileTreeMutex,
// so a reader holding either one sees no change in progress. A folder's child list changes only
// under that folder's mutex (and the file-system mutex); a reader holds either. Node fields change
// only under the file-system mutex. Operations that run with g_fileTreeMutex already held use the
// forms that do not take it (newFile, deleteFile, getInodeUnlocked, KXFolder::removeFile).
//
// Every failure is a KXFSException with source file "KXFile"; lookups report a missing node as
// nullptr, never as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix.h"

// The inode counter and the number of node objects alive (the root included), both guarded by
// g_inodeCounterMutex. Numbers are handed out from 1 and never reused; 0xFFFFFFFF is never given.
extern uint32_t g_nextInode;
extern int32_t g_liveFileCount;
extern std::mutex g_inodeCounterMutex;

// The tree's caches, all guarded by g_fileTreeMutex for writers (see the lock rule above).
class KXFile;
extern std::mutex g_fileTreeMutex;
// Every node except the root (inode 1 is answered without it).
extern std::map<uint32_t, KXFile*> g_filesByInode;
// Agent file id to inode, one entry per id, for every node whose agent file id is not 0.
extern std::map<uint32_t, uint32_t> g_inodesByFileId;
// Space id to the local folder that holds the space's folder, always ending in '/'.
extern std::map<uint32_t, std::string> g_spacePaths;

// One entry of a folder listing.
struct DirEntry {
    std::string name;  // UTF-8
    KXStat stat{};
};

// The state of one open folder listing. It holds inode numbers only; each entry is looked up when
// it is read. The snapshot is taken when offset 0 is read, so a listing read in several calls
// neither repeats nor skips entries while the folder changes.
struct DirHandle {
    uint32_t parentInode = 0;
    uint32_t inode = 0;
    std::vector<uint32_t> snapshot;
};

// A file node, and the base of the folder classes. The agent client and the engine read the
// fields through the accessors and set the state flags, always under the file-system mutex.
class KXFile {
public:
    // Takes the next inode number; throws ENOSPC "File ID rollover" when they are used up, in
    // which case no node exists and the live count is unchanged. An empty name is logged
    // "Bad name" and kept.
    KXFile(uint32_t parentInode, const std::string& name);
    KXFile(const KXFile&) = delete;
    KXFile& operator=(const KXFile&) = delete;

    // Virtual slots, in this order.
    virtual void setSpaceId(uint32_t spaceId);
    virtual ~KXFile();
    virtual bool isRoot() const { return false; }
    virtual bool isFolder() const { return false; }
    // A file has no children to load: false.
    virtual bool isLoaded() const { return false; }

    uint32_t parentInode() const { return m_parentInode; }
    uint32_t inode() const { return m_inode; }
    uint32_t spaceId() const { return m_spaceId; }
    uint32_t fileId() const { return m_fileId; }
    bool hasLocalCopy() const { return m_hasLocalCopy; }
    bool isClicked() const { return m_clicked; }
    bool isCached() const { return m_cached; }
    bool isDownloadRequested() const { return m_downloadRequested; }
    const std::string& name() const { return m_name; }
    uint32_t mode() const { return m_mode; }
    uint32_t size() const { return m_size; }
    int64_t accessTime() const { return m_atime; }
    int64_t modificationTime() const { return m_mtime; }
    int64_t changeTime() const { return m_ctime; }

    void setHasLocalCopy(bool value) { m_hasLocalCopy = value; }
    // Once set, the clicked flag stays set for the node's life.
    void setClicked() { m_clicked = true; }
    void setCached(bool value) { m_cached = value; }
    void setDownloadRequested(bool value) { m_downloadRequested = value; }

    // The node keeps its place in its folder: a caller that renames then calls
    // KXRootFolder::moveFile, which puts it at the place of its new name.
    void setName(const std::string& name);
    // Mode, size and the three times from the record; nothing else (the local-copy flag neither).
    void setStat(const KXStat& st);
    // As setStat, field by field; true when any field differed.
    bool updateStat(const KXStat& st);
    // Values from the agent: the permission bits (low 12) of mode replace the node's, its type,
    // hidden and system bits stay; the low 32 bits of size; times in milliseconds, truncated to
    // seconds. True when any field changed.
    bool setAttributes(int mode, uint64_t timeMillis, uint64_t size);
    // The same with the three times in whole seconds, which may lie before 1970.
    bool setAttributesAt(int mode, int64_t seconds, uint64_t size);
    // Gives the node its ids; throws 888 when it already has an agent file id. The space id is
    // set on this node only, never on a folder's children.
    void setKestrelixIds(uint32_t spaceId, uint32_t fileId);
    // The stat record built from the node: low 16 bits of the inode, link count 2 for folders.
    void getStat(KXStat& st) const;

    // Appends the node's tree path ('/Docs/a/b.txt'); the caller holds the tree mutex or the
    // file-system mutex.
    void appendTreePath(std::string& out) const;
    // On a folder node, with the file-system mutex held and the tree mutex NOT held: the node's
    // real path, creating the local folders missing on the way (up to the nearest ancestor with a
    // local copy). Folders made before a failure stay, with their stats and local-copy flags.
    void createLocalPath(std::string& out);
    // Removes and deletes this node and its subtree from its parent; a space folder is left alone
    // (they leave through removeSpace). The node is gone when this returns.
    void removeFromParent();
    // Takes the node's agent file id out of g_inodesByFileId and sets it to 0.
    void clearFileId();

protected:
    // Takes the node's own entry out of g_inodesByFileId (an entry another node made for the same
    // id stays with that node) and sets the id to 0. Tree mutex held by the caller.
    void dropFileId();
    // A folder's constructor sets its own mode after the file part is made.
    void setMode(uint32_t mode) { m_mode = mode; }
    void setParentInode(uint32_t inode) { m_parentInode = inode; }
    void setTimes(int64_t seconds) { m_atime = m_mtime = m_ctime = seconds; }

    friend class KXFolder;
    friend class KXRootFolder;

private:
    uint32_t m_parentInode;
    uint32_t m_inode = 0;
    uint32_t m_spaceId = 0;
    uint32_t m_fileId = 0;
    bool m_hasLocalCopy = false;
    bool m_clicked = false;
    bool m_cached = false;
    bool m_downloadRequested = false;
    std::string m_name;
    uint32_t m_mode = KX_S_IFREG;
    uint32_t m_size = 0;
    int64_t m_atime = 0;
    int64_t m_mtime = 0;
    int64_t m_ctime = 0;
};

// A folder: a file node plus the loaded flag, its own mutex and the inodes of its children, kept
// sorted by name byte by byte (unsigned bytes, a name that begins another sorts first).
class KXFolder : public KXFile {
public:
    KXFolder(uint32_t parentInode, const std::string& name);
    // Frees the child list only: the tree operations delete a folder's subtree before the folder.
    ~KXFolder() override;

    // Sets this folder's and every descendant's space id, each folder under its own mutex; does
    // nothing (and visits nobody) when the id is already this folder's.
    void setSpaceId(uint32_t spaceId) override;
    bool isFolder() const override { return true; }
    bool isLoaded() const override { return m_loaded; }
    // Folder loading sets it once, after the first complete load; it never goes back.
    void setLoaded() { m_loaded = true; }

    // Bisection over the child list, with the folder's mutex or the file-system mutex held. Gives
    // the child and its index, or nullptr and the index at which the name would be inserted.
    KXFile* findFile(const std::string& name, size_t& index) const;
    KXFile* findFile(std::string_view name, size_t& index) const;
    // The same under the folder's mutex.
    KXFile* getFile(const std::string& name);
    // The first child in list order with that space id (on the root: a space's folder).
    KXFile* getFileBySpaceId(uint32_t spaceId);
    // A copy of the child list, taken under the folder's mutex.
    std::vector<uint32_t> childInodes();
    size_t childCount();

    // Inserts the node at its sorted place, making this folder its parent and passing this
    // folder's space id (when not 0) down the node's subtree; EEXIST when the name is taken.
    void insertFile(KXFile* node);
    // The rename of a child within this folder: the node (already carrying its new name) moves to
    // the place of that name; a same-kind entry of that name is deleted with its subtree; a
    // kind conflict throws EISDIR or ENOTDIR and leaves the node out of the list (still cached).
    // Tree mutex held by the caller.
    void replaceFile(KXFile* node);
    // Takes the inode out of the child list (the folder's times become now); else nothing.
    void removeEntry(uint32_t inode);
    // Removes and deletes the node and its subtree, with the tree mutex and this folder's mutex
    // held by the caller.
    void removeFile(uint32_t inode);
    // removeFile under the tree mutex and the folder's mutex, both taken here.
    static void removeFileLocked(KXFolder* folder, uint32_t inode);
    // Removes and deletes every child, depth first, under this folder's mutex; tree mutex held.
    void removeAllFiles();
    // Appends the children's names in list order, separated by ", ".
    std::string& listFileNames(std::string& out);

    // Walks a path relative to this folder, holding each folder's mutex on the way. Without rest:
    // the node named, or nullptr. With rest: the deepest node matched and the unmatched part of
    // the path (no leading '/'). A file followed by '/' throws ENOTDIR. Tree mutex held by the
    // caller (or the file-system mutex).
    KXFile* findPath(const std::string& path);
    KXFile* findPath(const std::string& path, std::string& rest);

protected:
    KXFile* walkPath(std::string_view path, std::string* rest, int notDirLine);
    // Stamps modification and change time with the current time.
    void touch();
    // Takes the inode out of the child list and touches the folder; false when it was not there.
    // The folder's mutex is held by the caller.
    bool eraseChild(uint32_t inode);

    friend class KXFile;
    friend class KXRootFolder;

private:
    bool m_loaded = false;
    std::mutex m_mutex;
    std::vector<uint32_t> m_children;
};

// The root of the drive (inode 1, "/"); its children are exactly the space folders. It owns the
// tree: destroying it deletes every node still in it and reports any node still counted.
class KXRootFolder : public KXFolder {
public:
    KXRootFolder();
    ~KXRootFolder() override;

    bool isRoot() const override { return true; }
    bool isLoaded() const override { return true; }

    // Enters a space: its holding folder (a '/' is added when missing), its folder's name and its
    // id. False when the id is known already (nothing changes). A failure leaves no trace.
    bool addSpace(const std::string& holdingFolder, const std::string& name, uint32_t spaceId);
    // Removes the space's folder with its subtree (when there is one) and its g_spacePaths entry.
    void removeSpace(uint32_t spaceId);

    // A new node, in no cache and no folder yet; a local copy when a stat record is given.
    KXFile* createFile(uint32_t parentInode, const std::string& name, const KXStat* st,
                       bool isFolder, uint32_t spaceId, uint32_t fileId);
    // The same with the tree mutex held by the caller.
    KXFile* newFile(uint32_t parentInode, const std::string& name, const KXStat* st,
                    bool isFolder, uint32_t spaceId, uint32_t fileId);
    // Enters the node into the caches and the folder; takes it over: on failure it is destroyed
    // and the caches are as before.
    void addToCache(KXFolder* folder, KXFile* node);
    // Removes and deletes an empty folder or a file; ENOTEMPTY ("docs: a, b") for a folder with
    // children, which changes nothing.
    void removeFile(KXFolder* parent, uint32_t inode);
    // Erases the node from the caches and destroys it; its children must already be gone. Tree
    // mutex held by the caller. Static: the caches are global, and folders delete through it.
    static void deleteFile(KXFile* node);
    // Moves the node (already carrying its new name) from one folder to another, or renames it
    // within one. A same-kind entry of that name in the destination is deleted with its subtree;
    // a kind conflict throws EISDIR/ENOTDIR with nothing changed. The destination must not lie
    // inside the node's subtree.
    void moveFile(KXFolder* source, KXFolder* destination, KXFile* node);
    // KXFile::setKestrelixIds and the g_inodesByFileId entry (an existing entry for the id stays).
    void setKestrelixIds(KXFile* node, uint32_t spaceId, uint32_t fileId);

    // Path walks from the root under the tree mutex (see KXFolder::findPath).
    KXFile* findPath(const std::string& path);
    KXFile* findPath(const std::string& path, std::string& rest);
    // Whether the path relative to the folder names a node.
    bool exists(KXFolder* folder, const std::string& path);

    // Lookups; inode 1 is the root. Never throw.
    KXFile* getInode(uint32_t inode);
    KXFile* getInodeUnlocked(uint32_t inode);
    // Takes the tree mutex only: the auto-delete thread calls it without the file-system mutex.
    KXFile* getFileById(uint32_t fileId);

    // Appends the node's tree path (a node below the root).
    void getPath(const KXFile* node, std::string& out);
    // The node's real path on the local disk ("/" for the root).
    void realPath(const KXFile* node, std::string& out);
    // The real path of a tree path: the space is taken from the anchor, or else from the path's
    // first component; the rest of the path need not exist in the tree.
    void realPath(const std::string& path, std::string& out, const KXFile* anchor);
    // The space's holding folder; throws 888 when the space is unknown. Static: createLocalPath
    // reaches it from any node.
    static void spacePath(uint32_t spaceId, std::string& out);
    static void getSpacePath(uint32_t spaceId, std::string& out) { spacePath(spaceId, out); }

    // Fills the listing entry at offset (0 ".", 1 "..", n the snapshot's element n - 2); the
    // snapshot is taken at offset 0. False past the end.
    bool readDir(DirHandle& handle, int32_t offset, DirEntry& entry);

    // Removes and deletes every node below the root and empties the caches.
    void clear();
};
