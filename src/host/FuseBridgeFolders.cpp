// The kit's folder, volume and named-stream listing events, and its mount and unmount events.
//
// A folder listing turns the table's offset-based readdir into the kit's one entry per call: the
// first call of a listing reads the whole folder into a DirListing sorted by the bytes of the
// names, kept in the listing's context word until the kit ends the listing; every further call
// hands out the next entry of that snapshot, and a restart rewinds over the same snapshot. A mask
// without wildcards is answered by one lookup instead of a read of the folder.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "host/FuseBridge.h"
#include "host/host_internal.h"
#include "kit/CallbackFileSystem.h"
#include "platform/kx_errno.h"
#include "platform/text.h"
#include "platform/win_error.h"

using host::check;
using host::fail;
using host::failResult;

namespace {

// Windows' "no more files", which like "file not found" ends a listing quietly.
constexpr uint32_t kNoMoreFiles = 18;

// The host's state of one folder listing.
struct DirListing {
    // The filler is handed just the listing as its buffer, so it reaches the operation table
    // through this pointer.
    FuseBridge* bridge = nullptr;
    std::map<std::string, KXStat> entries;  // std::string orders by unsigned bytes
    // The next entry to hand out; end() means the listing has nothing more to give.
    std::map<std::string, KXStat>::iterator cursor;
    // Set once a mask without wildcards has had its single answer, so that the next call finds
    // nothing.
    bool answered = false;
    // Makes the filler end the read after one stored entry, which is enough to prove a folder is
    // not empty.
    bool stopAtFirst = false;
    // The folder alone, with the mask split off; the filler joins it with a name to look up
    // attributes.
    std::string folderPath;
    bool hasMask = false;
    std::string mask;

    // Starting at end() means a listing whose folder was never read finds nothing. Insertions into
    // a std::map leave end() valid and unmoved, so the cursor must be set to begin() after the
    // read.
    DirListing() : cursor(entries.end()) {}
};

// The state of one listing of a file's named streams.
struct StreamListing {
    // Zero-terminated names one behind the other, in memory from malloc, hence the free in the
    // destructor. Position is the byte offset of the next name and size the number of bytes filled
    // in.
    char* list = nullptr;
    int32_t position = 0;
    int32_t size = 0;
    ~StreamListing() { free(list); }
};

// Chooses between a single lookup and a read of the folder; a null mask counts as having no
// wildcards.
bool hasWildcards(const char16_t* mask) {
    for (const char16_t* c = mask; c != nullptr && *c != 0; ++c) {
        if (*c == u'*' || *c == u'?') {
            return true;
        }
    }
    return false;
}

// Counts UTF-16 units, not characters: a surrogate pair counts as 2, and a null text as 0.
size_t length16(const char16_t* text) {
    size_t n = 0;
    while (text != nullptr && text[n] != 0) {
        ++n;
    }
    return n;
}

// The filler readdir calls once per entry: 0 asks for more, 1 ends the listing.
int dirFiller(void* buffer, const char* name, const KXStat* st, int32_t) {
    DirListing* listing = static_cast<DirListing*>(buffer);
    if (listing == nullptr) {
        return 1;
    }
    // Left out before anything is stored, so a folder that reports just these two still leaves the
    // entries empty for onQueryDirectoryEmpty.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return 0;
    }
    if (!listing->hasMask || wildcardMatch(name, listing->mask.c_str())) {
        KXStat record{};
        if (st != nullptr) {
            record = *st;
        } else {
            // readdir gave no attributes, so they are asked for by path. An entry whose lookup
            // fails is dropped and the read goes on, so that one bad name does not fail the whole
            // listing.
            record.nlink = 1;
            const FuseOperations& ops = listing->bridge->operations();
            if (ops.getattr != nullptr &&
                ops.getattr(joinPath(listing->folderPath, name).c_str(), &record) < 0) {
                return 0;
            }
        }
        listing->entries.emplace(name, record);  // a name already there keeps its first record
    } else {
        return 0;
    }
    return listing->stopAtFirst ? 1 : 0;
}

void fillInformation(const KXStat& st, uint64_t* creationTime, uint64_t* lastAccessTime,
                     uint64_t* lastWriteTime, uint64_t* changeTime, int64_t* endOfFile,
                     int64_t* allocationSize, uint64_t* fileId, uint32_t* fileAttributes) {
    KitFileInformation info = statToFileInformation(st);
    *creationTime = info.creationTime;
    *lastAccessTime = info.lastAccessTime;
    *lastWriteTime = info.lastWriteTime;
    *changeTime = info.changeTime;
    *endOfFile = info.endOfFile;
    *allocationSize = info.allocationSize;
    *fileId = info.fileId;
    *fileAttributes = info.attributes;
}

// Fills in defaults before statfs runs. With f_frsize at 1, an entry that leaves it alone has its
// block counts taken as bytes; a f_fsid that is not written stays 0.
FuseStatvfs preparedStatvfs(CallbackFileSystem* sender) {
    FuseStatvfs st{};
    st.f_bsize = sender->GetBytesPerSector();
    st.f_frsize = 1;
    st.f_namemax = 260;
    return st;
}

}  // namespace

// Hands out at most one entry per call. Returning with fileFound false and no failure tells the
// kit that the listing is over; the listing itself stays in the context until
// onCloseDirectoryEnumeration deletes it.
void FuseBridge::onEnumerateDirectory(
    CallbackFileSystem* sender, CBFileInfo* directoryInfo, CBHandleInfo* handleInfo,
    CBDirectoryEnumerationInfo* enumerationInfo, const char16_t* mask, int32_t, bool restart,
    bool* fileFound, char16_t* fileName, uint32_t* fileNameLength, char16_t* shortFileName,
    uint32_t* shortFileNameLength, uint64_t* creationTime, uint64_t* lastAccessTime,
    uint64_t* lastWriteTime, uint64_t* changeTime, int64_t* endOfFile, int64_t* allocationSize,
    uint64_t* fileId, uint32_t* fileAttributes) {
    (void)handleInfo;
    FuseBridge& bridge = of(sender);
    const FuseOperations& ops = bridge.ops_;
    DirListing* listing = static_cast<DirListing*>(enumerationInfo->GetContext());
    FuseFileInfo* folderRecord = static_cast<FuseFileInfo*>(directoryInfo->GetContext());
    // An empty mask asks for every name, as "*" does.
    bool exact = length16(mask) > 0 && !hasWildcards(mask);
    *fileFound = false;

    if (restart && listing != nullptr) {
        // Only the cursor moves: the listing exists, so readdir does not run again and changes
        // made to the folder since the first call do not show.
        listing->cursor = listing->entries.begin();
        // A restarted lookup answers again, as a restarted listing shows its entries again.
        listing->answered = false;
    }
    bool first = listing == nullptr;
    if (first) {
        std::string path;
        // Folder and mask are converted as one path, which splitLastComponent below takes apart
        // again. This comes before the allocation, so a failed conversion leaves no listing
        // behind.
        uint32_t code = toUtf8Path(directoryInfo->GetPath(), mask, &path);
        if (code != 0) {
            fail(code);
        }
        listing = new DirListing;
        listing->bridge = &bridge;
        // Stored before the steps that can still fail: the context then owns the listing, and the
        // close of the enumeration frees it even when this call throws.
        enumerationInfo->SetContext(listing);
        listing->hasMask = splitLastComponent(&path, &listing->mask);
        listing->folderPath = std::move(path);
    }

    if (!listing->answered) {
        if (exact) {
            std::u16string joined = joinPathW(directoryInfo->GetPath(), mask);
            uint32_t links = 1;
            // A failing lookup leaves through an exception, before answered is set. The link count
            // goes into a local because a listing has no place for it.
            onGetFileInfo(sender, joined.c_str(), fileFound, creationTime, lastAccessTime,
                          lastWriteTime, changeTime, endOfFile, allocationSize, fileId,
                          fileAttributes, &links, shortFileName, shortFileNameLength, nullptr,
                          nullptr);
            // The name as the caller spelled it, cut to the kit's limit, without a terminator.
            uint32_t units = static_cast<uint32_t>(length16(mask));
            if (units > sender->GetFileNameLimit()) {
                units = sender->GetFileNameLimit();
            }
            memcpy(fileName, mask, units * sizeof(char16_t));
            *fileNameLength = units;
            *fileFound = true;
        } else {
            bool listed = true;
            // Later calls skip the read and go straight to the cursor. The folder's record from
            // its open is passed along, so readdir can use the handle that opendir left there.
            if (first && ops.readdir != nullptr) {
                int32_t result =
                    ops.readdir(listing->folderPath.c_str(), listing, &dirFiller, 0, folderRecord);
                if (result != 0) {
                    uint32_t code = errnoToWin32Error(result);
                    if (code != ERROR_FILE_NOT_FOUND && code != kNoMoreFiles) {
                        fail(code);
                    }
                    // Entries gathered before the error are not handed out: the cursor still
                    // stands at end(), so this call and further ones without a restart find
                    // nothing.
                    listed = false;  // the listing ends with nothing found
                }
                if (listed) {
                    listing->cursor = listing->entries.begin();
                }
            }
            if (listed && listing->cursor != listing->entries.end()) {
                std::u16string name = utf8ToUtf16(listing->cursor->first);
                // One unit is kept for the terminator: with a limit of 260, a name of 259 units
                // passes and one of 260 fails.
                if (name.size() + 1 > sender->GetFileNameLimit()) {
                    fail(HOST_ERROR_INSUFFICIENT_BUFFER);
                }
                memcpy(fileName, name.data(), name.size() * sizeof(char16_t));
                // The terminator is written but not counted in the length.
                fileName[name.size()] = 0;
                *fileNameLength = static_cast<uint32_t>(name.size());
                fillInformation(listing->cursor->second, creationTime, lastAccessTime,
                                lastWriteTime, changeTime, endOfFile, allocationSize, fileId,
                                fileAttributes);
                *fileFound = true;
                ++listing->cursor;
            }
        }
    }
    // For a mask such as "a.txt", call 1 answers and sets this, and call 2 finds nothing. With
    // wildcards it stays false, and the cursor decides when the listing ends.
    listing->answered = exact;
}

void FuseBridge::onCloseDirectoryEnumeration(CallbackFileSystem*, CBFileInfo*,
                                             CBDirectoryEnumerationInfo* enumerationInfo) {
    // The context is null when no listing was started, and deleting null does nothing.
    delete static_cast<DirListing*>(enumerationInfo->GetContext());
    enumerationInfo->SetContext(nullptr);
}

// Reads the folder through the same filler as a listing, but into a local DirListing without a
// mask that stops at the first stored entry.
void FuseBridge::onQueryDirectoryEmpty(CallbackFileSystem* sender, CBFileInfo*,
                                       const char16_t* fileName, bool* isEmpty) {
    // Never fails the request: whatever goes wrong counts as a folder that is not empty, which
    // the kit refuses to remove.
    *isEmpty = false;
    FuseBridge& bridge = of(sender);
    const FuseOperations& ops = bridge.ops_;
    try {
        std::string path;
        if (toUtf8Path(nullptr, fileName, &path) != 0) {
            return;
        }
        DirListing listing;
        listing.bridge = &bridge;
        listing.folderPath = path;
        listing.stopAtFirst = true;
        // A temporary record that carries the handle from opendir through readdir to releasedir;
        // it is independent of any record held by an open of the folder.
        FuseFileInfo record{};
        if (ops.opendir != nullptr && ops.opendir(path.c_str(), &record) < 0) {
            return;
        }
        bool empty = false;
        // The inner try keeps an exception from the read, such as a failed allocation in the
        // filler, from skipping the releasedir below.
        try {
            if (ops.readdir != nullptr) {
                // Both conditions are needed: a read that failed early also leaves no entries, and
                // must not pass for an empty folder.
                empty = ops.readdir(path.c_str(), &listing, &dirFiller, 0, &record) == 0 &&
                        listing.entries.empty();
            }
        } catch (...) {
            empty = false;
        }
        if (ops.releasedir != nullptr) {
            ops.releasedir(path.c_str(), &record);
        }
        *isEmpty = empty;
    } catch (...) {
        *isEmpty = false;
    }
}

// Without a statfs entry the kit's values are left as they came in.
void FuseBridge::onGetVolumeSize(CallbackFileSystem* sender, uint64_t* totalSectors,
                                 uint64_t* freeSectors) {
    const FuseOperations& ops = of(sender).ops_;
    if (ops.statfs == nullptr) {
        return;
    }
    FuseStatvfs st = preparedStatvfs(sender);
    check(ops.statfs("/", &st));
    if (st.f_bsize == 0) {
        fail(HOST_ERROR_INVALID_PARAMETER);  // the disk's statistics could not be had
    }
    // The product is formed in 64 bits before the division, which drops any partial sector. For
    // example, 1000 blocks of 4096 bytes with 512-byte sectors give 4096000 / 512 = 8000 sectors.
    uint64_t sector = sender->GetBytesPerSector();
    *totalSectors = static_cast<uint64_t>(st.f_frsize) * st.f_blocks / sector;
    *freeSectors = static_cast<uint64_t>(st.f_frsize) * st.f_bfree / sector;
}

void FuseBridge::onGetVolumeId(CallbackFileSystem* sender, uint32_t* volumeId) {
    const FuseOperations& ops = of(sender).ops_;
    if (ops.statfs == nullptr) {
        return;
    }
    FuseStatvfs st = preparedStatvfs(sender);
    check(ops.statfs("\\", &st));
    *volumeId = st.f_fsid;
}

// The kit's buffer must hold kLabelUnits units, since all of them are written: the label first,
// then zeros. A label that fills them all has no terminator within them.
void FuseBridge::onGetVolumeLabel(CallbackFileSystem* sender, char16_t* label) {
    if (label == nullptr) {
        return;
    }
    FuseBridge& bridge = of(sender);
    // Held for the whole copy, so that a change made under the same lock cannot mix two labels.
    std::lock_guard<std::mutex> lock(bridge.labelMutex_);
    size_t i = 0;
    for (; i < kLabelUnits && bridge.label_[i] != 0; ++i) {
        label[i] = bridge.label_[i];
    }
    for (; i < kLabelUnits; ++i) {
        label[i] = 0;
    }
}

void FuseBridge::onSetVolumeLabel(CallbackFileSystem* sender, const char16_t* label) {
    of(sender).storeLabel(label);
}

void FuseBridge::onStorageMounted(CallbackFileSystem* sender) {
    FuseBridge& bridge = of(sender);
    if (bridge.ops_.init != nullptr) {
        // init works on a copy, so whatever it changes there does not reach connInfo_. Its return
        // value is kept as the private data that destroy receives at unmount.
        FuseConnInfo conn = bridge.connInfo_;
        bridge.context_.privateData = bridge.ops_.init(&conn);
    }
}

void FuseBridge::onStorageUnmounted(CallbackFileSystem* sender) {
    FuseBridge& bridge = of(sender);
    if (bridge.ops_.destroy != nullptr) {
        bridge.ops_.destroy(bridge.context_.privateData);
    }
    // Set last, so that a thread waiting for the event wakes after destroy has returned.
    bridge.stopEvent_.set();
}

// The first call fetches all names into a StreamListing kept in the context; each call then hands
// out one name and asks for that stream's size.
void FuseBridge::onListNamedStreams(CallbackFileSystem* sender, CBFileInfo* fileInfo, CBHandleInfo*,
                                    CBNamedStreamsEnumerationInfo* enumerationInfo,
                                    char16_t* streamName, uint32_t* streamNameLength,
                                    int64_t* streamSize, int64_t* streamAllocationSize,
                                    bool* namedStreamFound) {
    const FuseOperations& ops = of(sender).ops_;
    *namedStreamFound = false;
    StreamListing* listing = static_cast<StreamListing*>(enumerationInfo->GetContext());
    // A listing ends when a call finds nothing, also when it fails.
    auto endListing = [&] {
        // The lambda captures listing by reference, so it also frees one allocated later in this
        // call. Clearing the context keeps the close event from deleting it a second time.
        delete listing;
        enumerationInfo->SetContext(nullptr);
    };
    try {
        std::string path;
        uint32_t code = toUtf8Path(nullptr, fileInfo->GetPath(), &path);
        if (code != 0) {
            fail(code);
        }
        if (listing == nullptr) {
            listing = new StreamListing;
            enumerationInfo->SetContext(listing);
            if (ops.listNamedStreams != nullptr) {
                // A null buffer asks for the size needed; the second call fills the memory. A size
                // of 0 leaves the list null, so nothing is found.
                int32_t size = check(ops.listNamedStreams(path.c_str(), nullptr, 0));
                if (size > 0) {
                    listing->list = static_cast<char*>(malloc(static_cast<size_t>(size)));
                    if (listing->list == nullptr) {
                        fail(HOST_ERROR_OUTOFMEMORY);
                    }
                    int32_t got = check(ops.listNamedStreams(path.c_str(), listing->list, size));
                    // The list can grow between the two calls, so the size is capped at what was
                    // allocated: 26 bytes reported for a buffer of 20 count as 20.
                    listing->size = got < size ? got : size;
                }
            }
        }
        if (listing->list != nullptr && listing->position < listing->size) {
            const char* name = listing->list + listing->position;
            // Bounded by the bytes left, so a last name without its terminator is not read past
            // the end of the buffer.
            size_t nameBytes =
                strnlen(name, static_cast<size_t>(listing->size - listing->position));
            std::string text(name, nameBytes);
            // The kit gets the full Windows form: "abc" becomes ":abc:$DATA", 10 units, which
            // needs 22 bytes with the terminator and is reported as 20.
            std::u16string wide = u":" + utf8ToUtf16(text) + u":$DATA";
            // The kit's length is in bytes; a name that does not fit its buffer ends the
            // listing with the buffer-too-small code.
            if ((wide.size() + 1) * sizeof(char16_t) > *streamNameLength) {
                fail(HOST_ERROR_INSUFFICIENT_BUFFER);
            }
            memcpy(streamName, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
            *streamNameLength = static_cast<uint32_t>(wide.size() * sizeof(char16_t));
            int64_t size = 0;
            if (ops.getNamedStream != nullptr) {
                int32_t result = check(ops.getNamedStream(path.c_str(), text.c_str(), nullptr, 0));
                size = result;
            }
            *streamSize = size;
            *streamAllocationSize = size;
            *namedStreamFound = true;
            // Steps over the name and its terminator: in a list of 7 bytes holding "abc" and "de",
            // the position goes 0, 4, 7, and at 7 the next call finds nothing.
            listing->position += static_cast<int32_t>(nameBytes) + 1;
        }
    } catch (...) {
        // Frees the listing first, then passes the exception on so that the request still fails
        // with its code.
        endListing();
        throw;
    }
    if (!*namedStreamFound) {
        endListing();
    }
}

void FuseBridge::onCloseNamedStreamsEnumeration(CallbackFileSystem*, CBFileInfo*,
                                                CBNamedStreamsEnumerationInfo* enumerationInfo) {
    // Finds a listing here only when the kit stops before the end; one that ran out or failed has
    // already cleared the context.
    delete static_cast<StreamListing*>(enumerationInfo->GetContext());
    enumerationInfo->SetContext(nullptr);
}
