// The folder, namespace, volume and start-up operations called as the host calls them, over the
// real engine and kx-agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KXFuse/KXFile.h"
#include "common/log.h"
#include "ops/MountSettings.h"
#include "ops/kxfs.h"
#include "platform/kx_errno.h"
#include "platform/support/kx_test_tmp.h"
#include "support/ops_fixture.h"

namespace {

// The host's side of a listing: what the filler was handed, and when it refuses.
struct Listing {
    // Holds what one filler call received: the name as a string of its own, and of the stat
    // pointer only whether one was given.
    struct Entry {
        std::string name;
        int32_t nextOffset;
        bool withStat;
    };
    std::vector<Entry> entries;
    size_t refuseAt = SIZE_MAX;  // the filler refuses its call number refuseAt (0-based)

    // Handed to kxfs_readdir as a plain function pointer, so it has to be static and finds its
    // Listing through the buffer argument. The entry is stored before the answer is chosen, so a
    // refused name is in the list too.
    static int fill(void* buffer, const char* name, const KXStat* st, int32_t nextOffset) {
        auto* self = static_cast<Listing*>(buffer);
        self->entries.push_back({name, nextOffset, st != nullptr});
        // After the push, size() - 1 is the number of this call. With refuseAt = 3, the fourth
        // call returns 1 and the ones before it 0. The count starts at zero only in a fresh
        // Listing, which is why each kxfs_readdir gets its own.
        return self->entries.size() - 1 == self->refuseAt ? 1 : 0;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Entry& e : entries) {
            out.push_back(e.name);
        }
        return out;
    }
    std::vector<int32_t> offsets() const {
        std::vector<int32_t> out;
        for (const Entry& e : entries) {
            out.push_back(e.nextOffset);
        }
        return out;
    }
};

}  // namespace

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class DirOpsTest : public OpsTest {};

TEST_F(DirOpsTest, ListingsPassEveryEntryWithItsNextOffsetAndResume) {
    putServer("Team", "/three/a.txt", "a");
    putServer("Team", "/three/b.txt", "b");
    putServer("Team", "/three/c.txt", "c");
    putServerFolder("Team", "/empty");
    start();

    FuseFileInfo empty = record();
    // The open puts the folder's handle into fh, and the listing and the release both take it from
    // the same record, so the three calls must come in this order.
    ASSERT_EQ(kxfs_opendir("/Team/empty", &empty), 0);
    ASSERT_NE(empty.fh, nullptr);
    Listing all;
    EXPECT_EQ(kxfs_readdir("/Team/empty", &all, &Listing::fill, 0, &empty), 0);
    EXPECT_EQ(all.names(), (std::vector<std::string>{".", ".."}));
    // Each entry carries the offset of the one after it: "." stands at 0 and reports 1, ".."
    // stands at 1 and reports 2. Children therefore begin at offset 2.
    EXPECT_EQ(all.offsets(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(kxfs_releasedir("/Team/empty", &empty), 0);

    FuseFileInfo three = record();
    ASSERT_EQ(kxfs_opendir("/Team/three", &three), 0);
    // A filler that refuses the first entry ends the listing after one call.
    Listing first;
    first.refuseAt = 0;
    // A refusal is no error: the listing stops and the result is still 0.
    EXPECT_EQ(kxfs_readdir("/Team/three", &first, &Listing::fill, 0, &three), 0);
    EXPECT_EQ(first.names(), (std::vector<std::string>{"."}));

    // Refused at offset 3 (the second child); the host resumes there with the same handle.
    Listing part;
    // Calls 0 to 3 deliver ".", "..", a.txt and b.txt. The last one is refused, so b.txt was seen
    // but not taken, and the offset to resume at is the 3 that a.txt reported.
    part.refuseAt = 3;
    EXPECT_EQ(kxfs_readdir("/Team/three", &part, &Listing::fill, 0, &three), 0);
    EXPECT_EQ(part.names(), (std::vector<std::string>{".", "..", "a.txt", "b.txt"}));
    EXPECT_EQ(part.offsets(), (std::vector<int32_t>{1, 2, 3, 4}));
    Listing rest;
    EXPECT_EQ(kxfs_readdir("/Team/three", &rest, &Listing::fill, 3, &three), 0);
    EXPECT_EQ(rest.names(), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(rest.offsets(), (std::vector<int32_t>{4, 5}));
    // The children must come with their stat. The two dot entries are not checked for it.
    for (const Listing::Entry& e : rest.entries) {
        EXPECT_TRUE(e.withStat) << e.name;
    }
    EXPECT_EQ(kxfs_releasedir("/Team/three", &three), 0);
}

TEST_F(DirOpsTest, OpendirOfAFileOrAMissingPathLeavesTheRecordAlone) {
    putServer("Team", "/a.txt", "a");
    start();
    // The address of a local variable serves as a handle value no open could return, so the
    // comparison notices both a cleared and a replaced fh.
    int sentinel = 0;
    struct Case {
        const char* path;
        int32_t result;
    } cases[] = {{"/Team/a.txt", -KX_ENOTDIR}, {"/Team/missing", -KX_ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FuseFileInfo fi = record();
        fi.fh = &sentinel;
        EXPECT_EQ(kxfs_opendir(c.path, &fi), c.result);
        EXPECT_EQ(fi.fh, &sentinel);
    }
}

TEST_F(DirOpsTest, StatfsAsksAboutTheSpacesFolderWhateverThePath) {
    start();
    const std::string saved = g_spacesFolder;
    // The spaces folder is a global that outlives the test. The destructor puts it back even when
    // an ASSERT leaves the function early.
    struct Restore {
        std::string value;
        ~Restore() { g_spacesFolder = value; }
    } restore{saved};

    g_spacesFolder = tmp.path();
    FuseStatvfs st{};
    // Set to a value other than 0 so that the check below proves the call wrote the field.
    st.f_namemax = 260;
    // No space was added, so the path names nothing, yet the call succeeds: the answer comes from
    // g_spacesFolder.
    EXPECT_EQ(kxfs_statfs("/any/path", &st), 0);
    EXPECT_EQ(st.f_bsize, 512u);
    EXPECT_EQ(st.f_frsize, 512u);
    EXPECT_GT(st.f_blocks, 0u);
    EXPECT_LE(st.f_bfree, st.f_blocks);
    EXPECT_EQ(st.f_namemax, 0u);

    // When the folder cannot be queried, the result stays 0, the whole record is zeroed and one
    // ERR line is logged. The fields are filled beforehand so that leftovers would show in the
    // memcmp.
    g_spacesFolder = tmp.file("no-such-folder");
    FuseStatvfs missing{};
    missing.f_bsize = 512;
    missing.f_frsize = 1;
    missing.f_namemax = 260;
    EXPECT_EQ(kxfs_statfs("/", &missing), 0);
    FuseStatvfs zero{};
    EXPECT_EQ(memcmp(&missing, &zero, sizeof(zero)), 0);
    std::vector<std::string> errors = messages("ERR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "GetDiskFreeSpaceEx() Error: 2");
}

TEST_F(DirOpsTest, TraceLinesOfTheFolderOperations) {
    putServer("Team", "/d/a.txt", "a");
    start();
    trace(true);
    FuseFileInfo fi = record();
    ASSERT_EQ(kxfs_opendir("/Team/d", &fi), 0);
    Listing listing;
    EXPECT_EQ(kxfs_readdir("/Team/d", &listing, &Listing::fill, 0, &fi), 0);
    // Read while the folder is still open, because the handle must not be used after
    // kxfs_releasedir. The trace lines of the listing and the release name the folder by this
    // inode, not by its path.
    const uint32_t inode = static_cast<DirHandle*>(fi.fh)->inode;
    EXPECT_EQ(kxfs_releasedir("/Team/d", &fi), 0);
    FuseFileInfo missing = record();
    EXPECT_EQ(kxfs_opendir("/Team/missing", &missing), -KX_ENOENT);
    trace(false);

    std::vector<std::string> lines = messages("TRACE");
    // Compares whole lines, so the blank at the end of "Error: 2 " counts.
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("kxfs_opendir(/Team/d)"));
    EXPECT_TRUE(has("kxfs_readdir(" + std::to_string(inode) + ")"));
    EXPECT_TRUE(has("kxfs_releasedir(" + std::to_string(inode) + ")"));
    EXPECT_TRUE(has("kxfs_opendir() Line: 456 Error: 2 "));
    EXPECT_TRUE(has("kxfs_opendir() Error: 2"));
    bool dirId = false;
    for (const std::string& line : lines) {
        // rfind with position 0 tests for a prefix; what follows the inode and the comma is left
        // open.
        dirId |= line.rfind("DIRID: " + std::to_string(inode) + ", ", 0) == 0;
    }
    EXPECT_TRUE(dirId);
}

// The start-up operation with the mount settings main stores: a file system on success, the end of
// the process when it cannot be made.
TEST_F(DirOpsTest, InitCreatesTheFileSystemOrEndsTheProcess) {
    // Only the agent is started here, since kxfs_init itself has to make g_fileSystem.
    addSpace("Team");
    startAgent();
    KxTestTmp fuseFolder;
    g_agentPipePath = agent.pipePath();
    g_agentDatabasePath = agent.dbPath();
    g_spacesFolder = fuseFolder.path();
    g_logFileSetting = tmp.file("init.log");
    g_logLevelSetting = 0;
    g_autoDeleteTimeout = 0;

    // The result is null on success too, so success has to be read from g_fileSystem.
    EXPECT_EQ(kxfs_init(nullptr), nullptr);
    ASSERT_NE(g_fileSystem, nullptr);
    // Deleted and cleared together, so that no dangling pointer is left for the second start-up or
    // for the fixture.
    delete g_fileSystem;
    g_fileSystem = nullptr;
    // The log was opened again with the settings: the banner comes first in the new file.
    const std::string initLog = KxTestTmp::read(tmp.file("init.log"));
    EXPECT_EQ(initLog.find("============== KXFileSystem Startup"), initLog.find("]") + 1)
        << initLog;

    // fuse.sqlite cannot be made below a file.
    g_spacesFolder = fuseFolder.file("plain-file", "x");
    g_logFileSetting = tmp.file("fatal.log");
    // The statement runs in a child process, so its exit does not end the test run. Nothing the
    // child changes in memory comes back; the log file on disk does, and the next check reads it.
    EXPECT_EXIT(kxfs_init(nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(KxTestTmp::read(tmp.file("fatal.log"))
                  .find("Shutting down after unhandled exception while stating up."),
              std::string::npos);
    g_settings = MountSettings{};
}
