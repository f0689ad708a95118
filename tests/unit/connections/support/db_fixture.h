// Real SQLite files for the database tests: a private temp folder, a plain connection of the
// test's own to build fixtures and read them back, the agent database's tables as the agent keeps
// them, a capture of the log file, and a VFS around the real one that counts refused locks and
// can refuse locks or reads on demand.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbtest {

// A folder of its own under $KX_TEST_TMP (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The test's own connection. It registers "UTF16" and "UTF16CI" with comparisons written here
// (UTF-16 code units one by one, as the agent orders them), independent of the code under test.
class Sqlite {
public:
    explicit Sqlite(const std::string& path);
    ~Sqlite();
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    sqlite3* get() const { return m_db; }
    // Runs statements; a failure fails the test.
    void exec(const std::string& sql);
    // Runs statements and returns the library's result code.
    int tryExec(const std::string& sql);
    // Every row of a query, each column as text ("NULL" for a NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    int64_t scalar(const std::string& sql);

private:
    sqlite3* m_db = nullptr;
};

// One tbl_file row; every column may be NULL where the agent allows it.
struct AgentFile {
    int64_t id = 0;
    std::string path = "/";
    std::optional<std::string> name;
    int64_t flags = 4;
    int64_t spaceId = 1;
    std::optional<std::string> permissions;
    std::optional<int64_t> versionId;
    double createTime = 0;
};

// tbl_file and tbl_version with Path COLLATE UTF16 indexed with SpaceID, Name COLLATE UTF16CI.
void createAgentSchema(Sqlite& db);
void insertFile(Sqlite& db, const AgentFile& file);
void insertVersion(Sqlite& db, int64_t id, std::optional<int64_t> size);

// A test with an agent database of its own, its tables made and empty.
class AgentDatabaseTest : public testing::Test {
protected:
    AgentDatabaseTest();
    // A visible plain file of space 1.
    static AgentFile file(int64_t id, const std::string& path, const std::string& name);

    TempDir m_dir;
    std::string m_file;
    Sqlite m_db;
};

// Points the log at a file of the temp folder for its lifetime (level setting 0, so only lines
// that bypass the level appear beside the start-up banner), then back at standard error.
class LogCapture {
public:
    explicit LogCapture(const TempDir& dir);
    ~LogCapture();
    // The message part (after the header) of every line with the given tag, in order.
    std::vector<std::string> lines(const std::string& tag) const;

private:
    std::string m_file;
};

// Registered as the default VFS for its lifetime, so connections opened meanwhile go through it.
// It wraps the real default VFS; only the main database files are counted and faulted.
class FaultyVfs {
public:
    FaultyVfs();
    ~FaultyVfs();
    FaultyVfs(const FaultyVfs&) = delete;
    FaultyVfs& operator=(const FaultyVfs&) = delete;

    // Lets this many further shared-lock requests through, then answers SQLITE_BUSY (-1: off).
    void refuseSharedLocksAfter(int granted);
    // Lets this many further reads through, then answers SQLITE_IOERR_READ (-1: off).
    void failReadsAfter(int reads);
    // Lock requests answered SQLITE_BUSY (by the real locks or by refuseSharedLocksAfter), the
    // write lock of a database in write-ahead-log mode among them.
    int busyAnswers() const;
    int reads() const;
    void resetCounts();
};

}  // namespace dbtest
