/*
 * Builds each test's world out of real parts and lets the test look into it. The constructor
 * prepares folders, pipe names, the log capture and an agent object but starts no process; the
 * test then fills folders, starts the agent, and starts the file system with the agent's pipe and
 * database paths. Space ids are read straight from the agent's SQLite file over short-lived
 * connections. Code here that needs both the file-system mutex and g_fileTreeMutex takes them in
 * that order; reversing it could deadlock two threads.
 */
#include "engine_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "KXFuse/KXFile.h"
#include "client/support/agent_fixture.h"
#include "connections/DBCon.h"

namespace {

void makeFolders(const std::string& path) {
    // The single quotes keep a path with spaces in one piece, and -p makes missing parents and
    // accepts an existing folder, so repeated calls succeed.
    std::string command = "mkdir -p '" + path + "'";
    if (system(command.c_str()) != 0) {
        throw std::runtime_error("mkdir failed: " + path);
    }
}

// Closes itself at the end of the scope, also when a failed ASSERT returns early. SQLite fails a
// statement that needs a collation the connection lacks, so both are registered before a query can
// run.
struct Connection {
    explicit Connection(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
        // The agent may be writing the same file from its own process; a locked database makes a
        // call wait up to 5 seconds before it reports SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_create_collation(db, "UTF16", SQLITE_UTF16, nullptr, collateUtf16);
        sqlite3_create_collation(db, "UTF16CI", SQLITE_UTF16, nullptr, collateUtf16CI);
    }
    ~Connection() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

}  // namespace

EngineTest::EngineTest()
    : tmp("engine"),
      pipes(tmp.file("pipe")),
      log(tmp.file("fuse.log")),
      agent(tmp.file("agent"), "kx-agent-engine") {
    // The double's records are global to the process, so what an earlier test left must go before
    // this one counts.
    hostdouble::reset();
    mkdir(privateHolding().c_str(), 0755);
}

EngineTest::~EngineTest() {
    fs.reset();
    agent.stop();
}

void EngineTest::addSpace(const std::string& name) {
    makeFolders(agent.serverDir() + "/" + name);
    makeFolders(agent.localDir() + "/" + name);
}

void EngineTest::putServer(const std::string& space, const std::string& rel,
                           const std::string& data) {
    if (!agent.running()) {
        writeFile(agent.serverDir() + "/" + space + rel, data);
        return;
    }
    Json::Value command(Json::objectValue);
    command["cmd"] = "put";
    command["space"] = space;
    command["path"] = rel;
    command["data"] = data;
    Json::Value answer = agent.control(command);
    ASSERT_TRUE(answer.get("ok", false).asBool()) << answer.toStyledString();
}

void EngineTest::putServerFolder(const std::string& space, const std::string& rel) {
    ASSERT_FALSE(agent.running()) << "server folders are made before the agent starts";
    makeFolders(agent.serverDir() + "/" + space + rel);
}

std::string EngineTest::localPath(const std::string& space, const std::string& rel,
                                  const std::string& holding) const {
    std::string path = (holding.empty() ? agent.localDir() : holding) + "/" + space;
    // For "Team" under /h, "/" gives /h/Team without a closing slash, and "/a.txt" gives
    // /h/Team/a.txt.
    return rel == "/" ? path : path + rel;
}

void EngineTest::putLocal(const std::string& space, const std::string& rel,
                          const std::string& data, const std::string& holding) {
    writeFile(localPath(space, rel, holding), data);
}

void EngineTest::putLocalFolder(const std::string& space, const std::string& rel,
                                const std::string& holding) {
    makeFolders(localPath(space, rel, holding));
}

void EngineTest::startAgent(const std::string& settings) {
    ASSERT_TRUE(agent.start(settings)) << "kx-agent did not start";
}

uint32_t EngineTest::spaceId(const std::string& space) {
    Connection con(agent.dbPath());
    sqlite3_stmt* statement = nullptr;
    uint32_t id = 0;
    if (sqlite3_prepare_v2(con.db, "SELECT id FROM tbl_space WHERE Name = ?", -1, &statement,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, space.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            id = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
        }
    }
    // Also reached when the prepare failed: statement is then null, which sqlite3_finalize
    // accepts, and id is still 0.
    sqlite3_finalize(statement);
    return id;
}

uint32_t EngineTest::fileId(const std::string& space, const std::string& rel) {
    return agent.fileId(space, rel);
}

void EngineTest::agentSql(const std::string& sql) {
    Connection con(agent.dbPath());
    char* error = nullptr;
    int rc = sqlite3_exec(con.db, sql.c_str(), nullptr, nullptr, &error);
    // Copied first, because sqlite3_free ends the life of the message that the assertion prints.
    std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// The client tests' periods are a protected member of their fixture.
struct ClientTestTimings : AgentTest {
    using AgentTest::fastTimings;
};

KXClientTimings EngineTest::fastTimings() { return ClientTestTimings::fastTimings(); }

void EngineTest::startFileSystem(const std::string& agentDbPath) {
    // A process has one tree, whose root is inode 1; numbering starts over for each test's tree.
    ASSERT_EQ(fs, nullptr) << "one file system at a time";
    {
        std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
        // Restarting at 1 while an old node lives would give two nodes the same inode number.
        ASSERT_EQ(g_liveFileCount, 0) << "a node of an earlier tree is still alive";
        g_nextInode = 1;
    }
    std::string fuseFolder = tmp.file("fuse");
    mkdir(fuseFolder.c_str(), 0755);
    fs = std::make_unique<KXFileSystem>(agent.pipePath(),
                                        agentDbPath.empty() ? agent.dbPath() : agentDbPath,
                                        fuseFolder, 0, fastTimings());
}

bool EngineTest::waitForEventStream() {
    // The agent records the stream's request and registers the stream without yielding between.
    return waitUntil([&] { return !agent.requestsMatching("/sse?").empty(); }, 60000);
}

void EngineTest::enterSpace(const std::string& name, const std::string& holding) {
    ASSERT_TRUE(fs != nullptr) << "startFileSystem first";
    uint32_t id = spaceId(name);
    ASSERT_NE(id, 0u) << "the agent database has no space " << name;
    std::string folder = (holding.empty() ? agent.localDir() : holding) + "/";
    // Held from the look at g_spacePaths through addSpace, so that a thread changing the tree
    // under this mutex cannot come in between.
    std::lock_guard<std::mutex> lock(fs->mutex());
    {
        std::lock_guard<std::mutex> treeLock(g_fileTreeMutex);
        auto known = g_spacePaths.find(id);
        // Entered already with this holding folder, perhaps by the agent's event: the subtree and
        // its inodes stay. The comparison is on text, so folder carries the same closing slash
        // that addSpace is given.
        if (known != g_spacePaths.end() && known->second == folder) {
            return;
        }
    }
    fs->root()->removeSpace(id);
    ASSERT_TRUE(fs->root()->addSpace(folder, name, id));
}

EngineTest::NodeView EngineTest::view(const std::string& treePath) {
    NodeView v;
    std::lock_guard<std::mutex> lock(fs->mutex());
    KXRootFolder* root = fs->root();
    // findPath is given the path without its leading slash: "/Team/docs" becomes "Team/docs".
    KXFile* node = treePath == "/" ? root : root->findPath(treePath.substr(1));
    if (node == nullptr) {
        return v;
    }
    v.exists = true;
    v.inode = node->inode();
    v.parentInode = node->parentInode();
    v.spaceId = node->spaceId();
    v.fileId = node->fileId();
    v.isFolder = node->isFolder();
    v.isLoaded = node->isLoaded();
    v.hasLocalCopy = node->hasLocalCopy();
    v.isClicked = node->isClicked();
    v.isCached = node->isCached();
    v.mode = node->mode();
    v.size = node->size();
    v.mtime = node->modificationTime();
    if (node->isFolder()) {
        for (uint32_t child : static_cast<KXFolder*>(node)->childInodes()) {
            KXFile* c = root->getInode(child);
            // A child number without a node shows up as "?", so a broken tree fails a comparison
            // instead of crashing the test.
            v.children.push_back(c != nullptr ? c->name() : "?");
        }
    }
    return v;
}

size_t EngineTest::nodeCount() {
    std::lock_guard<std::mutex> lock(fs->mutex());
    std::lock_guard<std::mutex> treeLock(g_fileTreeMutex);
    return g_filesByInode.size();
}
