// The folder, volume and stream-listing handlers: listings through the real kit on a real mount
// (order, restart over the same snapshot, masks), and, called with the kit's arguments, the
// single-name lookup, the emptiness question, the volume queries and the named-stream listing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kit/CallbackFileSystem.h"
#include "platform/text.h"
#include "support/host_fixture.h"

namespace {

using hosttest::HostTest;

// Reads from the stream's current position to its end and leaves it open, so a caller can rewind
// and read again. The names stay in the order the drive gave them, because that order is part of
// what the tests check.
std::vector<std::string> listNames(DIR* d) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

// A folder that cannot be opened gives one name holding the error text in angle brackets, so a
// failed comparison prints the reason instead of an empty list.
std::vector<std::string> list(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        return {"<" + std::string(strerror(errno)) + ">"};
    }
    std::vector<std::string> names = listNames(d);
    closedir(d);
    return names;
}

// The tests here work in two ways: list() goes through a real mount, while enumerate() calls the
// handler directly. A direct call on a folder needs the kit's own record of it, so such a test
// calls captureFolder() before mount(), lists the folder once, then calls openFolderRecord().
class HostFolders : public HostTest {
protected:
    // One enumeration call as the kit makes it; the name it found ("" when none).
    std::string enumerate(CBFileInfo* folder, CBDirectoryEnumerationInfo* listing,
                          const char16_t* mask, bool restart = false,
                          uint32_t* attributes = nullptr) {
        bool found = false;
        // No capacity is passed to the handler, as length goes in as 0. A name must therefore fit
        // these 261 units by the handler's own limit, which the over-long name test exercises.
        char16_t name[261] = {};
        uint32_t length = 0, shortLength = 0, attrs = 0;
        char16_t shortName[14] = {};
        uint64_t t[4];
        int64_t eof = 0, alloc = 0;
        uint64_t id = 0;
        // The position in the listing is kept in the listing object, so successive calls must pass
        // the same one to move forward. If the handler throws, the exception goes straight to the
        // test and *attributes is not written.
        FuseBridge::onEnumerateDirectory(bridge.kit(), folder, nullptr, listing, mask, 0, restart,
                                         &found, name, &length, shortName, &shortLength, &t[0],
                                         &t[1], &t[2], &t[3], &eof, &alloc, &id, &attrs);
        if (attributes != nullptr) {
            *attributes = attrs;
        }
        return found ? utf16ToUtf8(std::u16string(name, length)) : "";
    }

    // A CBFileInfo with the kit's path of a folder, taken from a real enumeration on the mount,
    // carrying a record of its own with an open directory handle. The handler runs on the kit's
    // workers, so what it shares with the test is under captureMutex_.
    void captureFolder() {
        // Takes the place of the kit's enumeration handler and forwards each call to the real one.
        // The lambda holds this, so the fixture must outlive the mount.
        bridge.kit()->SetOnEnumerateDirectory(
            [this](CallbackFileSystem* s, CBFileInfo* d, CBHandleInfo* h,
                   CBDirectoryEnumerationInfo* e, const char16_t* m, int32_t i, bool r, bool* f,
                   char16_t* n, uint32_t* nl, char16_t* sn, uint32_t* snl, uint64_t* c, uint64_t* a,
                   uint64_t* w, uint64_t* ch, int64_t* eof, int64_t* al, uint64_t* id,
                   uint32_t* at) {
                std::u16string mask;
                {
                    // The lock covers only the copying, not the forwarded call. The mask is copied
                    // to a local string so that the pointer handed on stays valid even if the test
                    // calls setMask() meanwhile.
                    std::lock_guard<std::mutex> lock(captureMutex_);
                    if (!captured_) {
                        captured_ = true;
                        folderInfo = *d;
                        // The copy still points at the mount's own record, which goes away when
                        // the folder is closed. Pointing it at folderRecord keeps later direct
                        // calls independent of the mount's handles.
                        folderInfo.SetContext(&folderRecord);
                    }
                    mask = maskOverride;
                }
                const char16_t* use = mask.empty() ? m : mask.c_str();
                FuseBridge::onEnumerateDirectory(s, d, h, e, use, i, r, f, n, nl, sn, snl, c, a, w,
                                                 ch, eof, al, id, at);
            });
    }
    void openFolderRecord(const std::string& modelPath) {
        // Opens the folder on the operation table itself, past the kit, so no kit close will
        // release this handle: the test must call ops.releasedir. A failed assertion here ends
        // only this helper, not the test that called it.
        folderRecord = FuseFileInfo{};
        ASSERT_EQ(ops.opendir(modelPath.c_str(), &folderRecord), 0);
    }

    // The mask replaces the kit's for each later listing on the mount, until an empty string gives
    // the kit's own mask back.
    void setMask(const std::u16string& mask) {
        std::lock_guard<std::mutex> lock(captureMutex_);
        maskOverride = mask;
    }
    // Once true, folderInfo is the test's: the handler fills it only once.
    bool captured() {
        // Taking the lock also makes the worker's writes to folderInfo visible to the test thread,
        // which then reads it without the lock.
        std::lock_guard<std::mutex> lock(captureMutex_);
        return captured_;
    }

    CBFileInfo folderInfo;
    FuseFileInfo folderRecord{};

private:
    std::mutex captureMutex_;
    std::u16string maskOverride;
    bool captured_ = false;
};

TEST_F(HostFolders, StarListsEveryEntryInByteOrder) {
    REQUIRE_FUSE();
    model::addFolder("/Space");
    for (const char* name : {"b.txt", "a.txt", "B.doc", "Z", "\xc3\xa4.txt", "ab"}) {
        model::addFile(std::string("/Space/") + name, "x");
    }
    model::addFolder("/Space/sub");
    model::addFolder("/Other");
    ASSERT_TRUE(mount()) << error;
    // Plain byte values decide: 'B' (0x42) and 'Z' (0x5A) come before 'a' (0x61), "a.txt" before
    // "ab" because '.' is 0x2E, and the name starting with 0xC3 comes last.
    EXPECT_EQ(list(path("/Space")), (std::vector<std::string>{"B.doc", "Z", "a.txt", "ab", "b.txt",
                                                              "sub", "\xc3\xa4.txt"}));
    // The root lists with "/" and looks its entries up as "/" + name when readdir gives no stat.
    model::setReaddirWithoutStat(true);
    EXPECT_EQ(list(path("")), (std::vector<std::string>{"Other", "Space"}));
    bool lookedUp = false;
    // Looks for the exact path: joining the root "/" to a name with another slash would give
    // "//Other" and not match.
    for (const auto& c : model::callsOf("getattr")) {
        lookedUp = lookedUp || c.path == "/Other";
    }
    EXPECT_TRUE(lookedUp);
    struct stat st;
    ASSERT_EQ(stat(path("/Space/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The kernel sends a release after the close has already returned, so the count of open
    // handles is waited for, not read once.
    EXPECT_TRUE(hosttest::waitFor([] { return model::liveHandles() == 0; }));
}

TEST_F(HostFolders, RestartShowsTheSameSnapshot) {
    REQUIRE_FUSE();
    model::addFolder("/Space");
    model::addFile("/Space/one");
    ASSERT_TRUE(mount()) << error;
    DIR* d = opendir(path("/Space").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(listNames(d), std::vector<std::string>{"one"});
    size_t reads = model::callsOf("readdir").size();
    // Added straight to the model, so the drive gets no request that could tell it of the change.
    // The rewound stream must still show only "one", while the fresh opendir at the end sees both.
    model::addFile("/Space/two");
    rewinddir(d);
    EXPECT_EQ(listNames(d), std::vector<std::string>{"one"});
    EXPECT_EQ(model::callsOf("readdir").size(), reads);  // no second read of the folder
    closedir(d);
    EXPECT_EQ(list(path("/Space")), (std::vector<std::string>{"one", "two"}));
}

TEST_F(HostFolders, MasksAndSingleNames) {
    REQUIRE_FUSE();
    model::addFolder("/Space");
    for (const char* name : {"a.txt", "b.TXT", "c.txt.bak", "d.txt", "Note"}) {
        model::addFile(std::string("/Space/") + name);
    }
    captureFolder();
    ASSERT_TRUE(mount()) << error;
    setMask(u"*.txt");  // compared case-sensitively
    // "b.TXT" drops out by case, and "c.txt.bak" because the mask must match the whole name, not a
    // part of it.
    EXPECT_EQ(list(path("/Space")), (std::vector<std::string>{"a.txt", "d.txt"}));
    setMask(u"");
    ASSERT_TRUE(captured());
    EXPECT_EQ(std::u16string(folderInfo.GetPath()), u"\\Space");
    openFolderRecord("/Space");

    // A name without wildcards: one lookup, the name as the caller spelled it, then nothing.
    {
        CBDirectoryEnumerationInfo listing;
        // An unchanged count afterwards proves that an exact name is answered by getattr alone,
        // without listing the folder.
        size_t reads = model::callsOf("readdir").size();
        uint32_t attributes = 0;
        EXPECT_EQ(enumerate(&folderInfo, &listing, u"Note", false, &attributes), "Note");
        EXPECT_EQ(attributes, 0x80u);
        // The second call must report the end; a caller that asks until nothing is found would
        // otherwise get the same name forever.
        EXPECT_EQ(enumerate(&folderInfo, &listing, u"Note"), "");
        EXPECT_EQ(model::callsOf("getattr").back().path, "/Space/Note");
        EXPECT_EQ(model::callsOf("readdir").size(), reads);
        // A restart answers again.
        EXPECT_EQ(enumerate(&folderInfo, &listing, u"Note", true), "Note");
        FuseBridge::onCloseDirectoryEnumeration(bridge.kit(), &folderInfo, &listing);
        EXPECT_EQ(listing.GetContext(), nullptr);
    }
    {
        CBDirectoryEnumerationInfo listing;
        try {
            // Differs from "Note" only in case. A missing exact name is an error, code 2, and not
            // an empty listing.
            enumerate(&folderInfo, &listing, u"note");
            ADD_FAILURE() << "a missing name was found";
        } catch (const ECBFSConnectError& e) {
            EXPECT_EQ(e.GetCode(), 2);
        }
        // The listing is closed after a failure too, since the handler may have attached its state
        // before it threw.
        FuseBridge::onCloseDirectoryEnumeration(bridge.kit(), &folderInfo, &listing);
    }
    {
        CBDirectoryEnumerationInfo listing;
        try {
            enumerate(&folderInfo, &listing, u"a:b");
            ADD_FAILURE() << "a colon in the mask was accepted";
        } catch (const ECBFSConnectError& e) {
            EXPECT_EQ(e.GetCode(), 123);
        }
        FuseBridge::onCloseDirectoryEnumeration(bridge.kit(), &folderInfo, &listing);
    }
    // '?' takes one byte.
    {
        CBDirectoryEnumerationInfo listing;
        // Only "b.TXT" fits: "a.txt" and "d.txt" have one byte before the dot as well, but their
        // extension differs in case.
        EXPECT_EQ(enumerate(&folderInfo, &listing, u"?.TXT"), "b.TXT");
        EXPECT_EQ(enumerate(&folderInfo, &listing, u"?.TXT"), "");
        FuseBridge::onCloseDirectoryEnumeration(bridge.kit(), &folderInfo, &listing);
    }
    ops.releasedir("/Space", &folderRecord);
}

TEST_F(HostFolders, ReaddirFailuresAndOverlongNames) {
    REQUIRE_FUSE();
    model::addFolder("/Space");
    model::addFile("/Space/" + std::string(300, 'x'));
    model::addFile("/Space/a");
    captureFolder();
    ASSERT_TRUE(mount()) << error;
    // Run only so that the handler captures the folder; the names are not checked here.
    list(path("/Space"));
    ASSERT_TRUE(captured());
    openFolderRecord("/Space");
    {
        // The first entry in byte order is "a"; the over-long name after it does not fit.
        CBDirectoryEnumerationInfo listing;
        EXPECT_EQ(enumerate(&folderInfo, &listing, u"*"), "a");
        try {
            enumerate(&folderInfo, &listing, u"*");
            ADD_FAILURE() << "an over-long name was handed out";
        } catch (const ECBFSConnectError& e) {
            EXPECT_EQ(e.GetCode(), 122);
        }
        FuseBridge::onCloseDirectoryEnumeration(bridge.kit(), &folderInfo, &listing);
    }
    struct Case {
        int32_t result;
        int32_t code;  // 0: the listing ends quietly
    } cases[] = {{-2, 0}, {-13, 5}, {-5, 1359}, {18, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        model::failOp("readdir", c.result);
        // A new listing for each case, because one that already holds a snapshot would replay it
        // and not reach the failing readdir.
        CBDirectoryEnumerationInfo listing;
        try {
            EXPECT_EQ(enumerate(&folderInfo, &listing, u"*"), "");
            // Reached only when nothing was thrown, so a case that expects a code fails here, and
            // a case that expects quiet fails in the catch. Both directions are covered without a
            // separate flag.
            EXPECT_EQ(c.code, 0);
        } catch (const ECBFSConnectError& e) {
            EXPECT_EQ(e.GetCode(), c.code);
        }
        FuseBridge::onCloseDirectoryEnumeration(bridge.kit(), &folderInfo, &listing);
    }
    model::failOp("readdir", 0);
    ops.releasedir("/Space", &folderRecord);
}

TEST_F(HostFolders, EmptinessQuestion) {
    model::addFolder("/empty");
    model::addFolder("/one");
    model::addFile("/one/f");
    model::addFolder("/many");
    for (int i = 0; i < 5; ++i) {
        model::addFile("/many/f" + std::to_string(i));
    }
    bridge.useOperations(&ops);
    struct Case {
        const char16_t* path;
        bool empty;
    } cases[] = {{u"\\empty", true},    {u"\\one", false},    {u"\\many", false},
                 {u"\\missing", false}, {u"\\one\\f", false}, {u"\\a:b", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        // Starts as the opposite of the expected answer, so a handler that leaves the value unset
        // fails the case.
        bool empty = !c.empty;
        FuseBridge::onQueryDirectoryEmpty(bridge.kit(), nullptr, c.path, &empty);
        EXPECT_EQ(empty, c.empty);
        EXPECT_EQ(model::liveHandles(), 0u);
    }
    // A failing listing counts as not empty, and the handle is still released.
    model::failOp("readdir", -5);
    bool empty = true;
    FuseBridge::onQueryDirectoryEmpty(bridge.kit(), nullptr, u"\\empty", &empty);
    EXPECT_FALSE(empty);
    EXPECT_EQ(model::liveHandles(), 0u);
}

// Reports success with nothing filled in, unlike failingStatfs, which returns an error. The volume
// handlers treat the two differently.
int32_t zeroStatfs(const char*, FuseStatvfs* st) {
    memset(st, 0, sizeof *st);
    return 0;
}

int32_t failingStatfs(const char*, FuseStatvfs*) {
    return -5;
}

TEST_F(HostFolders, VolumeSizeAndId) {
    bridge.useOperations(&ops);
    uint64_t total = 0, free = 0;
    FuseBridge::onGetVolumeSize(bridge.kit(), &total, &free);
    // Sizes are counted in 512-byte sectors: 1000 blocks of 4096 bytes make 8000, and 250 free
    // blocks make 2000.
    EXPECT_EQ(total, 4096u * 1000 / 512);
    EXPECT_EQ(free, 4096u * 250 / 512);
    uint32_t id = 0;
    FuseBridge::onGetVolumeId(bridge.kit(), &id);
    EXPECT_EQ(id, 0x1234u);
    auto statfs = model::callsOf("statfs");
    ASSERT_EQ(statfs.size(), 2u);
    EXPECT_EQ(statfs[0].path, "/");
    EXPECT_EQ(statfs[1].path, "\\");

    // A failed disk-space query leaves a zero record: not available (87).
    FuseOperations zero = ops;
    zero.statfs = zeroStatfs;
    bridge.useOperations(&zero);
    try {
        FuseBridge::onGetVolumeSize(bridge.kit(), &total, &free);
        ADD_FAILURE() << "a zero record was accepted";
    } catch (const ECBFSConnectError& e) {
        EXPECT_EQ(e.GetCode(), 87);
    }
    // The same zero record that the size query refuses is accepted here and gives an id of 0.
    FuseBridge::onGetVolumeId(bridge.kit(), &id);
    EXPECT_EQ(id, 0u);
    zero.statfs = failingStatfs;
    bridge.useOperations(&zero);
    try {
        FuseBridge::onGetVolumeId(bridge.kit(), &id);
        ADD_FAILURE() << "a failed query was accepted";
    } catch (const ECBFSConnectError& e) {
        EXPECT_EQ(e.GetCode(), 1359);
    }
    // Without the entry nothing is set.
    zero.statfs = nullptr;
    bridge.useOperations(&zero);
    total = free = 77;
    FuseBridge::onGetVolumeSize(bridge.kit(), &total, &free);
    EXPECT_EQ(total, 77u);
}

TEST_F(HostFolders, NamedStreamListing) {
    model::addFile("");
    model::setStream("", "a", "1");
    model::setStream("", "long", std::string(40, 'l'));
    FuseOperations withStreams = model::tableWithStreams();
    bridge.useOperations(&withStreams);
    CBFileInfo file;  // the kit's path of this record is "", which the model keeps the file at
    CBNamedStreamsEnumerationInfo listing;
    // The length goes in as the buffer's capacity in bytes and comes back as the name's length in
    // bytes without its terminator, hence the division by 2. The full 64-unit buffer is 128 bytes.
    auto next = [&](uint32_t bufferBytes, std::u16string* name, int64_t* size) {
        char16_t buffer[64] = {};
        uint32_t length = bufferBytes;
        int64_t alloc = -1;
        bool found = false;
        FuseBridge::onListNamedStreams(bridge.kit(), &file, nullptr, &listing, buffer, &length,
                                       size, &alloc, &found);
        // When nothing is found the allocation size must stay untouched at -1; otherwise it equals
        // the stream's size.
        EXPECT_EQ(alloc, found ? *size : -1);
        *name = found ? std::u16string(buffer, length / 2) : u"";
        if (found) {
            EXPECT_EQ(buffer[length / 2], 0);
        }
        return found;
    };
    std::u16string name;
    int64_t size = 0;
    ASSERT_TRUE(next(128, &name, &size));
    EXPECT_EQ(name, u":a:$DATA");
    EXPECT_EQ(size, 1);
    ASSERT_TRUE(next(128, &name, &size));
    EXPECT_EQ(name, u":long:$DATA");
    EXPECT_EQ(size, 40);
    EXPECT_FALSE(next(128, &name, &size));
    // The end of the listing drops its state, so the next call with the same object starts again
    // at the first stream.
    EXPECT_EQ(listing.GetContext(), nullptr);

    // A name that does not fit the kit's buffer ends the listing with the buffer-too-small code.
    ASSERT_TRUE(next(128, &name, &size));
    try {
        // The call before this one moved past ":a:$DATA", which needs only 18 bytes and would have
        // fitted in 20.
        next(20, &name, &size);  // ":long:$DATA" and its terminator need 24 bytes
        ADD_FAILURE() << "no failure";
    } catch (const ECBFSConnectError& e) {
        EXPECT_EQ(e.GetCode(), 122);
    }
    EXPECT_EQ(listing.GetContext(), nullptr);
    ASSERT_TRUE(next(128, &name, &size));
    // One name has been read and the end not reached, so the listing still holds state that only
    // this close releases.
    FuseBridge::onCloseNamedStreamsEnumeration(bridge.kit(), &file, &listing);
    EXPECT_EQ(listing.GetContext(), nullptr);
}

}  // namespace
