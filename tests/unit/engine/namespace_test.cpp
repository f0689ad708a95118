// Create, remove and rename on real temp spaces with the real agent: local entries on disk,
// server-only entries through the agent, and after every failure the tree, the local folder and
// the agent's server folder still agreeing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/engine_fixture.h"
#include "platform/kx_errno.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string readAll(const std::string& path) { return readFile(path, "<missing>"); }

// One space "Team" whose local copies live in a holding folder the agent never scans, so local
// entries stay local; server entries come from the agent database.
class NamespaceTest : public EngineTest {
protected:
    void SetUp() override {
        addSpace("Team");
        putServer("Team", "/docs/server.txt", "server bytes");
        putServer("Team", "/docs/sub/deep.txt", "deep");
        putLocal("Team", "/local.txt", "local bytes", privateHolding());
        putLocal("Team", "/box/inside.txt", "in box", privateHolding());
        putLocalFolder("Team", "/empty", privateHolding());
        startAgent();
        startFileSystem();
        enterSpace("Team", privateHolding());
    }

    std::string local(const std::string& rel) { return localPath("Team", rel, privateHolding()); }
    std::string server(const std::string& rel) { return agent.serverDir() + "/Team" + rel; }

    // Looks up every prefix of the path in turn, as the kernel does before a request reaches
    // the drive, so each folder on the way is loaded.
    uint32_t lookup(const std::string& path) {
        uint32_t inode = 0;
        for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            std::string prefix = path.substr(0, slash);
            EXPECT_TRUE(fs->getFile(prefix.c_str(), inode)) << prefix << " errno " << errno;
            if (slash == std::string::npos) {
                return inode;
            }
        }
    }
    size_t agentRequests(const std::string& action) {
        return agent.requestsMatching("action=" + action + "&").size();
    }
};

TEST_F(NamespaceTest, CreateRefusalsAndExistingEntries) {
    lookup("/Team/local.txt");
    lookup("/Team/docs");
    const NodeView before = view("/Team/local.txt");
    struct Case {
        const char* what;
        std::function<bool()> call;
        int error;  // 0: succeeds
    } cases[] = {
        {"file exists", [&] { uint32_t i = 0; return fs->createFile("/Team/local.txt", false, 0600, i) && i == before.inode; }, 0},
        {"file exists, exclusive", [&] { uint32_t i; return fs->createFile("/Team/local.txt", true, 0600, i); }, KX_EEXIST},
        {"file onto folder", [&] { uint32_t i; return fs->createFile("/Team/docs", false, 0600, i); }, KX_EISDIR},
        {"file at the top", [&] { uint32_t i; return fs->createFile("/NewSpace", false, 0600, i); }, KX_EACCES},
        {"file at the root", [&] { uint32_t i; return fs->createFile("/", false, 0600, i); }, KX_EACCES},
        {"file below no space", [&] { uint32_t i; return fs->createFile("/NoSpace/x", false, 0600, i); }, KX_EACCES},
        {"file below a missing folder", [&] { uint32_t i; return fs->createFile("/Team/none/x", false, 0600, i); }, KX_ENOENT},
        {"file below a file", [&] { uint32_t i; return fs->createFile("/Team/local.txt/x", false, 0600, i); }, KX_ENOTDIR},
        {"folder at the root", [&] { return fs->createDir("/", 0); }, KX_EEXIST},
        {"folder at the top", [&] { return fs->createDir("/NewSpace", 0); }, KX_EACCES},
        {"folder exists", [&] { return fs->createDir("/Team/docs", 0); }, KX_EEXIST},
        {"folder below a missing folder", [&] { return fs->createDir("/Team/a/b", 0); }, KX_ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        bool ok = c.call();
        EXPECT_EQ(ok, c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(readAll(local("/local.txt")), "local bytes");
    EXPECT_FALSE(exists(local("/a")));
    EXPECT_FALSE(view("/Team/a").exists);
    EXPECT_EQ(view("/").children, std::vector<std::string>{"Team"});
}

TEST_F(NamespaceTest, CreateMakesLocalEntriesAndMissingLocalFolders) {
    uint32_t inode = 0;
    ASSERT_TRUE(fs->createFile("/Team/new.txt", true, 0600, inode));
    NodeView file = view("/Team/new.txt");
    EXPECT_EQ(file.inode, inode);
    EXPECT_TRUE(file.hasLocalCopy);
    EXPECT_EQ(file.fileId, 0u);
    EXPECT_EQ(file.spaceId, spaceId("Team"));
    EXPECT_TRUE(exists(local("/new.txt")));

    // docs and docs/sub exist only on the server: creating below them makes their local folders.
    lookup("/Team/docs/sub/deep.txt");
    ASSERT_FALSE(exists(local("/docs")));
    ASSERT_TRUE(fs->createFile("/Team/docs/sub/mine.txt", false, 0600, inode));
    EXPECT_TRUE(exists(local("/docs/sub/mine.txt")));
    EXPECT_TRUE(view("/Team/docs").hasLocalCopy);
    EXPECT_TRUE(view("/Team/docs/sub").hasLocalCopy);
    EXPECT_FALSE(view("/Team/docs/sub/deep.txt").hasLocalCopy);

    ASSERT_TRUE(fs->createDir("/Team/docs/made", 0));
    NodeView made = view("/Team/docs/made");
    EXPECT_TRUE(made.isFolder);
    EXPECT_TRUE(made.hasLocalCopy);
    struct stat st;
    ASSERT_EQ(stat(local("/docs/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A local file the tree did not know is taken in as it is, not truncated.
    putLocal("Team", "/docs/stray.txt", "stray", privateHolding());
    ASSERT_TRUE(fs->createFile("/Team/docs/stray.txt", false, 0600, inode));
    EXPECT_EQ(readAll(local("/docs/stray.txt")), "stray");
    EXPECT_EQ(view("/Team/docs/stray.txt").size, 5u);
}

TEST_F(NamespaceTest, RemoveLocalAndMissingEntries) {
    lookup("/Team/local.txt");
    lookup("/Team/box/inside.txt");
    lookup("/Team/empty");

    EXPECT_TRUE(fs->removeFile("/Team/nothing-here"));
    EXPECT_TRUE(fs->removeDir("/Team/nothing-here"));
    EXPECT_GE(log.count("nothing-here"), 1);

    ASSERT_TRUE(fs->removeFile("/Team/local.txt"));
    EXPECT_FALSE(view("/Team/local.txt").exists);
    EXPECT_FALSE(exists(local("/local.txt")));

    // Already gone on disk: the node goes all the same.
    ASSERT_EQ(unlink(local("/box/inside.txt").c_str()), 0);
    ASSERT_TRUE(fs->removeFile("/Team/box/inside.txt"));
    EXPECT_FALSE(view("/Team/box/inside.txt").exists);

    ASSERT_TRUE(fs->removeDir("/Team/empty"));
    EXPECT_FALSE(view("/Team/empty").exists);
    EXPECT_FALSE(exists(local("/empty")));
    EXPECT_EQ(agentRequests("remove"), 0u);
}

TEST_F(NamespaceTest, RemoveRefusalsLeaveEverythingInPlace) {
    putLocal("Team", "/readonly.txt", "ro", privateHolding());
    ASSERT_EQ(chmod(local("/readonly.txt").c_str(), 0444), 0);
    lookup("/Team/readonly.txt");
    lookup("/Team/box/inside.txt");
    lookup("/Team/empty");
    // A folder the tree shows empty but whose local copy holds an entry.
    putLocal("Team", "/empty/unseen.txt", "x", privateHolding());

    struct Case {
        const char* what;
        std::function<bool()> call;
        int error;
        const char* message;  // in the failure's log line
    } cases[] = {
        {"folder with children", [&] { return fs->removeDir("/Team/box"); }, KX_ENOTEMPTY, "box"},
        {"folder with entries on disk", [&] { return fs->removeDir("/Team/empty"); }, KX_ENOTEMPTY, "/empty"},
        {"file as folder", [&] { return fs->removeDir("/Team/box/inside.txt"); }, KX_ENOTDIR, "inside.txt"},
        {"read-only file", [&] { return fs->removeFile("/Team/readonly.txt"); }, KX_EACCES, "readonly.txt"},
        {"space folder as folder", [&] { return fs->removeDir("/Team"); }, KX_EACCES, "/Team"},
        {"space folder as file", [&] { return fs->removeFile("/Team"); }, KX_EACCES, "/Team"},
        {"the root", [&] { return fs->removeDir("/"); }, KX_EACCES, "removeDir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_FALSE(c.call());
        EXPECT_EQ(errno, c.error);
        EXPECT_GE(log.count(c.message), 1);
    }
    EXPECT_TRUE(view("/Team/box/inside.txt").exists);
    EXPECT_TRUE(exists(local("/box/inside.txt")));
    EXPECT_TRUE(view("/Team/empty").exists);
    EXPECT_TRUE(exists(local("/empty/unseen.txt")));
    EXPECT_TRUE(view("/Team/readonly.txt").exists);
    EXPECT_TRUE(exists(local("/readonly.txt")));
    EXPECT_TRUE(view("/Team").exists);
}

TEST_F(NamespaceTest, RemoveThroughTheAgent) {
    lookup("/Team/docs/server.txt");
    lookup("/Team/docs/sub/deep.txt");

    // The agent's own errno is passed on, and the node stays.
    Json::Value busy(Json::objectValue);
    busy["errno"] = KX_EBUSY;
    agent.fail("remove", 1, "errno", busy);
    errno = 0;
    EXPECT_FALSE(fs->removeFile("/Team/docs/server.txt"));
    EXPECT_EQ(errno, KX_EBUSY);
    EXPECT_TRUE(view("/Team/docs/server.txt").exists);
    EXPECT_TRUE(exists(server("/docs/server.txt")));

    size_t before = agentRequests("remove");
    ASSERT_TRUE(fs->removeFile("/Team/docs/server.txt"));
    EXPECT_EQ(agentRequests("remove"), before + 1);
    EXPECT_FALSE(view("/Team/docs/server.txt").exists);
    EXPECT_FALSE(exists(server("/docs/server.txt")));

    // A server-only folder whose children are in the tree is refused before any request.
    before = agentRequests("remove");
    errno = 0;
    EXPECT_FALSE(fs->removeDir("/Team/docs/sub"));
    EXPECT_EQ(errno, KX_ENOTEMPTY);
    EXPECT_EQ(agentRequests("remove"), before);

    // The agent gone: five failed attempts, ENODEV, the node kept.
    agent.stop();
    errno = 0;
    EXPECT_FALSE(fs->removeFile("/Team/docs/sub/deep.txt"));
    EXPECT_EQ(errno, KX_ENODEV);
    EXPECT_TRUE(view("/Team/docs/sub/deep.txt").exists);
    EXPECT_TRUE(exists(server("/docs/sub/deep.txt")));
}

// An agent that did the action and answered with status 200 and no body: success, once.
TEST_F(NamespaceTest, ActionReplyWithoutBodyIsSuccess) {
    lookup("/Team/docs/server.txt");
    lookup("/Team/docs/sub/deep.txt");
    struct Case {
        const char* what;
        bool contentLength;
    } cases[] = {{"with Content-Length 0", true}, {"without Content-Length", false}};
    const char* paths[] = {"/Team/docs/server.txt", "/Team/docs/sub/deep.txt"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].what);
        Json::Value reply(Json::objectValue);
        reply["status"] = 200;
        reply["body"] = "";
        reply["contentLength"] = cases[i].contentLength;
        agent.fail("remove", 1, "reply", reply);
        size_t before = agentRequests("remove");
        errno = 0;
        EXPECT_TRUE(fs->removeFile(paths[i])) << "errno " << errno;
        EXPECT_EQ(agentRequests("remove"), before + 1);
        EXPECT_FALSE(view(paths[i]).exists);
    }

    // A body that is not JSON is still a failed request, tried five times.
    Json::Value garbage(Json::objectValue);
    garbage["body"] = "not json";
    agent.fail("rename", 5, "reply", garbage);
    size_t before = agentRequests("rename");
    errno = 0;
    EXPECT_FALSE(fs->rename("/Team/docs/sub", "/Team/docs/sub2"));
    EXPECT_EQ(errno, KX_ENODEV);
    EXPECT_EQ(agentRequests("rename"), before + 5);
    EXPECT_TRUE(view("/Team/docs/sub").exists);
}

TEST_F(NamespaceTest, RenameWithinTheSpace) {
    lookup("/Team/local.txt");
    lookup("/Team/box/inside.txt");
    lookup("/Team/docs/server.txt");

    // A local file: same inode, new name, no agent id, moved on disk.
    const NodeView before = view("/Team/local.txt");
    ASSERT_TRUE(fs->rename("/Team/local.txt", "/Team/box/renamed.txt"));
    NodeView after = view("/Team/box/renamed.txt");
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.fileId, 0u);
    EXPECT_FALSE(view("/Team/local.txt").exists);
    EXPECT_EQ(readAll(local("/box/renamed.txt")), "local bytes");
    EXPECT_FALSE(exists(local("/local.txt")));

    // A server-only file: one agent request, the inode kept, nothing local made.
    const NodeView server0 = view("/Team/docs/server.txt");
    ASSERT_NE(server0.fileId, 0u);
    size_t requests = agentRequests("rename");
    ASSERT_TRUE(fs->rename("/Team/docs/server.txt", "/Team/docs/moved.txt"));
    EXPECT_EQ(agentRequests("rename"), requests + 1);
    NodeView server1 = view("/Team/docs/moved.txt");
    EXPECT_EQ(server1.inode, server0.inode);
    EXPECT_FALSE(server1.hasLocalCopy);
    EXPECT_EQ(readAll(server("/docs/moved.txt")), "server bytes");
    EXPECT_FALSE(exists(local("/docs/moved.txt")));

    // A folder moves with its subtree and keeps its inode.
    const NodeView box = view("/Team/box");
    ASSERT_TRUE(fs->createDir("/Team/shelf", 0));
    ASSERT_TRUE(fs->rename("/Team/box", "/Team/shelf/box"));
    EXPECT_EQ(view("/Team/shelf/box").inode, box.inode);
    EXPECT_TRUE(view("/Team/shelf/box/inside.txt").exists);
    EXPECT_EQ(readAll(local("/shelf/box/inside.txt")), "in box");
}

TEST_F(NamespaceTest, RenameRefusalsChangeNothing) {
    lookup("/Team/local.txt");
    lookup("/Team/box/inside.txt");
    lookup("/Team/empty");
    lookup("/Team/docs/server.txt");
    ASSERT_TRUE(fs->createDir("/Team/box/inner", 0));
    ASSERT_TRUE(fs->createDir("/Team/other", 0));
    const size_t nodes = nodeCount();
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        int error;
    } cases[] = {
        {"missing source", "/Team/none", "/Team/x", KX_ENOENT},
        {"onto itself", "/Team/local.txt", "/Team/local.txt", KX_EEXIST},
        {"onto an existing file", "/Team/local.txt", "/Team/box/inside.txt", KX_EEXIST},
        {"file onto folder", "/Team/local.txt", "/Team/empty", KX_EISDIR},
        {"folder onto file", "/Team/empty", "/Team/local.txt", KX_ENOTDIR},
        {"onto folder with children", "/Team/empty", "/Team/box", KX_ENOTEMPTY},
        {"folder into itself", "/Team/box", "/Team/box/inner/box", KX_EINVAL},
        {"folder onto its child", "/Team/box", "/Team/box/inner", KX_EINVAL},
        {"below a missing folder", "/Team/local.txt", "/Team/none/deeper/x", KX_EOTHER},
        {"space folder", "/Team", "/Team/other/Team", KX_EACCES},
        {"to the top", "/Team/local.txt", "/local.txt", KX_EACCES},
        {"server file onto existing server name", "/Team/docs/server.txt", "/Team/docs/sub",
         KX_EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_FALSE(fs->rename(c.from, c.to));
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(nodeCount(), nodes);
    EXPECT_EQ(readAll(local("/local.txt")), "local bytes");
    EXPECT_EQ(readAll(local("/box/inside.txt")), "in box");
    EXPECT_TRUE(exists(local("/empty")));
    EXPECT_TRUE(exists(server("/docs/server.txt")));
    EXPECT_EQ(agentRequests("rename"), 0u);
    EXPECT_EQ(view("/").children, std::vector<std::string>{"Team"});
}

// Two spaces: "Team" as above and "Other", both held in the private holding folder.
class CrossSpaceTest : public NamespaceTest {
protected:
    void SetUp() override {
        addSpace("Team");
        addSpace("Other");
        putServer("Team", "/docs/server.txt", "server bytes");
        putServer("Team", "/shared/known.txt", "known");
        putLocal("Team", "/shared/mine.txt", "mine", privateHolding());
        putLocal("Team", "/local.txt", "local bytes", privateHolding());
        putLocal("Team", "/box/inside.txt", "in box", privateHolding());
        putLocalFolder("Other", "/", privateHolding());
        startAgent();
        startFileSystem();
        enterSpace("Team", privateHolding());
        enterSpace("Other", privateHolding());
    }
    std::string other(const std::string& rel) { return localPath("Other", rel, privateHolding()); }
};

TEST_F(CrossSpaceTest, MovesBetweenSpaces) {
    lookup("/Team/docs/server.txt");
    lookup("/Team/shared/mine.txt");
    lookup("/Team/local.txt");
    lookup("/Team/box/inside.txt");
    lookup("/Other");

    // A server-only file cannot move: no request, a WARN line, ENOTSUP.
    errno = 0;
    EXPECT_FALSE(fs->rename("/Team/docs/server.txt", "/Other/server.txt"));
    EXPECT_EQ(errno, KX_ENOTSUP);
    EXPECT_EQ(log.count("Moving a non local file to another space is not supported,  "), 1);
    EXPECT_EQ(agentRequests("rename"), 0u);
    EXPECT_TRUE(view("/Team/docs/server.txt").exists);

    // A local folder with an agent file below it cannot either.
    ASSERT_TRUE(view("/Team/shared").hasLocalCopy);
    errno = 0;
    EXPECT_FALSE(fs->rename("/Team/shared", "/Other/shared"));
    EXPECT_EQ(errno, KX_ENOTSUP);
    EXPECT_EQ(log.count("Moving a folder containing non local file to another space is not "
                        "supported,  "),
              1);
    EXPECT_TRUE(exists(local("/shared/mine.txt")));
    EXPECT_FALSE(exists(other("/shared")));

    // A local file: a new node with a new inode and no agent id; the old one is gone.
    const NodeView file = view("/Team/local.txt");
    ASSERT_TRUE(fs->rename("/Team/local.txt", "/Other/moved.txt"));
    NodeView moved = view("/Other/moved.txt");
    ASSERT_TRUE(moved.exists);
    EXPECT_NE(moved.inode, file.inode);
    EXPECT_EQ(moved.fileId, 0u);
    EXPECT_EQ(moved.spaceId, spaceId("Other"));
    EXPECT_TRUE(moved.hasLocalCopy);
    EXPECT_FALSE(view("/Team/local.txt").exists);
    EXPECT_EQ(readAll(other("/moved.txt")), "local bytes");

    // A local folder with only local files: a new folder node, not loaded, its files on disk.
    const NodeView box = view("/Team/box");
    const size_t nodes = nodeCount();
    ASSERT_TRUE(fs->rename("/Team/box", "/Other/box"));
    NodeView movedBox = view("/Other/box");
    ASSERT_TRUE(movedBox.exists);
    EXPECT_NE(movedBox.inode, box.inode);
    EXPECT_FALSE(movedBox.isLoaded);
    EXPECT_TRUE(movedBox.children.empty());
    EXPECT_FALSE(view("/Team/box").exists);
    EXPECT_EQ(nodeCount(), nodes - 1);  // box and inside.txt gone, the new box in
    EXPECT_EQ(readAll(other("/box/inside.txt")), "in box");
    lookup("/Other/box/inside.txt");
    EXPECT_EQ(view("/Other/box/inside.txt").spaceId, spaceId("Other"));
}

}  // namespace
