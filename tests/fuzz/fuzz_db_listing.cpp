// The agent database's listing rows over a real SQLite file whose rows come from the input:
// arbitrary names (any bytes, malformed UTF-8, NUL inside), sizes, flags, permissions, paths and
// spaces, read back with DBCon::getFolderEntries and DBCon::hasOnlyLocalFiles as folder loading
// and removal ask for them.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connections/DBCon.h"
#include "platform/text.h"
#include "support/fuzz_support.h"

namespace {

struct AgentDatabase {
    AgentDatabase() : path(fuzzTempDir() + "/agent.db") {
        FUZZ_CHECK(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
        sqlite3_create_collation(db, "UTF16", SQLITE_UTF16_ALIGNED, nullptr, collateUtf16);
        sqlite3_create_collation(db, "UTF16CI", SQLITE_UTF16_ALIGNED, nullptr, collateUtf16CI);
        // The file is rewritten for every input; waiting for the disk would be most of the run.
        exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
        exec("CREATE TABLE tbl_file (id INTEGER PRIMARY KEY, CreateTime INTEGER, Flags INTEGER, "
             "Permissions INTEGER, Name TEXT COLLATE UTF16CI, Path TEXT COLLATE UTF16, "
             "SpaceID INTEGER, CurrentVersionID INTEGER);"
             "CREATE INDEX idx_file_space_path ON tbl_file (SpaceID, Path);"
             "CREATE TABLE tbl_version (id INTEGER PRIMARY KEY, size INTEGER);");
    }
    ~AgentDatabase() { sqlite3_close(db); }
    void exec(const char* sql) { FUZZ_CHECK(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK); }

    std::string path;
    sqlite3* db = nullptr;
};

// A path: mostly one of a few folders, so that rows meet the folder asked for, else any bytes.
std::string pickPath(FuzzedDataProvider& input) {
    static const char* const kPaths[] = {"/", "/a/", "/a/b/", "/A/", "/a%/", "/a_/", "/a^/", "/a"};
    if (input.ConsumeBool()) {
        return kPaths[input.ConsumeIntegralInRange<size_t>(0, 7)];
    }
    return input.ConsumeRandomLengthString(64);
}

// Binds a value of the type the input picks: NULL, an integer, a real, a text or a blob; the
// agent's columns are typed loosely and a damaged or foreign row may hold any of them.
void bindAny(FuzzedDataProvider& input, sqlite3_stmt* statement, int index) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            sqlite3_bind_null(statement, index);
            break;
        case 1:
            sqlite3_bind_int64(statement, index, input.ConsumeIntegral<int64_t>());
            break;
        case 2:
            sqlite3_bind_double(statement, index, input.ConsumeFloatingPoint<double>());
            break;
        case 3: {
            std::string text = input.ConsumeRandomLengthString(32);
            sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
            break;
        }
        default: {
            std::string blob = input.ConsumeRandomLengthString(32);
            sqlite3_bind_blob(statement, index, blob.data(), static_cast<int>(blob.size()),
                              SQLITE_TRANSIENT);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AgentDatabase agent;
    FuzzedDataProvider input(data, size);
    agent.exec("BEGIN; DELETE FROM tbl_file; DELETE FROM tbl_version;");
    sqlite3_stmt* file = nullptr;
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(agent.db,
                       "INSERT OR REPLACE INTO tbl_file (id, CreateTime, Flags, Permissions, Name, "
                       "Path, SpaceID, CurrentVersionID) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &file, nullptr);
    sqlite3_prepare_v2(agent.db, "INSERT OR REPLACE INTO tbl_version (id, size) VALUES (?, ?)", -1,
                       &version, nullptr);
    const int rows = input.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < rows; ++i) {
        sqlite3_bind_int64(file, 1, input.ConsumeBool() ? i + 1 : input.ConsumeIntegral<int64_t>());
        bindAny(input, file, 2);
        if (input.ConsumeBool()) {
            sqlite3_bind_int64(file, 3, input.ConsumeIntegralInRange<int64_t>(0, 255));
        } else {
            bindAny(input, file, 3);
        }
        bindAny(input, file, 4);
        std::string name = input.ConsumeRandomLengthString(48);
        if (input.ConsumeBool()) {
            sqlite3_bind_text(file, 5, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        } else {
            bindAny(input, file, 5);
        }
        std::string path = pickPath(input);
        sqlite3_bind_text(file, 6, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 7, input.ConsumeBool() ? 1 : input.ConsumeIntegral<int64_t>());
        const int64_t versionId = input.ConsumeIntegralInRange<int64_t>(0, 30);
        sqlite3_bind_int64(file, 8, versionId);
        sqlite3_step(file);
        sqlite3_reset(file);
        sqlite3_bind_int64(version, 1, versionId);
        bindAny(input, version, 2);
        sqlite3_step(version);
        sqlite3_reset(version);
    }
    sqlite3_finalize(file);
    sqlite3_finalize(version);
    agent.exec("COMMIT;");

    const std::string folder = input.ConsumeBool() ? "/a" : input.ConsumeRandomLengthString(64);
    DBCon con(agent.path);
    Json::Value listing = con.getFolderEntries(1, folder.empty() ? "/" : folder);
    FUZZ_CHECK(con.isError() || listing.isNull() || listing.isArray());
    for (const Json::Value& entry : listing) {
        // Folder loading takes the name as the node's name and the flags as the node's kind.
        FUZZ_CHECK(entry["name"].isString() && isValidUtf8(entry["name"].asString()));
        FUZZ_CHECK(entry["isVisible"].asBool() && !entry["isTrashed"].asBool() &&
                   !entry["isVirtual"].asBool());
        FUZZ_CHECK(entry["size"].isIntegral() && entry["fileId"].isUInt());
        FUZZ_CHECK((entry["permissions"].asUInt() & ~0xFFFu) == 0);
    }
    con.hasOnlyLocalFiles(1, folder);
    return 0;
}
