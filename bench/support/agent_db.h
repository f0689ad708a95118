// Writes an agent database for the benchmarks as the agent keeps it: tbl_file and tbl_version in
// WAL mode, the (SpaceID, Path) index in the UTF16 collation the system registers, built after
// the rows and analysed, the WAL checkpointed so that readers find a plain database file.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "connections/DBCon.h"

class AgentDbWriter {
public:
    explicit AgentDbWriter(const std::string& path) {
        check(sqlite3_open(path.c_str(), &m_db), "open");
        // The agent's order for Path and Name is the one the system registers.
        sqlite3_create_collation_v2(m_db, "UTF16", SQLITE_UTF16_ALIGNED, nullptr, collateUtf16,
                                    nullptr);
        sqlite3_create_collation_v2(m_db, "UTF16CI", SQLITE_UTF16_ALIGNED, nullptr,
                                    collateUtf16CI, nullptr);
        check(sqlite3_exec(m_db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE tbl_file (id INTEGER PRIMARY KEY, CreateTime INTEGER, "
                           "Flags INTEGER, Permissions INTEGER, Name TEXT COLLATE UTF16CI, "
                           "Path TEXT COLLATE UTF16, SpaceID INTEGER, CurrentVersionID INTEGER);"
                           "CREATE TABLE tbl_version (id INTEGER PRIMARY KEY, size INTEGER);"
                           "BEGIN",
                           nullptr, nullptr, nullptr),
              "schema");
        check(sqlite3_prepare_v2(m_db,
                                 "INSERT INTO tbl_file VALUES (?, 1700000000000, ?, 1604, ?, ?, ?, ?)",
                                 -1, &m_file, nullptr),
              "prepare");
        check(sqlite3_prepare_v2(m_db, "INSERT INTO tbl_version VALUES (?, ?)", -1, &m_version,
                                 nullptr),
              "prepare");
    }

    // Indexes, analyses and closes.
    ~AgentDbWriter() {
        sqlite3_finalize(m_file);
        sqlite3_finalize(m_version);
        check(sqlite3_exec(m_db,
                           "COMMIT; CREATE INDEX idx_file_space_path ON tbl_file (SpaceID, Path);"
                           "ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);",
                           nullptr, nullptr, nullptr),
              "index");
        sqlite3_close(m_db);
    }

    AgentDbWriter(const AgentDbWriter&) = delete;
    AgentDbWriter& operator=(const AgentDbWriter&) = delete;

    // One entry of folder (within the space, beginning and ending with '/') with its current
    // version of the given size; the ids count from 1. Returns the id.
    int add(int space, const std::string& folder, const std::string& name, int flags, int size) {
        ++m_id;
        sqlite3_bind_int(m_file, 1, m_id);
        sqlite3_bind_int(m_file, 2, flags);
        sqlite3_bind_text(m_file, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_file, 4, folder.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(m_file, 5, space);
        sqlite3_bind_int(m_file, 6, m_id);
        check(sqlite3_step(m_file), "insert");
        sqlite3_reset(m_file);
        sqlite3_bind_int(m_version, 1, m_id);
        sqlite3_bind_int(m_version, 2, size);
        check(sqlite3_step(m_version), "insert");
        sqlite3_reset(m_version);
        return m_id;
    }

    int lastId() const { return m_id; }

private:
    void check(int rc, const char* what) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
            fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(m_db));
            exit(1);
        }
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_file = nullptr;
    sqlite3_stmt* m_version = nullptr;
    int m_id = 0;
};
