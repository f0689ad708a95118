// Local copies changed behind the drive's back (removed on the local disk, not through the drive),
// with the real agent: the stale node the tree keeps until the agent reports the change, the
// agent's report of a removed copy, and a name made anew at once after the agent's file of that
// name went.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "KXFuse/KXFile.h"
#include "platform/kx_errno.h"
#include "support/engine_nodes.h"

namespace {

bool onDisk(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string readAll(const std::string& path) { return readFile(path, "<missing>"); }

Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

class OutsideChanges : public NodeTest {
protected:
    uint32_t create(const std::string& path, bool exclusive) {
        uint32_t inode = 0;
        EXPECT_TRUE(fs->createFile(path.c_str(), exclusive, 0644, inode))
            << path << " errno " << errno;
        return inode;
    }

    bool notifiedRemoved(const std::string& path) {
        return waitUntil([&] {
            for (const auto& note : hostdouble::notifications()) {
                if (note.first == path && note.second == 1) {
                    return true;
                }
            }
            return false;
        });
    }
};

// No agent ever hears of these copies (they lie below a holding folder the agent does not scan),
// so the engine alone must cope with the node whose copy is gone.
TEST_F(OutsideChanges, CreateOverAStaleNodeMakesTheFileAnew) {
    startTeam({}, {{"/gone-x.txt", "old bytes"}, {"/gone.txt", "old bytes"}, {"/kept.txt", "kept"}},
              privateHolding());
    for (bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "not exclusive");
        const std::string name = exclusive ? "/gone-x.txt" : "/gone.txt";
        bool local = false;
        const uint32_t stale = inodeOf("/Team" + name, &local);
        ASSERT_TRUE(local);
        ASSERT_EQ(unlink(localPath("Team", name, privateHolding()).c_str()), 0);

        const uint32_t made = create("/Team" + name, exclusive);
        ASSERT_NE(made, 0u);
        EXPECT_NE(made, stale);
        EXPECT_EQ(readAll(localPath("Team", name, privateHolding())), "");
        NodeView node = view("/Team" + name);
        EXPECT_EQ(node.inode, made);
        EXPECT_TRUE(node.hasLocalCopy);
        EXPECT_EQ(node.fileId, 0u);
        EXPECT_EQ(node.size, 0u);
        KXStat st{};
        EXPECT_FALSE(fs->getStats(stale, st));
        EXPECT_EQ(errno, KX_ENOENT);
    }
    EXPECT_EQ(view("/Team").children,
              (std::vector<std::string>{"gone-x.txt", "gone.txt", "kept.txt"}));

    // A file whose copy is there is left as it is.
    const uint32_t kept = inodeOf("/Team/kept.txt");
    uint32_t inode = 0;
    EXPECT_FALSE(fs->createFile("/Team/kept.txt", true, 0644, inode));
    EXPECT_EQ(errno, KX_EEXIST);
    EXPECT_EQ(create("/Team/kept.txt", false), kept);
    EXPECT_EQ(readAll(localPath("Team", "/kept.txt", privateHolding())), "kept");
}

// The agent sees the copy gone, takes the file from the server and tells the drive, which drops
// the name; the name can be made again and the agent takes up the new file.
TEST_F(OutsideChanges, AFileRemovedBehindTheDrivesBackGoesAndIsMadeAgain) {
    startTeam({});
    ASSERT_TRUE(waitForEventStream());
    const uint32_t first = create("/Team/doc.txt", true);
    writeFile(localPath("Team", "/doc.txt"), "first version");
    ASSERT_TRUE(waitUntil([&] { return view("/Team/doc.txt").fileId != 0; }));
    const uint32_t oldId = view("/Team/doc.txt").fileId;
    const std::string server = agent.serverDir() + "/Team/doc.txt";
    ASSERT_TRUE(waitUntil([&] { return readAll(server) == "first version"; }));

    ASSERT_EQ(unlink(localPath("Team", "/doc.txt").c_str()), 0);
    ASSERT_TRUE(notifiedRemoved("/Team/doc.txt"));
    EXPECT_FALSE(view("/Team/doc.txt").exists);
    EXPECT_FALSE(onDisk(server));
    EXPECT_EQ(fileId("Team", "/doc.txt"), 0u);

    const uint32_t second = create("/Team/doc.txt", true);
    EXPECT_NE(second, first);
    writeFile(localPath("Team", "/doc.txt"), "second");
    ASSERT_TRUE(waitUntil([&] { return view("/Team/doc.txt").fileId != 0; }));
    EXPECT_NE(view("/Team/doc.txt").fileId, oldId);
    EXPECT_EQ(view("/Team/doc.txt").inode, second);
    EXPECT_TRUE(waitUntil([&] { return readAll(server) == "second"; }));
}

// A local folder removed while the server still holds a file in it stays as a folder without
// local copy, and its server file downloads as before.
TEST_F(OutsideChanges, AFolderRemovedBehindTheDrivesBackStaysOnTheServer) {
    startTeam({{"/dir/server.txt", "on the server"}});
    ASSERT_TRUE(waitForEventStream());
    const uint32_t serverFile = inodeOf("/Team/dir/server.txt");
    create("/Team/dir/mine.txt", true);  // makes the local folder
    ASSERT_TRUE(view("/Team/dir").hasLocalCopy);
    ASSERT_TRUE(waitUntil([&] { return view("/Team/dir/mine.txt").fileId != 0; }));

    const std::string localDir = localPath("Team", "/dir");
    ASSERT_EQ(unlink((localDir + "/mine.txt").c_str()), 0);
    ASSERT_EQ(rmdir(localDir.c_str()), 0);
    ASSERT_TRUE(waitUntil([&] {
        return !view("/Team/dir").hasLocalCopy && !view("/Team/dir/mine.txt").exists;
    }));
    NodeView dir = view("/Team/dir");
    EXPECT_TRUE(dir.exists);
    EXPECT_EQ(dir.fileId, fileId("Team", "/dir"));
    EXPECT_EQ(dir.children, std::vector<std::string>{"server.txt"});
    EXPECT_TRUE(onDisk(agent.serverDir() + "/Team/dir/server.txt"));

    ASSERT_TRUE(fs->download(serverFile)) << errno;
    EXPECT_EQ(readAll(localDir + "/server.txt"), "on the server");
}

// A "FileDeleted" that names a file by an id the tree does not know falls back to the name; a
// node there whose copy is on disk (the drive made it since, or the agent is behind) stays.
TEST_F(OutsideChanges, FileDeletedSparesANameMadeAnew) {
    startTeam({}, {}, privateHolding());
    struct Case {
        const char* name;
        bool copyOnDisk;
        uint32_t nodeId;   // the node's own agent id
        uint32_t eventId;  // the id the event names
        bool kept;
    };
    const Case cases[] = {
        {"made.txt", true, 0, 4242, true},
        {"copy-gone.txt", false, 0, 4242, false},
        {"by-name.txt", true, 0, 0, true},
        {"other-id.txt", true, 777, 4242, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/Team/") + c.name;
        const uint32_t inode = create(path, true);
        if (c.nodeId != 0) {
            withNode(inode, [&](KXFile* node) {
                fs->root()->setKestrelixIds(node, spaceId("Team"), c.nodeId);
            });
        }
        if (!c.copyOnDisk) {
            ASSERT_EQ(unlink(localPath("Team", std::string("/") + c.name, privateHolding()).c_str()),
                      0);
        }
        Json::Value event = parse(R"({"event":"FileDeleted","path":"","isDir":false})");
        event["spaceId"] = spaceId("Team");
        event["fileId"] = c.eventId;
        event["name"] = c.name;
        fs->processKXEvent(event);
        EXPECT_EQ(view(path).exists, c.kept);
    }
    EXPECT_EQ(log.count("FileDeleted event: \"made.txt\" is still on disk, kept"), 1);
    EXPECT_EQ(view("/Team/other-id.txt").fileId, 777u) << "the event named another id";
}

}  // namespace
