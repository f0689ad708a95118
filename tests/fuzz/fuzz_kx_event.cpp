// The agent's server events as arbitrary JSON, one event per line of the input, applied with
// KXFileSystem::processKXEvent to a small tree that every input starts from again: two spaces with
// local folders, files and folders known by id, some with local copies. After the input every
// space is removed, and the tree must be back to its root alone, with no node, id or space left in
// the caches.
#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KXFuse/KXFile.h"
#include "KXFuse/KXFileSystem.h"
#include "KXFuse/KXHostServices.h"
#include "support/fuzz_support.h"

// The host's services: notifications are checked for the shape the host relies on.
void notifyDirectoryChange(const char* path, int code) {
    FUZZ_CHECK(path != nullptr && path[0] == '/');
    FUZZ_CHECK(code >= 0 && code <= 3);
}
void checkAgentProcess() {}

namespace {

struct Drive {
    Drive() {
        const std::string& dir = fuzzTempDir();
        local = dir + "/local/";
        for (const char* folder : {"local", "local/Team", "local/Team/docs", "local/Other", "fuse"}) {
            mkdir((dir + "/" + folder).c_str(), 0755);
        }
        std::ofstream(local + "Team/readme.txt") << "hello\n";
        std::ofstream(local + "Team/docs/local.txt") << "local\n";
        // An agent database with the agent's tables and no rows: events never load a folder.
        sqlite3* db = nullptr;
        std::string dbPath = dir + "/agent.db";
        sqlite3_open(dbPath.c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS tbl_file (id INTEGER PRIMARY KEY, CreateTime "
                     "INTEGER, Flags INTEGER, Permissions INTEGER, Name TEXT, Path TEXT, SpaceID "
                     "INTEGER, CurrentVersionID INTEGER);"
                     "CREATE TABLE IF NOT EXISTS tbl_version (id INTEGER PRIMARY KEY, size "
                     "INTEGER);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // No agent listens on the pipe: the observer's attempts fail quietly in the background.
        fs = std::make_unique<KXFileSystem>("\\\\.\\pipe\\fuzz-no-agent", dbPath, dir + "/fuse", 0);
    }

    void apply(const std::string& text) {
        Json::Value event;
        Json::Reader reader;
        if (reader.parse(text, event, false)) {
            fs->processKXEvent(event);
        }
    }

    // The small tree, made by the events the agent sends for it.
    void build() {
        for (const char* event : {
                 R"({"event":"SpaceAdded","spaceId":1,"path":"LOCAL/Team"})",
                 R"({"event":"SpaceAdded","spaceId":2,"path":"LOCAL/Other"})",
                 R"({"event":"FileChanged","spaceId":1,"path":"","name":"readme.txt","fileId":10,"isDir":false,"isVisible":true,"isCached":true})",
                 R"({"event":"FileChanged","spaceId":1,"path":"","name":"docs","fileId":11,"isDir":true,"isVisible":true})",
                 R"({"event":"FileChanged","spaceId":1,"path":"/docs","name":"local.txt","fileId":12,"isDir":false,"isVisible":true})",
                 R"({"event":"FileChanged","spaceId":1,"path":"docs","name":"server.bin","fileId":13,"isDir":false,"isVisible":true,"size":5000000000,"creationDate":1999,"permissions":420})",
                 R"({"event":"FileChanged","spaceId":1,"path":"docs","name":"deep","fileId":14,"isDir":true,"isVisible":true})",
                 R"({"event":"FileChanged","spaceId":2,"path":"","name":"notes.txt","fileId":20,"isDir":false,"isVisible":true})",
             }) {
            std::string text = event;
            size_t at = text.find("LOCAL");
            if (at != std::string::npos) {
                text.replace(at, 5, local.substr(0, local.size() - 1));
            }
            apply(text);
        }
    }

    // Removes every space the input left, and checks that nothing else is left.
    void clear() {
        std::lock_guard<std::mutex> lock(fs->mutex());
        std::vector<uint32_t> spaces;
        {
            std::lock_guard<std::mutex> treeLock(g_fileTreeMutex);
            for (const auto& entry : g_spacePaths) {
                spaces.push_back(entry.first);
            }
        }
        for (uint32_t id : spaces) {
            fs->root()->removeSpace(id);
        }
        std::lock_guard<std::mutex> treeLock(g_fileTreeMutex);
        FUZZ_CHECK(g_spacePaths.empty());
        FUZZ_CHECK(g_filesByInode.empty());
        FUZZ_CHECK(g_inodesByFileId.empty());
        std::lock_guard<std::mutex> counterLock(g_inodeCounterMutex);
        FUZZ_CHECK(g_liveFileCount == 1);
    }

    std::string local;
    std::unique_ptr<KXFileSystem> fs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Drive drive;
    drive.build();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) {
            end = input.size();
        }
        drive.apply(input.substr(start, end - start));
        start = end + 1;
    }
    drive.clear();
    return 0;
}
