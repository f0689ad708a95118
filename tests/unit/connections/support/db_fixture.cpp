/*
 * Gives database tests real SQLite files and a storage layer that can fail on request. TempDir
 * makes a folder, Sqlite opens a file with the two collations the schema names, and
 * AgentDatabaseTest chains them so a test starts with empty tables. LogCapture sends the log to a
 * file and reads messages back by tag. FaultyVfs puts a shim before the default VFS: shimOpen
 * returns a handle whose calls are forwarded to the real file, or refused once a budget is spent.
 * Budgets and counters are globals, so keep one FaultyVfs alive at a time, created before the
 * connection it should affect.
 */
#include "support/db_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/log.h"

namespace dbtest {

TempDir::TempDir() {
    const char* base = getenv("KX_TEST_TMP");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/dbcon-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of a destructor.
    std::filesystem::remove_all(m_path, ignored);
}

namespace {

// Code unit by code unit, shorter first on a common prefix: the agent's order for Path.
int codeUnitOrder(void*, int length1, const void* key1, int length2, const void* key2) {
    const auto* a = static_cast<const uint16_t*>(key1);
    const auto* b = static_cast<const uint16_t*>(key2);
    // SQLite passes lengths in bytes and the keys carry no terminator, so the unit counts are the
    // only bounds.
    const int n1 = length1 / 2;
    const int n2 = length2 / 2;
    for (int i = 0; i < n1 && i < n2; ++i) {
        // Units compare as unsigned numbers, which is not code point order: U+1F600 starts with
        // the surrogate 0xD83D and so sorts before U+FF21, although its UTF-8 bytes would sort
        // after it.
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    // With a common prefix the length decides: "/a" against "/a/b" gives 2 - 4 = -2, so a folder
    // sorts before what lies below it.
    return n1 - n2;
}

// Folds 'A' (65) to 'a' (97) and leaves units outside A-Z alone, so accented letters that differ
// in case stay different.
uint16_t foldAscii(uint16_t unit) { return unit >= 'A' && unit <= 'Z' ? unit + 32 : unit; }

int codeUnitOrderAsciiCI(void*, int length1, const void* key1, int length2, const void* key2) {
    const auto* a = static_cast<const uint16_t*>(key1);
    const auto* b = static_cast<const uint16_t*>(key2);
    const int n1 = length1 / 2;
    const int n2 = length2 / 2;
    for (int i = 0; i < n1 && i < n2; ++i) {
        // Both sides are folded for the test and for the order, which keeps the collation
        // consistent: "README" and "readme" reach the end with 6 - 6 = 0 and count as equal.
        if (foldAscii(a[i]) != foldAscii(b[i])) {
            return foldAscii(a[i]) < foldAscii(b[i]) ? -1 : 1;
        }
    }
    return n1 - n2;
}

}  // namespace

Sqlite::Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_db);
    }
    // Collations belong to a connection, not to the database file, so they are registered on each
    // open and before any statement that compares or indexes Path or Name. The ALIGNED form makes
    // SQLite pass 2-byte aligned keys, which the casts to uint16_t rely on.
    sqlite3_create_collation_v2(m_db, "UTF16", SQLITE_UTF16_ALIGNED, nullptr, codeUnitOrder,
                                nullptr);
    sqlite3_create_collation_v2(m_db, "UTF16CI", SQLITE_UTF16_ALIGNED, nullptr,
                                codeUnitOrderAsciiCI, nullptr);
}

// sqlite3_close refuses with SQLITE_BUSY while a prepared statement is still open, which is why
// rows() and insertFile() finalize theirs before returning.
Sqlite::~Sqlite() { sqlite3_close(m_db); }

int Sqlite::tryExec(const std::string& sql) {
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
}

void Sqlite::exec(const std::string& sql) {
    char* message = nullptr;
    // Execution stops at the first failing statement; outside a transaction, the statements before
    // it keep their effect.
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    // The message was allocated by SQLite and must go back through its own allocator; on success
    // it is null and the call does nothing.
    sqlite3_free(message);
}

std::vector<std::vector<std::string>> Sqlite::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt* statement = nullptr;
    // Prepares just the first statement of the string; use exec() for several.
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
        return result;
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // The pointer is valid only until the next step or finalize, so the text is copied
            // into the row at once. A text cell holding the word NULL cannot be told from a real
            // NULL in the result.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            row.push_back(text != nullptr ? text : "NULL");
        }
        result.push_back(row);
    }
    // The loop also ends on an error such as SQLITE_BUSY. The test then fails, but the rows read
    // so far are still returned.
    if (rc != SQLITE_DONE) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
    }
    sqlite3_finalize(statement);
    return result;
}

int64_t Sqlite::scalar(const std::string& sql) {
    auto result = rows(sql);
    if (result.size() != 1 || result[0].size() != 1) {
        ADD_FAILURE() << sql << ": not one value";
        // The -1 merely lets the caller go on; the recorded failure is what tells it from a stored
        // -1.
        return -1;
    }
    return std::stoll(result[0][0]);
}

void createAgentSchema(Sqlite& db) {
    // Creating the index needs the UTF16 collation on this connection, which the Sqlite
    // constructor has registered. A second call on the same database fails, since the tables
    // already exist.
    db.exec(
        "CREATE TABLE tbl_file (id INTEGER PRIMARY KEY, CreateTime INTEGER, Flags INTEGER, "
        "Permissions INTEGER, Name TEXT COLLATE UTF16CI, Path TEXT COLLATE UTF16, "
        "SpaceID INTEGER, CurrentVersionID INTEGER);"
        "CREATE INDEX idx_file_space_path ON tbl_file (SpaceID, Path);"
        "CREATE TABLE tbl_version (id INTEGER PRIMARY KEY, size INTEGER);");
}

void insertFile(Sqlite& db, const AgentFile& file) {
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "INSERT INTO tbl_file (id, CreateTime, Flags, Permissions, Name, Path, SpaceID, "
        "CurrentVersionID) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    // ASSERT_EQ returns from this helper alone, so the calling test goes on after a failed
    // prepare. No statement exists at that point, so nothing is left to finalize.
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
    sqlite3_bind_int64(statement, 1, file.id);
    // Bound as a double, but the column has INTEGER affinity: 5.0 is stored as the integer 5,
    // while 5.5 stays a real number.
    sqlite3_bind_double(statement, 2, file.createTime);
    sqlite3_bind_int64(statement, 3, file.flags);
    // A parameter that is never bound is NULL, so skipping the bind is how an empty optional
    // becomes NULL. An optional holding an empty string is stored as an empty string instead.
    if (file.permissions) {
        sqlite3_bind_text(statement, 4, file.permissions->c_str(), -1, SQLITE_TRANSIENT);
    }
    if (file.name) {
        sqlite3_bind_text(statement, 5, file.name->c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(statement, 6, file.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 7, file.spaceId);
    if (file.versionId) {
        sqlite3_bind_int64(statement, 8, *file.versionId);
    }
    // A duplicate id breaks the primary key and shows up here as a failed step.
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db.get());
    sqlite3_finalize(statement);
}

void insertVersion(Sqlite& db, int64_t id, std::optional<int64_t> size) {
    // Only numbers or the word NULL are joined into the text, so no quoting is needed: id 7
    // without a size gives VALUES (7, NULL).
    db.exec("INSERT INTO tbl_version (id, size) VALUES (" + std::to_string(id) + ", " +
            (size ? std::to_string(*size) : std::string("NULL")) + ")");
}

// The members depend on their declaration order: the folder exists before the file name is built
// and the connection opened. Destruction runs in reverse, so the connection closes before the
// folder is removed.
AgentDatabaseTest::AgentDatabaseTest() : m_file(m_dir.file("agent.sqlite")), m_db(m_file) {
    createAgentSchema(m_db);
}

AgentFile AgentDatabaseTest::file(int64_t id, const std::string& path, const std::string& name) {
    // Fields not set here keep the defaults of AgentFile: flags 4, space 1, time 0, and NULL for
    // permissions and version.
    AgentFile f;
    f.id = id;
    f.path = path;
    f.name = name;
    return f;
}

LogCapture::LogCapture(const TempDir& dir) : m_file(dir.file("test.log")) {
    logInit(m_file.c_str(), 0);
}

LogCapture::~LogCapture() { logInit(nullptr, 0); }

std::vector<std::string> LogCapture::lines(const std::string& tag) const {
    std::vector<std::string> result;
    std::ifstream in(m_file);
    // The leading space makes the tag match as a whole word: tag "net" finds " net):[" but not "
    // subnet):[".
    const std::string marker = " " + tag + "):[";
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        // The search starts at the marker, so it finds the bracket that closes the header and
        // leaves later brackets in the message alone. " net):[x] a[1]" yields " a[1]" with its
        // leading space; a line without a closing bracket is returned whole.
        size_t end = line.find(']', at);
        result.push_back(end == std::string::npos ? line : line.substr(end + 1));
    }
    return result;
}

// ---- the faulty VFS -------------------------------------------------------------------------

namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim;
std::atomic<int> g_sharedLocksLeft{-1};
std::atomic<int> g_readsLeft{-1};
std::atomic<int> g_busyAnswers{0};
std::atomic<int> g_reads{0};

// SQLite sees a ShimFile as a plain sqlite3_file, so base must stay the first member for the casts
// in realOf() and isMain() to hold.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool mainDb;
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }
bool isMain(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->mainDb; }

// Takes one from a budget; false when the budget is spent (a budget of -1 is unlimited).
bool spend(std::atomic<int>& left) {
    int value = left.load();
    // A failed exchange reloads value, so concurrent callers never take the same unit or push the
    // budget below zero.
    while (value > 0 && !left.compare_exchange_weak(value, value - 1)) {
    }
    // Value is what the budget held before this call. A budget of 2 grants at 2 and at 1, then
    // refuses at 0 from then on; -1 skips the loop and always grants.
    return value != 0;
}

int shimClose(sqlite3_file* f) {
    int rc = realOf(f)->pMethods->xClose(realOf(f));
    return rc;
}
int shimRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (isMain(f)) {
        // A refused read never reaches the real file and is not counted, so g_reads holds the
        // reads that were let through.
        if (!spend(g_readsLeft)) {
            return SQLITE_IOERR_READ;
        }
        ++g_reads;
    }
    return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}
int shimWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int shimSync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int shimLock(sqlite3_file* f, int level) {
    int rc;
    // The order of the tests matters: a unit is spent only by a shared lock on a main database
    // file, never by journals or higher lock levels.
    if (isMain(f) && level == SQLITE_LOCK_SHARED && !spend(g_sharedLocksLeft)) {
        rc = SQLITE_BUSY;
    } else {
        rc = realOf(f)->pMethods->xLock(realOf(f), level);
    }
    // Counts invented and genuine refusals alike, at whatever lock level they occur.
    if (isMain(f) && rc == SQLITE_BUSY) {
        ++g_busyAnswers;
    }
    return rc;
}
int shimUnlock(sqlite3_file* f, int level) {
    return realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int shimCheckReserved(sqlite3_file* f, int* out) {
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int shimFileControl(sqlite3_file* f, int op, void* arg) {
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int shimSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int shimDeviceCharacteristics(sqlite3_file* f) {
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int shimShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
int shimShmLock(sqlite3_file* f, int offset, int n, int flags) {
    int rc = realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
    // In write-ahead-log mode the writer's lock is the exclusive lock of slot 0 of the log's
    // index; refusals of the reader slots are part of the normal protocol and do not count.
    if (rc == SQLITE_BUSY && offset == 0 && (flags & SQLITE_SHM_LOCK) != 0 &&
        (flags & SQLITE_SHM_EXCLUSIVE) != 0) {
        // Unlocking requests and shared locks were filtered out above, and the real answer is
        // passed on unchanged.
        ++g_busyAnswers;
    }
    return rc;
}
void shimShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int shimShmUnmap(sqlite3_file* f, int deleteFlag) {
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int shimFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}
int shimUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* pointer) {
    return realOf(f)->pMethods->xUnfetch(realOf(f), offset, pointer);
}

const sqlite3_io_methods kShimMethods = {
    3,           shimClose,   shimRead,      shimWrite,        shimTruncate,
    shimSync,    shimFileSize, shimLock,     shimUnlock,       shimCheckReserved,
    shimFileControl, shimSectorSize, shimDeviceCharacteristics, shimShmMap, shimShmLock,
    shimShmBarrier, shimShmUnmap, shimFetch, shimUnfetch,
};

// Opens the real file in the memory directly behind the ShimFile, which SQLite allocated because
// FaultyVfs added both sizes in szOsFile. The real VFS gets g_real as its first argument, since it
// works from its own structure.
int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* shim = reinterpret_cast<ShimFile*>(file);
    // SQLite calls xClose on a handle whose pMethods is set, even after a failed open. It stays
    // null until the open succeeds, so on failure the shim closes the real handle itself.
    shim->base.pMethods = nullptr;
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
    if (rc == SQLITE_OK) {
        shim->base.pMethods = &kShimMethods;
    } else if (shim->real->pMethods != nullptr) {
        shim->real->pMethods->xClose(shim->real);
    }
    return rc;
}
int shimDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return g_real->xDelete(g_real, name, syncDir);
}
int shimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int shimFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_real->xFullPathname(g_real, name, size, out);
}
void* shimDlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void shimDlError(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*shimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_real->xDlSym(g_real, handle, symbol);
}
void shimDlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int shimRandomness(sqlite3_vfs*, int size, char* out) {
    return g_real->xRandomness(g_real, size, out);
}
int shimSleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int shimCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int shimGetLastError(sqlite3_vfs*, int size, char* out) {
    return g_real->xGetLastError(g_real, size, out);
}
int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

FaultyVfs::FaultyVfs() {
    // Must run before the shim is registered as default; afterwards this lookup would return the
    // shim and each call would forward to itself.
    g_real = sqlite3_vfs_find(nullptr);
    std::memset(&g_shim, 0, sizeof g_shim);
    // Version 2 ends with xCurrentTimeInt64. The system call hooks belong to version 3 and stay
    // zero.
    g_shim.iVersion = 2;
    g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
    g_shim.mxPathname = g_real->mxPathname;
    g_shim.zName = "dbtest-faulty";
    g_shim.xOpen = shimOpen;
    g_shim.xDelete = shimDelete;
    g_shim.xAccess = shimAccess;
    g_shim.xFullPathname = shimFullPathname;
    g_shim.xDlOpen = shimDlOpen;
    g_shim.xDlError = shimDlError;
    g_shim.xDlSym = shimDlSym;
    g_shim.xDlClose = shimDlClose;
    g_shim.xRandomness = shimRandomness;
    g_shim.xSleep = shimSleep;
    g_shim.xCurrentTime = shimCurrentTime;
    g_shim.xGetLastError = shimGetLastError;
    g_shim.xCurrentTimeInt64 = shimCurrentTimeInt64;
    // The globals outlive the object, so budgets left by an earlier test are switched off here.
    g_sharedLocksLeft = -1;
    g_readsLeft = -1;
    resetCounts();
    EXPECT_EQ(sqlite3_vfs_register(&g_shim, 1), SQLITE_OK);
}

FaultyVfs::~FaultyVfs() {
    // Connections opened from now on use the real VFS again, as it is made the default once more.
    sqlite3_vfs_unregister(&g_shim);
    sqlite3_vfs_register(g_real, 1);
}

void FaultyVfs::refuseSharedLocksAfter(int granted) { g_sharedLocksLeft = granted; }
void FaultyVfs::failReadsAfter(int reads) { g_readsLeft = reads; }
int FaultyVfs::busyAnswers() const { return g_busyAnswers; }
int FaultyVfs::reads() const { return g_reads; }
void FaultyVfs::resetCounts() {
    g_busyAnswers = 0;
    g_reads = 0;
}

}  // namespace dbtest
