// Server events applied by the engine: what each kind does to the tree and which notifications
// reach the host, in which order and only after the file-system mutex is free. The events are
// handed to processKXEvent directly on a space of the test's own ("Box", id 900, below a holding
// folder the agent never scans), so nothing the agent sends meets them; the agent's own stream
// is covered at the end.
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KXFuse/KXFile.h"
#include "common/log.h"
#include "common/posix.h"
#include "support/engine_nodes.h"

namespace {

using Notes = std::vector<std::pair<std::string, int>>;

// The event texts below spell this id out as 900, so a change here has to be made in them too.
constexpr uint32_t kBox = 900;

// A text that does not parse fails the running test but does not stop it. The caller then goes on
// with whatever value the reader left.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << text << ": " << errors;
    return value;
}

class Events : public NodeTest {
protected:
    void SetUp() override {
        startAgent();
        startFileSystem();
        // The observer's start-up requests write their lines on its own thread; the tests that
        // count lines begin after them.
        ASSERT_TRUE(waitForEventStream());
        boxFolder = privateHolding() + "/Box";
        mkdir(boxFolder.c_str(), 0755);
        {
            std::lock_guard<std::mutex> lock(fs->mutex());
            ASSERT_TRUE(fs->root()->addSpace(privateHolding(), "Box", kBox));
            static_cast<KXFolder*>(fs->root()->getFileBySpaceId(kBox))->setLoaded();
        }
        hostdouble::reset();
    }

    void send(const std::string& json) {
        Json::Value event = parse(json);
        fs->processKXEvent(event);
    }

    // A node below the folder at the tree path, as folder loading would make it.
    uint32_t addNode(const std::string& folderPath, const std::string& name, bool isFolder,
                     uint32_t fileId, bool local = false) {
        std::lock_guard<std::mutex> lock(fs->mutex());
        // findPath is given the path without its leading slash, "Box/docs" for "/Box/docs".
        auto* folder = static_cast<KXFolder*>(fs->root()->findPath(folderPath.substr(1)));
        EXPECT_NE(folder, nullptr) << folderPath;
        if (folder == nullptr) {
            return 0;
        }
        KXStat st{};
        // Dropping 4 characters removes "/Box", so the folder path has to begin with it.
        // "/Box/docs" and "inner" give the box folder followed by "/docs/inner".
        std::string localFile = boxFolder + folderPath.substr(4) + "/" + name;
        // The disk is asked only when the caller wants a local copy. If the file is missing, the
        // node is made as one that is on the server alone.
        const bool hasLocal = local && posix_stat(localFile.c_str(), &st) == 0;
        KXFile* node = fs->root()->createFile(folder->inode(), name, hasLocal ? &st : nullptr,
                                              isFolder, kBox, fileId);
        if (!hasLocal) {
            // These values match the FileUpdated events below that are meant to change nothing:
            // 0644 is 420 in decimal, with date 1000000 and size 5. Changing one of them here
            // makes those events announce a difference.
            node->setAttributes(0644, 1000000, 5);
        }
        const uint32_t inode = node->inode();
        fs->root()->addToCache(folder, node);
        if (isFolder) {
            // A folder counts as loaded from the start, so its children are those the test adds.
            static_cast<KXFolder*>(node)->setLoaded();
        }
        return inode;
    }

    std::string boxFolder;
};

// A FileChanged text for the Box space with the given members after "spaceId".
std::string changed(const std::string& members) {
    // This only joins text. The members come without outer braces and without a comma at the end,
    // since the closing brace is added here.
    return R"({"event":"FileChanged","spaceId":900,)" + members + "}";
}

TEST_F(Events, NewFileIsCreatedAndAnnouncedAfterTheMutex) {
    std::atomic<int> lockedDuringDelivery{0};
    hostdouble::setProbe([&] {
        // Another thread must be able to take the mutex while the notification is delivered.
        std::thread probe([&] {
            // The attempt needs a thread of its own, because calling try_lock on a std::mutex the
            // same thread already holds is undefined.
            if (fs->mutex().try_lock()) {
                fs->mutex().unlock();
            } else {
                ++lockedDuringDelivery;
            }
        });
        // Waiting here keeps the delivery open until the attempt is over, so the counter is final
        // when it is checked.
        probe.join();
    });
    send(changed(R"("path":"","name":"new.txt","fileId":5001,"isDir":false,"isVisible":true,
                    "isCached":true,"permissions":420,"size":10,"creationDate":1999)"));
    // In these tests code 0 goes with a path that appears, 1 with one that goes away, 2 with
    // changed attributes and 3 with a local copy that has arrived.
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/new.txt", 0}}));
    EXPECT_EQ(lockedDuringDelivery.load(), 0);
    NodeView node = view("/Box/new.txt");
    ASSERT_TRUE(node.exists);
    EXPECT_EQ(node.fileId, 5001u);
    EXPECT_EQ(node.spaceId, kBox);
    EXPECT_EQ(node.size, 10u);
    EXPECT_EQ(node.mtime, 1) << "1999 ms is 1 second";
    // The mask removes the file type and leaves the permission bits. The event's 420 is octal 644.
    EXPECT_EQ(node.mode & 0xFFF, 420u);
    EXPECT_FALSE(node.hasLocalCopy);
    EXPECT_FALSE(node.isCached) << "a node made by an event starts without the cached flag";
}

TEST_F(Events, AttributesOfANewNodeTakeTheLowBitsAndWholeSeconds) {
    struct Case {
        const char* name;
        const char* size;
        const char* creationDate;
        uint32_t expectedSize;
        int64_t expectedTime;
    };
    // Sizes keep their low 32 bits: 4294967296 is 2 to the power of 32 and becomes 0, and 5 more
    // becomes 5. Dates are milliseconds cut to seconds, not rounded, so 946684799999 gives
    // 946684799.
    const Case cases[] = {
        {"four-gib.bin", "4294967296", "0", 0, 0},
        {"four-gib-and-five.bin", "4294967301", "1000", 5, 1},
        {"before-2000.txt", "1", "946684799999", 1, 946684799},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path "/" stands for the space's own folder, just as the empty path does in the other
        // tests.
        send(changed(std::string(R"("path":"/","name":")") + c.name +
                     R"(","fileId":0,"isDir":false,"isVisible":true,"permissions":420,"size":)" +
                     c.size + R"(,"creationDate":)" + c.creationDate));
        NodeView node = view(std::string("/Box/") + c.name);
        ASSERT_TRUE(node.exists);
        EXPECT_EQ(node.size, c.expectedSize);
        EXPECT_EQ(node.mtime, c.expectedTime);
    }
}

TEST_F(Events, RenameInPlaceKeepsTheInode) {
    const uint32_t inode = addNode("/Box", "a.txt", false, 5001);
    // The event carries the new name alone. The node is found by id 5001, and the old path comes
    // from the tree. The host hears of the old path going before the new one appears.
    send(changed(R"("path":"","name":"b.txt","fileId":5001,"isDir":false,"isVisible":true)"));
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/a.txt", 1}, {"/Box/b.txt", 0}}));
    EXPECT_FALSE(view("/Box/a.txt").exists);
    EXPECT_EQ(view("/Box/b.txt").inode, inode);
}

// The id finds the node wherever it is, and the event's path says where it belongs now. A target
// folder in the tree receives the same node with its inode.
TEST_F(Events, MoveFoundByIdIntoAFolderInTheTreeAndIntoOneThatIsNot) {
    addNode("/Box", "sub", true, 6000);
    const uint32_t inode = addNode("/Box", "a.txt", false, 5001);
    send(changed(R"("path":"sub","name":"a.txt","fileId":5001,"isDir":false,"isVisible":true)"));
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/a.txt", 1}, {"/Box/sub/a.txt", 0}}));
    EXPECT_EQ(view("/Box/sub/a.txt").inode, inode);
    EXPECT_EQ(view("/Box").children, (std::vector<std::string>{"sub"}));
    EXPECT_EQ(log.count("FileChanged event: Folder move From: \"" + boxFolder + "/a.txt\" To: \"" +
                        boxFolder + "/sub/a.txt\""),
              1);

    // The first move's notes are dropped so that the second list can be compared whole.
    hostdouble::reset();
    const size_t nodes = nodeCount();
    send(changed(R"("path":"elsewhere/deep","name":"a.txt","fileId":5001,"isDir":false,
                    "isVisible":true)"));
    // The target folder is not in the tree, and none is made for it. The node leaves, so the host
    // hears of a removal without a new path and the count drops by one.
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/sub/a.txt", 1}}));
    EXPECT_FALSE(view("/Box/sub/a.txt").exists);
    EXPECT_EQ(nodeCount(), nodes - 1);
}

// A file moved and renamed at once by another client: the event changes that file only, also
// when its old folder holds an entry of the new name, or its new folder one of the other kind.
TEST_F(Events, MoveWithANewNameChangesOnlyTheNodeItNames) {
    addNode("/Box", "X", true, 6000);
    addNode("/Box", "Y", true, 6001);
    addNode("/Box/Y", "folder", true, 6002);
    const uint32_t moved = addNode("/Box/X", "a.txt", false, 5001);
    const uint32_t other = addNode("/Box/X", "b.txt", false, 5002);
    send(changed(R"("path":"Y","name":"b.txt","fileId":5001,"isDir":false,"isVisible":true)"));
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/X/a.txt", 1}, {"/Box/Y/b.txt", 0}}));
    EXPECT_EQ(view("/Box/X").children, (std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(view("/Box/X/b.txt").inode, other);
    EXPECT_EQ(view("/Box/X/b.txt").fileId, 5002u);
    EXPECT_EQ(view("/Box/Y/b.txt").inode, moved);
    EXPECT_EQ(view("/Box/Y").children, (std::vector<std::string>{"b.txt", "folder"}));

    // Back into X under another name, then into Y onto a folder: refused, the file stays where
    // it was under its own name.
    send(changed(R"("path":"X","name":"c.txt","fileId":5001,"isDir":false,"isVisible":true)"));
    EXPECT_EQ(view("/Box/X").children, (std::vector<std::string>{"b.txt", "c.txt"}));
    hostdouble::reset();
    const size_t nodes = nodeCount();
    send(changed(R"("path":"Y","name":"folder","fileId":5001,"isDir":false,"isVisible":true)"));
    EXPECT_EQ(log.count("errno = 21, err str: folder"), 1) << log.text();
    EXPECT_TRUE(hostdouble::notifications().empty());
    EXPECT_EQ(view("/Box/X/c.txt").inode, moved);
    EXPECT_EQ(view("/Box/X").children, (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(view("/Box/Y/folder").fileId, 6002u);
    EXPECT_EQ(nodeCount(), nodes);
}

TEST_F(Events, FolderIdSentAsAFileIsNeverMovedIntoItself) {
    const uint32_t docs = addNode("/Box", "docs", true, 6000);
    addNode("/Box/docs", "inner", true, 6001);
    const size_t nodes = nodeCount();
    // Both targets would close a loop in the tree: the first puts docs directly into docs, the
    // second into its own child inner. The event has no isDir member, yet its id is that of a
    // folder.
    for (const char* path : {"docs", "docs/inner"}) {
        SCOPED_TRACE(path);
        send(changed(std::string(R"("path":")") + path +
                     R"(","name":"docs","fileId":6000,"isVisible":true)"));
        EXPECT_EQ(view("/Box/docs").inode, docs);
        EXPECT_EQ(view("/Box").children, (std::vector<std::string>{"docs"}));
        EXPECT_EQ(nodeCount(), nodes);
    }
    // One refusal for each of the two paths, which shows that both were stopped by this check.
    EXPECT_EQ(log.count("into itself refused"), 2);
    EXPECT_TRUE(hostdouble::notifications().empty());
}

TEST_F(Events, RenameOntoAnEntryOfTheOtherKindChangesNothing) {
    struct Case {
        const char* renamed;
        bool renamedIsFolder;
        const char* existing;
        bool existingIsFolder;
        int error;
    };
    // The ids are files' ids in the event, as the agent's files and folders share one id space.
    const Case cases[] = {{"dir", true, "file.txt", false, 20}, {"f.txt", false, "folder", true, 21}};
    uint32_t id = 6100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renamed);
        const uint32_t renamed = addNode("/Box", c.renamed, c.renamedIsFolder, ++id);
        const uint32_t existing = addNode("/Box", c.existing, c.existingIsFolder, ++id);
        const size_t nodes = nodeCount();
        // The id was raised once for each of the two nodes, so id - 1 belongs to the one being
        // renamed. In the first case that is 6101, while 6102 is the entry whose name is already
        // taken.
        send(changed(std::string(R"("path":"","name":")") + c.existing + R"(","fileId":)" +
                     std::to_string(id - 1) + R"(,"isVisible":true)"));
        EXPECT_EQ(view(std::string("/Box/") + c.renamed).inode, renamed);
        EXPECT_EQ(view(std::string("/Box/") + c.existing).inode, existing);
        EXPECT_EQ(nodeCount(), nodes);
        EXPECT_EQ(log.count("errno = " + std::to_string(c.error) + ", err str: " + c.existing),
                  1);
    }
    EXPECT_TRUE(hostdouble::notifications().empty());
}

TEST_F(Events, LocalCopyArrivingIsAnnouncedOnce) {
    const uint32_t inode = addNode("/Box", "f.txt", false, 5001);
    withNode(inode, [](KXFile* node) {
        node->setDownloadRequested(true);
        node->setAttributes(0644, 1000000, 11);
    });
    const std::string event =
        changed(R"("path":"","name":"f.txt","fileId":5001,"isDir":false,"isVisible":true,
                   "isCached":true)");
    // The agent writes a download's copy in place: one shorter than the listed size is still
    // being written, whatever an event says meanwhile.
    writeFile(boxFolder + "/f.txt", "local");
    send(event);
    EXPECT_TRUE(hostdouble::notifications().empty());
    EXPECT_FALSE(view("/Box/f.txt").hasLocalCopy);
    EXPECT_EQ(view("/Box/f.txt").size, 11u);
    withNode(inode, [](KXFile* n) { EXPECT_TRUE(n->isDownloadRequested()); });

    writeFile(boxFolder + "/f.txt", "local bytes");
    send(event);
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/f.txt", 3}}));
    NodeView node = view("/Box/f.txt");
    EXPECT_TRUE(node.hasLocalCopy);
    EXPECT_TRUE(node.isCached);
    EXPECT_EQ(node.size, 11u);
    withNode(inode, [](KXFile* n) { EXPECT_FALSE(n->isDownloadRequested()); });

    // A second one is no second arrival, but the copy it reports may hold other bytes.
    send(event);
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/f.txt", 3}, {"/Box/f.txt", 2}}));
}

TEST_F(Events, HiddenEntriesLeaveTheTree) {
    struct Case {
        const char* name;
        const char* visibility;
    };
    // A missing isVisible member counts as false, so both cases end in a removal. The id of 0
    // leaves the name as the means of finding the node.
    const Case cases[] = {{"hidden.txt", R"(,"isVisible":false)"}, {"no-member.txt", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hostdouble::reset();
        addNode("/Box", c.name, false, 0);
        send(changed(std::string(R"("path":"","name":")") + c.name +
                     R"(","fileId":0,"isDir":false)" + c.visibility));
        EXPECT_EQ(hostdouble::notifications(), (Notes{{std::string("/Box/") + c.name, 1}}));
        EXPECT_FALSE(view(std::string("/Box/") + c.name).exists);
        EXPECT_EQ(log.count(std::string("FileChanged event: File not visible: \"/Box/") + c.name +
                            "\""),
                  1);
    }
}

// Every report of the agent drops what the kernel holds of the file, also one that leaves every
// attribute as it was: new bytes of the same size within the same second look like the old ones.
TEST_F(Events, FileUpdatedAlwaysAnnouncesAChange) {
    const uint32_t inode = addNode("/Box", "u.txt", false, 5001);
    const std::string same =
        R"({"event":"FileUpdated","spaceId":900,"fileId":5001,"path":"","name":"u.txt",
            "isCached":true,"permissions":420,"size":5,"creationDate":1000000})";
    send(same);
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/u.txt", 2}}));
    EXPECT_TRUE(view("/Box/u.txt").isCached);
    hostdouble::reset();

    send(R"({"event":"FileUpdated","spaceId":900,"fileId":5001,"path":"","name":"u.txt",
             "isCached":false,"permissions":420,"size":6,"creationDate":1000000})");
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/u.txt", 2}}));
    EXPECT_EQ(view("/Box/u.txt").size, 6u);
    EXPECT_FALSE(view("/Box/u.txt").isCached);

    // A local copy counts over the event's members.
    hostdouble::reset();
    writeFile(boxFolder + "/u.txt", "0123456789");
    send(same);
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/u.txt", 2}}));
    EXPECT_TRUE(view("/Box/u.txt").hasLocalCopy);
    EXPECT_EQ(view("/Box/u.txt").size, 10u);
    EXPECT_EQ(view("/Box/u.txt").inode, inode);

    // Other bytes of the same size, with the times of the old ones.
    hostdouble::reset();
    struct stat before;
    ASSERT_EQ(stat((boxFolder + "/u.txt").c_str(), &before), 0);
    writeFile(boxFolder + "/u.txt", "ABCDEFGHIJ");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (boxFolder + "/u.txt").c_str(), times, 0), 0);
    send(same);
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/u.txt", 2}}));
}

TEST_F(Events, FileUpdatedForAFormerNameLooksAtTheFileWhereItIs) {
    // The agent saw the file under its old name and reports that after the drive renamed it.
    writeFile(boxFolder + "/now.txt", "0123456789");
    addNode("/Box", "now.txt", false, 5100, true);
    ASSERT_TRUE(view("/Box/now.txt").hasLocalCopy);
    // Nothing lies on disk under the event's name. Looking there would lose the local copy and
    // take over the size 45832, so the path has to come from the node that the id finds.
    send(R"({"event":"FileUpdated","spaceId":900,"fileId":5100,"path":"","name":"before.txt",
             "isCached":false,"permissions":420,"size":45832,"creationDate":1000000})");
    EXPECT_TRUE(view("/Box/now.txt").hasLocalCopy);
    EXPECT_EQ(view("/Box/now.txt").size, 10u);
}

TEST_F(Events, FileUpdatedFindsALocalFileByName) {
    const size_t nodes = nodeCount();
    const int lines = log.count("");
    send(R"({"event":"FileUpdated","spaceId":900,"fileId":7777,"path":"","name":"absent.txt",
             "isCached":false})");
    EXPECT_EQ(nodeCount(), nodes);
    EXPECT_EQ(log.count(""), lines) << "nothing is logged";
    EXPECT_TRUE(hostdouble::notifications().empty());

    // Made on the drive without an id: it takes the agent's.
    addNode("/Box", "made.txt", false, 0);
    send(R"({"event":"FileUpdated","spaceId":900,"fileId":7001,"path":"","name":"made.txt",
             "isCached":false,"permissions":420,"size":5,"creationDate":1000000})");
    EXPECT_EQ(view("/Box/made.txt").fileId, 7001u);

    // Another id: kept, with a warning, and updated all the same.
    addNode("/Box", "other.txt", false, 7100);
    send(R"({"event":"FileUpdated","spaceId":900,"fileId":7200,"path":"","name":"other.txt",
             "isCached":false,"permissions":420,"size":8,"creationDate":1000000})");
    EXPECT_EQ(view("/Box/other.txt").fileId, 7100u);
    EXPECT_EQ(view("/Box/other.txt").size, 8u);
    EXPECT_EQ(log.count("(FileUpdated) File ID mismatch: \"other.txt\" local id: 7100 kx id: 7200"),
              1);
}

// The agent names a name the loaded folder does not hold (it took the entry up again after the
// tree had dropped it): the local copy there becomes the node, of the disk's kind, with the
// event's ids. Without a local copy, or in a folder not loaded, nothing is made.
TEST_F(Events, FileUpdatedAddsANameALoadedFolderLacksFromItsLocalCopy) {
    writeFile(boxFolder + "/fresh.txt", "0123456789");
    mkdir((boxFolder + "/freshdir").c_str(), 0755);
    mkdir((boxFolder + "/unloaded").c_str(), 0755);
    writeFile(boxFolder + "/unloaded/x.txt", "x");
    {
        std::lock_guard<std::mutex> lock(fs->mutex());
        auto* box = static_cast<KXFolder*>(fs->root()->getFileBySpaceId(kBox));
        KXStat st{};
        ASSERT_EQ(posix_stat((boxFolder + "/unloaded").c_str(), &st), 0);
        fs->root()->addToCache(box, fs->root()->createFile(box->inode(), "unloaded", &st, true,
                                                           kBox, 7400));
    }
    hostdouble::reset();
    const std::string updated = R"({"event":"FileUpdated","spaceId":900,"isCached":true,
                                    "permissions":420,"size":3,"creationDate":1000000,)";
    send(updated + R"("fileId":7301,"path":"","name":"fresh.txt"})");
    send(updated + R"("fileId":7302,"path":"","name":"freshdir"})");
    send(updated + R"("fileId":7303,"path":"unloaded","name":"x.txt"})");
    send(updated + R"("fileId":7304,"path":"","name":"not-on-disk.txt"})");
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/fresh.txt", 0}, {"/Box/freshdir", 0}}));
    NodeView file = view("/Box/fresh.txt");
    EXPECT_TRUE(file.hasLocalCopy);
    EXPECT_FALSE(file.isFolder);
    EXPECT_EQ(file.size, 10u);
    EXPECT_EQ(file.fileId, 7301u);
    EXPECT_EQ(file.spaceId, kBox);
    EXPECT_TRUE(file.isCached);
    NodeView dir = view("/Box/freshdir");
    EXPECT_TRUE(dir.isFolder);
    EXPECT_TRUE(dir.hasLocalCopy);
    EXPECT_FALSE(dir.isLoaded);
    EXPECT_EQ(dir.fileId, 7302u);
    EXPECT_TRUE(view("/Box/unloaded").children.empty());
    EXPECT_EQ(view("/Box").children,
              (std::vector<std::string>{"fresh.txt", "freshdir", "unloaded"}));
}

// A "FileDeleted" for a node whose local copy stands at the node's place is the agent behind the
// drive (it saw a move as a deletion): the node stays, and gives up the id the agent let go of,
// so that the agent's next report of the file hands it its new one.
TEST_F(Events, FileDeletedKeepsANodeWhoseLocalCopyIsAtItsPlace) {
    mkdir((boxFolder + "/new").c_str(), 0755);
    mkdir((boxFolder + "/dir").c_str(), 0755);
    mkdir((boxFolder + "/folder-now.txt").c_str(), 0755);
    writeFile(boxFolder + "/new/moved.txt", "moved by the drive");
    // A partial copy of a download, which is not the node's local copy.
    writeFile(boxFolder + "/server-only.txt", "part");
    addNode("/Box", "new", true, 6000, true);
    addNode("/Box", "dir", true, 6001, true);
    struct Case {
        const char* folder;  // in the tree and on disk
        const char* name;
        uint32_t id;
        bool local;  // the node's local-copy flag
        const char* event;
        bool kept;
    };
    const Case cases[] = {
        // The drive moved it to new/; the agent names its former place.
        {"/Box/new", "moved.txt", 5001, true,
         R"({"event":"FileDeleted","spaceId":900,"path":"old","name":"moved.txt","isDir":false,
             "fileId":5001})", true},
        {"/Box", "dir", 6001, true,
         R"({"event":"FileDeleted","spaceId":900,"path":"","name":"dir","isDir":true})", true},
        {"/Box", "server-only.txt", 5002, false,
         R"({"event":"FileDeleted","spaceId":900,"path":"","name":"server-only.txt",
             "isDir":false,"fileId":5002})", false},
        {"/Box", "copy-gone.txt", 5003, true,
         R"({"event":"FileDeleted","spaceId":900,"path":"","name":"copy-gone.txt","isDir":false,
             "fileId":5003})", false},
        {"/Box", "folder-now.txt", 5004, true,
         R"({"event":"FileDeleted","spaceId":900,"path":"","name":"folder-now.txt",
             "isDir":false,"fileId":5004})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(c.folder) + "/" + c.name;
        uint32_t inode = view(path).inode;
        if (inode == 0) {
            inode = addNode(c.folder, c.name, false, c.id);
            withNode(inode, [&](KXFile* node) { node->setHasLocalCopy(c.local); });
        }
        hostdouble::reset();
        send(c.event);
        EXPECT_EQ(view(path).exists, c.kept);
        if (c.kept) {
            EXPECT_EQ(view(path).inode, inode);
            EXPECT_TRUE(hostdouble::notifications().empty());
            EXPECT_EQ(log.count(std::string("FileDeleted event: \"") + c.name +
                                "\" is still on disk, kept"),
                      1);
        } else {
            EXPECT_EQ(hostdouble::notifications(), (Notes{{path, 1}}));
        }
    }
    EXPECT_EQ(view("/Box/new/moved.txt").fileId, 0u) << "the agent let go of 5001";
    EXPECT_EQ(view("/Box/dir").fileId, 6001u) << "a folder's event names no id";

    send(R"({"event":"FileUpdated","spaceId":900,"fileId":7001,"path":"new","name":"moved.txt",
             "isCached":false})");
    EXPECT_EQ(view("/Box/new/moved.txt").fileId, 7001u);
    EXPECT_EQ(log.count("File ID mismatch"), 0);
}

TEST_F(Events, FolderDeletionTakesItsSubtreeWithOneNotification) {
    addNode("/Box", "dir", true, 6000);
    addNode("/Box/dir", "inner", true, 6001);
    addNode("/Box/dir/inner", "x.txt", false, 6002);
    const size_t nodes = nodeCount();
    // Without a fileId the folder is found by path and name. Three nodes go, dir, inner and x.txt,
    // but the host is told about the topmost one alone.
    send(R"({"event":"FileDeleted","spaceId":900,"path":"","name":"dir","isDir":true})");
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/dir", 1}}));
    EXPECT_EQ(nodeCount(), nodes - 3);
    EXPECT_EQ(log.count("FileDeleted event:   \"dir\""), 1);

    // The file went away with its folder, so a late event for it is logged and otherwise ignored.
    // The total of one notification includes the folder's.
    send(R"({"event":"FileDeleted","spaceId":900,"path":"dir","name":"x.txt","isDir":false,
             "fileId":6002})");
    EXPECT_EQ(log.count("FileDeleted event: file not found: space id: 900, file dir/x.txt"), 1);
    EXPECT_EQ(hostdouble::notifications().size(), 1u);
}

TEST_F(Events, SpaceAddedWithBackslashesAndTwice) {
    const std::string holding = tmp.file("spaces");
    mkdir(holding.c_str(), 0755);
    mkdir((holding + "/Team").c_str(), 0755);
    // Each slash is turned round, the leading one included. The real path checked below has
    // forward slashes again, so the engine converts the path before storing it.
    std::string windowsForm = holding + "/Team";
    for (char& c : windowsForm) {
        if (c == '/') {
            c = '\\';
        }
    }
    Json::Value event(Json::objectValue);
    event["event"] = "SpaceAdded";
    event["spaceId"] = 901;
    event["path"] = windowsForm;
    fs->processKXEvent(event);
    // The space's name in the tree is the last component of the local path, as the event has no
    // name member.
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Team", 0}}));
    NodeView space = view("/Team");
    ASSERT_TRUE(space.exists);
    EXPECT_EQ(space.spaceId, 901u);
    EXPECT_FALSE(space.isLoaded);
    std::string real;
    ASSERT_TRUE(fs->realPath("/Team/x", real));
    EXPECT_EQ(real, holding + "/Team/x");

    fs->processKXEvent(event);
    EXPECT_EQ(hostdouble::notifications().size(), 1u) << "a known space changes nothing";
}

// Unlike a renamed file, a space is taken out and added again: the inode changes, its children are
// gone and it has to be loaded anew. Inodes held from before the rename no longer lead to it.
TEST_F(Events, SpaceRenamedComesBackAsANewNode) {
    const uint32_t before = view("/Box").inode;
    addNode("/Box", "a.txt", false, 5001);
    mkdir((privateHolding() + "/Crate").c_str(), 0755);
    Json::Value event(Json::objectValue);
    event["event"] = "SpaceRenamed";
    event["spaceId"] = kBox;
    event["path"] = privateHolding() + "/Crate";
    fs->processKXEvent(event);
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box", 1}, {"/Crate", 0}}));
    EXPECT_FALSE(view("/Box").exists);
    NodeView crate = view("/Crate");
    ASSERT_TRUE(crate.exists);
    EXPECT_NE(crate.inode, before);
    EXPECT_TRUE(crate.children.empty());
    EXPECT_FALSE(crate.isLoaded);

    hostdouble::reset();
    // The event names the space by id alone. The renamed space kept id 900, so it is /Crate that
    // goes.
    send(R"({"event":"SpaceDeleted","spaceId":900})");
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Crate", 1}}));
    EXPECT_FALSE(view("/Crate").exists);
}

TEST_F(Events, UpdateSettingsChangesOnlyWhatItCarries) {
    // The log level belongs to the whole process, so it is saved here and put back at the end. The
    // checks between use EXPECT, which does not leave the test early and skip the restoring.
    const int level = g_logLevel;
    send(R"({"event":"UpdateSettings","autoDelete":7})");
    EXPECT_EQ(fs->client()->autoDeleteMinutes(), 7u);
    EXPECT_EQ(g_logLevel.load(), level);
    send(R"({"event":"UpdateSettings","loggingLevel":1})");
    EXPECT_EQ(g_logLevel.load(), 1);
    // The second event has no autoDelete member, so the 7 from the first one stays instead of
    // falling back to a default.
    EXPECT_EQ(fs->client()->autoDeleteMinutes(), 7u);
    logSetLevel(level);
}

TEST_F(Events, MenuActions) {
    const uint32_t inode = addNode("/Box", "m.txt", false, 5001);
    send(R"({"event":"MenuAction","spaceId":900,"fileId":5001,"action":"Bogus"})");
    EXPECT_EQ(log.count("Unknown MenuAction: 'Bogus'"), 1);
    EXPECT_FALSE(view("/Box/m.txt").hasLocalCopy);
    // Without a local copy the file is asked for, not marked local: it would read as missing.
    send(R"({"event":"MenuAction","spaceId":900,"fileId":5001,"action":"Download"})");
    EXPECT_FALSE(view("/Box/m.txt").hasLocalCopy);
    EXPECT_EQ(downloadRequests(), 1u);
    // With its whole copy there, it is kept as downloaded, and nothing more is asked for.
    writeFile(boxFolder + "/m.txt", "12345");
    send(R"({"event":"MenuAction","spaceId":900,"fileId":5001,"action":"Download"})");
    EXPECT_TRUE(view("/Box/m.txt").hasLocalCopy);
    EXPECT_EQ(downloadRequests(), 1u);
    EXPECT_EQ(hostdouble::notifications(), (Notes{{"/Box/m.txt", 3}}));
    hostdouble::reset();
    send(R"({"event":"MenuAction","spaceId":900,"fileId":5001,"action":"RemoveLocal"})");
    EXPECT_TRUE(view("/Box/m.txt").hasLocalCopy) << "only the auto-delete row goes";
    // An action that is not a text fails the event.
    send(R"({"event":"MenuAction","spaceId":900,"fileId":5001,"action":3})");
    EXPECT_EQ(log.count("processKXEvent()"), 1);
    EXPECT_EQ(view("/Box/m.txt").inode, inode);
    EXPECT_TRUE(hostdouble::notifications().empty());
}

TEST_F(Events, MalformedUnknownAndForeignEventsChangeNothing) {
    addNode("/Box", "keep.txt", false, 5001);
    const size_t nodes = nodeCount();
    struct Case {
        const char* event;
        const char* logged;
    };
    // Wrong types fail while the event is read, and that includes a spaceId of -1 and the text
    // "yes" for isDir. Well-formed events with an unknown kind or space get messages of their own.
    // A null text means that the log is not checked for that case.
    const Case cases[] = {
        {R"({"event":5,"spaceId":900})", "processKXEvent()"},
        {R"({"spaceId":900})", "processKXEvent()"},
        {R"([1,2])", "processKXEvent()"},
        {R"({"event":"Nonsense","spaceId":900})", "Unknown server event: 'Nonsense'"},
        {R"({"event":"FileDeleted","spaceId":12345,"path":"","name":"keep.txt"})",
         "Server event: File space not found, id: \"12345\""},
        {R"({"event":"FileDeleted","spaceId":-1,"path":"","name":"keep.txt"})",
         "processKXEvent()"},
        {R"({"event":"FileDeleted","spaceId":900,"path":"","name":"keep.txt","isDir":"yes"})",
         "processKXEvent()"},
        {R"({"event":"SpaceOverlayUpdate"})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Several cases share one text and the log keeps growing, so each case is measured by the
        // increase it causes.
        const int before = c.logged != nullptr ? log.count(c.logged) : 0;
        send(c.event);
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged), before + 1);
        }
        EXPECT_EQ(nodeCount(), nodes);
        EXPECT_TRUE(hostdouble::notifications().empty());
    }
}

TEST_F(Events, NamesAndPathsThatLeaveTheSpaceAreRefused) {
    // Outside the space folder, where a refused event would reach.
    writeFile(privateHolding() + "/outside.txt", "x");
    // And beside the event's entry, where a name or path cut at a NUL would reach.
    writeFile(boxFolder + "/a", "the local copy of a");
    struct Case {
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"", ""},        {"", "."},         {"", ".."},         {"", "a/b"},
        {"", "a\\b"},    {"..", "outside.txt"}, {"sub/../..", "x"}, {"./sub", "x"},
        {"sub/.", "x"},  {"/../", "x"},     {"", std::string("a\0zz", 4)},
        {std::string("\0sub", 4), "a"},
    };
    addNode("/Box", "sub", true, 6000);
    const size_t nodes = nodeCount();
    for (const Case& c : cases) {
        for (const char* kind : {"FileChanged", "FileUpdated", "FileDeleted"}) {
            SCOPED_TRACE(std::string(kind) + " path '" + c.path + "' name '" + c.name + "'");
            Json::Value event(Json::objectValue);
            event["event"] = kind;
            event["spaceId"] = kBox;
            event["fileId"] = 0;
            event["path"] = c.path;
            event["name"] = c.name;
            event["isDir"] = false;
            event["isVisible"] = true;
            const int before = log.count("refused");
            fs->processKXEvent(event);
            EXPECT_EQ(log.count("refused"), before + 1);
            EXPECT_EQ(nodeCount(), nodes);
        }
    }
    EXPECT_TRUE(hostdouble::notifications().empty());
    EXPECT_EQ(log.count("Server event FileChanged refused: bad name \"..\""), 1);
    EXPECT_EQ(log.count("Server event FileUpdated refused: bad path \"..\""), 1);

    for (const char* local : {"relative/Team", "C:\\Users\\u\\Team", "/a/../Team", "/a/b/", ""}) {
        for (const char* kind : {"SpaceAdded", "SpaceRenamed"}) {
            SCOPED_TRACE(std::string(kind) + " " + local);
            Json::Value event(Json::objectValue);
            event["event"] = kind;
            event["spaceId"] = std::string(kind) == "SpaceAdded" ? 950 : kBox;
            event["path"] = local;
            const int before = log.count("refused: bad local path");
            fs->processKXEvent(event);
            EXPECT_EQ(log.count("refused: bad local path"), before + 1);
            EXPECT_TRUE(view("/Box").exists);
            EXPECT_EQ(view("/").children, (std::vector<std::string>{"Box"}));
        }
    }
    EXPECT_TRUE(hostdouble::notifications().empty());
}

TEST_F(Events, CheckCachedFileReadsAndClearsUnderTheMutex) {
    const uint32_t inode = addNode("/Box", "c.txt", false, 5001);
    withNode(inode, [](KXFile* node) {
        node->setCached(true);
        node->setHasLocalCopy(true);
    });
    // With false the call only asks. With true it answers from the state before clearing, so it
    // still returns true and then drops both the local-copy and the cached flag.
    EXPECT_TRUE(fs->checkCachedFile(5001, false));
    EXPECT_TRUE(view("/Box/c.txt").hasLocalCopy);
    EXPECT_TRUE(fs->checkCachedFile(5001, true));
    EXPECT_FALSE(view("/Box/c.txt").hasLocalCopy);
    EXPECT_FALSE(view("/Box/c.txt").isCached);
    EXPECT_FALSE(fs->checkCachedFile(5001, false));
    // An id that is not in the tree gives false, even when clearing is asked for.
    EXPECT_FALSE(fs->checkCachedFile(424242, true));
    EXPECT_EQ(fs->getFileById(5001), fs->root()->getInode(inode));
    EXPECT_EQ(fs->getFileById(424242), nullptr);
}

// Clicks on the agent's own files.
class Clicks : public NodeTest {
protected:
    // The file id lies in bytes 4 to 7, lowest byte first, and the other bytes stay 0. The id
    // 987654 is 0x0F1206 and is stored as 06 12 0F 00.
    static ClickMessage click(uint32_t fileId) {
        ClickMessage message{};
        message.bytes[4] = static_cast<uint8_t>(fileId);
        message.bytes[5] = static_cast<uint8_t>(fileId >> 8);
        message.bytes[6] = static_cast<uint8_t>(fileId >> 16);
        message.bytes[7] = static_cast<uint8_t>(fileId >> 24);
        return message;
    }
    void clickOn(uint32_t fileId) {
        ClickMessage message = click(fileId);
        fs->processClickEvent(message);
    }
};

TEST_F(Clicks, ServerOnlyPendingLocalFolderAndUnknown) {
    startTeam({{"/server.txt", "server"}, {"/local.txt", "local"}, {"/dir/x.txt", "x"}},
              {{"/local.txt", "local"}});
    // These lookups bring the nodes into the tree. A click finds its file by id among the nodes
    // already there, so without them it would end as not found.
    const uint32_t server = inodeOf("/Team/server.txt");
    const uint32_t local = inodeOf("/Team/local.txt");
    const uint32_t dir = inodeOf("/Team/dir");
    ASSERT_TRUE(view("/Team/local.txt").hasLocalCopy);
    // The copy waits until released, so the click is seen to return before it.
    Json::Value delay(Json::objectValue);
    delay["cmd"] = "delay";
    delay["action"] = "download";
    // Ten minutes is far longer than the test takes, so the copy cannot finish before the release
    // at the end.
    delay["ms"] = 600000;
    ASSERT_TRUE(agent.control(delay)["ok"].asBool());

    clickOn(fileId("Team", "/server.txt"));
    // One request is out although no file is on disk yet. The click allows reading at once,
    // without waiting for the copy.
    EXPECT_EQ(downloadRequests(), 1u);
    EXPECT_TRUE(view("/Team/server.txt").isClicked);
    EXPECT_FALSE(fileExists(localPath("Team", "/server.txt")));
    EXPECT_TRUE(fs->isReadAllowed(server));
    withNode(server, [](KXFile* node) { EXPECT_TRUE(node->isDownloadRequested()); });

    // Pending: nothing more is sent.
    clickOn(fileId("Team", "/server.txt"));
    EXPECT_EQ(downloadRequests(), 1u);

    // A local copy: nothing changes, not even the clicked flag.
    clickOn(fileId("Team", "/local.txt"));
    EXPECT_FALSE(view("/Team/local.txt").isClicked);
    EXPECT_FALSE(fs->isReadAllowed(local));

    // A folder: clicked, nothing sent.
    clickOn(fileId("Team", "/dir"));
    EXPECT_TRUE(view("/Team/dir").isClicked);
    EXPECT_EQ(downloadRequests(), 1u);
    EXPECT_EQ(view("/Team/dir").inode, dir);

    clickOn(987654);
    EXPECT_EQ(log.count("processClickEvent: File not found"), 1);
    // Four clicks found their file: two on server.txt, one on local.txt and one on the folder. The
    // unknown id is counted by the line above.
    EXPECT_EQ(log.count("processClickEvent: File found"), 4);
    Json::Value release(Json::objectValue);
    // Ends the wait set up above, so the pending copy is not held for the rest of the ten minutes.
    release["cmd"] = "release";
    agent.control(release);
}

// The agent's own events, over the real stream through the real observer.
class StreamEvents : public NodeTest {
protected:
    // Waits until the host has been told about path with code.
    bool notified(const std::string& path, int code) {
        // Searches the whole list since the last reset, so a note delivered earlier answers at
        // once. Each wait in the test therefore uses a path and code that have not occurred
        // together before.
        return waitUntil([&] {
            for (const auto& note : hostdouble::notifications()) {
                if (note.first == path && note.second == code) {
                    return true;
                }
            }
            return false;
        }, 30000);
    }
};

TEST_F(StreamEvents, PutChangeDownloadAndDeleteReachTheTree) {
    startTeam({{"/docs/old.txt", "old"}});
    const uint32_t docs = inodeOf("/Team/docs/old.txt");  // loads docs
    ASSERT_NE(docs, 0u);
    ASSERT_TRUE(waitForEventStream());  // a change made before it would reach no one

    putServer("Team", "/docs/new.txt", "brand new");
    ASSERT_TRUE(notified("/Team/docs/new.txt", 0));
    // The tree can be read as soon as the note has arrived, because an event is applied before the
    // host is told.
    NodeView created = view("/Team/docs/new.txt");
    EXPECT_EQ(created.size, 9u);
    EXPECT_EQ(created.fileId, fileId("Team", "/docs/new.txt"));
    EXPECT_FALSE(created.hasLocalCopy);

    // The same path is put a second time, so this is a change with code 2 and not a new file. The
    // sizes follow the texts, 9 bytes and then 20.
    putServer("Team", "/docs/new.txt", "brand new and longer");
    ASSERT_TRUE(notified("/Team/docs/new.txt", 2));
    EXPECT_EQ(view("/Team/docs/new.txt").size, 20u);

    // The agent reports the finished copy as cached.
    ASSERT_TRUE(fs->download(created.inode)) << errno;
    // The cached flag comes with an event of its own after download has returned, so it has to be
    // waited for.
    EXPECT_TRUE(waitUntil([&] { return view("/Team/docs/new.txt").isCached; }, 30000));

    Json::Value command(Json::objectValue);
    command["cmd"] = "delete";
    command["space"] = "Team";
    command["path"] = "/docs/old.txt";
    ASSERT_TRUE(agent.control(command)["ok"].asBool());
    ASSERT_TRUE(notified("/Team/docs/old.txt", 1));
    EXPECT_FALSE(view("/Team/docs/old.txt").exists);

    // An event the agent passes on as it stands: a rename in place.
    Json::Value emit(Json::objectValue);
    emit["cmd"] = "emit";
    emit["event"] = parse(R"({"event":"FileChanged","path":"docs","name":"renamed.txt",
                              "isDir":false,"isVisible":true,"isCached":true})");
    // Both ids are known only while the test runs, so they are added to the parsed event
    // afterwards.
    emit["event"]["spaceId"] = spaceId("Team");
    emit["event"]["fileId"] = created.fileId;
    ASSERT_TRUE(agent.control(emit)["ok"].asBool());
    ASSERT_TRUE(notified("/Team/docs/renamed.txt", 0));
    // The file keeps its inode through the change, the download and the rename, so a caller
    // holding it from the first note can go on using it.
    EXPECT_EQ(view("/Team/docs/renamed.txt").inode, created.inode);
}

}  // namespace
