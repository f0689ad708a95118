#include "connections/DBCon.h"

#include <QString>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/log.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kFuseSchemaVersion = 1;

// The listing's member names. Static keys are not copied into every object of a large folder.
const Json::StaticString kFileIdKey("fileId");
const Json::StaticString kSpaceIdKey("spaceId");
const Json::StaticString kNameKey("name");
const Json::StaticString kPathKey("path");
const Json::StaticString kPermissionsKey("permissions");
const Json::StaticString kSizeKey("size");
const Json::StaticString kCreationDateKey("creationDate");
const Json::StaticString kIsDirKey("isDir");
const Json::StaticString kIsTrashedKey("isTrashed");
const Json::StaticString kIsVirtualKey("isVirtual");
const Json::StaticString kIsVisibleKey("isVisible");

const char kCreateVersionTable[] =
    "CREATE TABLE IF NOT EXISTS tbl_version (dbVersion INTEGER NOT NULL PRIMARY KEY)";
const char kCreateAutoDeleteTable[] =
    "CREATE TABLE IF NOT EXISTS tbl_auto_delete ("
    "FileID INTEGER NOT NULL PRIMARY KEY, "
    "OpenCnt INTEGER NOT NULL DEFAULT 0, "
    "ExpireTimeStamp INTEGER NOT NULL) ";

// The row statements, indexed by DBCon::RowStatement. Each '?' stands for one number, bound when
// the statement runs and written in its place when a failure names the statement. The double
// blanks belong to the texts.
const char* const kRowStatementTexts[] = {
    "UPDATE tbl_auto_delete SET OpenCnt = OpenCnt + 1  WHERE FileID = ?",
    "INSERT INTO tbl_auto_delete(FileID, OpenCnt, ExpireTimeStamp) VALUES(?, 1, 0)",
    "UPDATE tbl_auto_delete SET OpenCnt = OpenCnt - 1,   ExpireTimeStamp = ? WHERE OpenCnt > 0 "
    "AND FileID = ?",
    "UPDATE tbl_auto_delete SET ExpireTimeStamp = ? WHERE FileID = ?",
    "INSERT INTO tbl_auto_delete(FileID, ExpireTimeStamp) VALUES(?, ?)",
    "DELETE FROM tbl_auto_delete  WHERE FileID = ?",
    "SELECT FileID FROM tbl_auto_delete  WHERE OpenCnt = 0 AND ExpireTimeStamp < ?",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

// The current Unix time in seconds as the 32-bit number the statements carry; read once per
// operation so that every statement of it uses the same second.
uint32_t nowSeconds() {
    return static_cast<uint32_t>(nowMicros() / 1000000u);
}

std::string number(uint32_t value) {
    return std::to_string(value);
}

std::string withTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// The file ids of fuse.sqlite are the agent's unsigned 32-bit ids. Read through a 64-bit
// conversion and keep the low 32 bits, so an id above 2^31 - 1 comes back as the same id instead
// of being clamped to another file's id.
int32_t fileIdOf(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text, nullptr, 10)));
}

// "Error <action> "<subject>" SQLITE Error: <library message>": every failure of the library, with
// the statement (or the database path) it concerns.
std::string sqliteErrorText(const char* action, const std::string& subject, const char* message) {
    return std::string("Error ") + action + " \"" + subject +
           "\" SQLITE Error: " + (message != nullptr ? message : "");
}

// The stored version as a 32-bit strtol reads it: a value past that range is held at its end, so a
// huge version is named as 2147483647 in the downgrade text instead of as its low 32 bits (which
// could even read 1).
int collectVersion(void* context, int columns, char** values, char**) {
    long* version = static_cast<long*>(context);
    long value = (columns > 0 && values[0] != nullptr) ? std::strtol(values[0], nullptr, 10) : 0;
    *version = std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max());
    return 0;
}

void collectFileId(void* context, const char* value) {
    static_cast<std::vector<int32_t>*>(context)->push_back(fileIdOf(value));
}

// A row statement's text with its numbers, in unsigned decimal, in place of its '?'s.
std::string withNumbers(const char* text, std::initializer_list<uint32_t> numbers) {
    std::string result;
    auto next = numbers.begin();
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '?' && next != numbers.end()) {
            result += number(*next++);
        } else {
            result += *c;
        }
    }
    return result;
}

int compareUtf16(int length1, const void* key1, int length2, const void* key2,
                 Qt::CaseSensitivity sensitivity) {
    const QString first = QString::fromRawData(static_cast<const QChar*>(key1), length1 / 2);
    const QString second = QString::fromRawData(static_cast<const QChar*>(key2), length2 / 2);
    return QString::compare(first, second, sensitivity);
}

}  // namespace

DBCon::DBCon(const std::string& path) : m_path(path) {}

DBCon::~DBCon() = default;

void DBCon::log(const char*, ...) {}

void DBCon::setError(std::string text) {
    m_error = true;
    m_errorText = std::move(text);
}

void DBCon::closeConnection() {
    // A connection with statements not finalized would refuse to close and stay open.
    for (Statement& statement : m_rowStatements) {
        statement.reset();
    }
    m_db.reset();
    m_opened = FileIdentity();
    m_relaxed = false;
}

bool DBCon::pathStillNamesOpenedFile() const {
    if (!m_db || !m_opened.known) {
        return true;
    }
    struct stat now {};
    return stat(m_path.c_str(), &now) == 0 && now.st_dev == m_opened.device &&
           now.st_ino == m_opened.inode && now.st_mode == m_opened.mode &&
           now.st_uid == m_opened.owner && now.st_gid == m_opened.group;
}

void DBCon::renew() {
    if (m_error || !pathStillNamesOpenedFile()) {
        closeConnection();
    }
    m_error = false;
    m_errorText = "No error msg.";
}

bool DBCon::openDatabase() {
    if (m_db && !m_error) {
        return true;
    }
    closeConnection();
    m_error = false;

    // A database this system makes is private to the user: made 0600 here, before the library
    // opens it, since the library makes files with the umask's mode and gives its -wal, -shm and
    // journal files the mode of the database file. An existing file is left as it is.
    if (!m_path.empty() && m_path != ":memory:") {
        int made = open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made >= 0) {
            close(made);
        }
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open(m_path.c_str(), &raw);
    // The handle is ours even when the open fails (it carries the message), so it is owned at once.
    m_db.reset(raw);
    if (rc != SQLITE_OK) {
        setError(sqliteErrorText("opening database", m_path, sqlite3_errmsg(raw)));
    } else if (sqlite3_create_collation_v2(raw, "UTF16", SQLITE_UTF16_ALIGNED, nullptr,
                                           collateUtf16, nullptr) != SQLITE_OK) {
        // UTF16_ALIGNED is UTF-16 in the machine's order with the keys on even addresses, so
        // QString may wrap them in place even when they come from a UTF-16 database's pages.
        setError(std::string("Error creating colating sequence1 SQLITE Error: ") +
                 sqlite3_errmsg(raw));
    } else if (sqlite3_create_collation_v2(raw, "UTF16CI", SQLITE_UTF16_ALIGNED, nullptr,
                                           collateUtf16CI, nullptr) != SQLITE_OK) {
        setError(std::string("Error creating colating sequence2 SQLITE Error: ") +
                 sqlite3_errmsg(raw));
    }
    if (m_error) {
        closeConnection();
        return false;
    }
    // Taken after the open: the file exists now, made by the open when it was missing. A path
    // that cannot be looked at (a private temporary database) is never checked again.
    struct stat opened {};
    if (stat(m_path.c_str(), &opened) == 0) {
        m_opened.known = true;
        m_opened.device = opened.st_dev;
        m_opened.inode = opened.st_ino;
        m_opened.mode = opened.st_mode;
        m_opened.owner = opened.st_uid;
        m_opened.group = opened.st_gid;
    }
    return true;
}

void DBCon::reportQueryError(const char* operation, const std::string& statement,
                             const char* libraryError) {
    setError(sqliteErrorText("executing query", statement, libraryError));
    log("DBCon::%s() failed: %s", operation, m_errorText.c_str());
}

Json::Value DBCon::getFolderEntries(uint32_t spaceId, const std::string& folderPath) {
    Json::Value result;
    if (!openDatabase()) {
        return result;
    }
    const std::string statementText =
        "SELECT F.id, F.CreateTime, F.Flags, F.Permissions, F.Name, V.size FROM tbl_file F  left "
        "join tbl_version V  on F.CurrentVersionID = V.id  WHERE F.SpaceID == " +
        number(spaceId) + " AND f.Flags IN (" + flagsInList(0x04, 0x62) + ") AND  F.Path == ?";

    // Bound without a copy: the text is declared before the statement, so it outlives it.
    const std::string parameter = withTrailingSlash(toUtf8String(folderPath.c_str()));
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db.get(), statementText.c_str(), -1, &raw, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK) {
        setError(sqliteErrorText("preparing query", statementText, sqlite3_errmsg(m_db.get())));
        return result;
    }
    if (sqlite3_bind_text(statement.get(), 1, parameter.c_str(), -1, SQLITE_STATIC) != SQLITE_OK) {
        setError(sqliteErrorText("binding statement", statementText, sqlite3_errmsg(m_db.get())));
        return result;
    }

    for (;;) {
        rc = sqlite3_step(statement.get());
        if (rc != SQLITE_ROW) {
            break;
        }
        sqlite3_stmt* row = statement.get();
        const int64_t flags = sqlite3_column_int64(row, 2);
        Json::Value entry(Json::objectValue);
        entry[kFileIdKey] = Json::UInt(static_cast<uint32_t>(sqlite3_column_int64(row, 0)));
        entry[kSpaceIdKey] = Json::UInt(spaceId);
        // The whole stored name, NULs inside it too: cut at the first, it would name another
        // entry, which the engine could then not tell from that one.
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(row, 4));
        entry[kNameKey] =
            toUtf8String(name, static_cast<size_t>(sqlite3_column_bytes(row, 4)));
        entry[kPathKey] = folderPath;
        entry[kPermissionsKey] = Json::UInt(
            permissionsToMode(reinterpret_cast<const char*>(sqlite3_column_text(row, 3))));
        if (sqlite3_column_type(row, 5) == SQLITE_NULL) {
            entry[kSizeKey] = Json::Int(0);
        } else {
            entry[kSizeKey] = Json::UInt(static_cast<uint32_t>(sqlite3_column_int64(row, 5)));
        }
        entry[kCreationDateKey] = sqlite3_column_double(row, 1);
        entry[kIsDirKey] = (flags & 0x01) != 0;
        entry[kIsTrashedKey] = (flags & 0x02) != 0;
        entry[kIsVirtualKey] = (flags & 0x20) != 0;
        entry[kIsVisibleKey] = (flags & 0x04) != 0;
        result.append(std::move(entry));
    }
    // A step that fails (a writer's lock met without a busy time-out, a damaged page) must not pass
    // for the end of the folder: the caller would take a cut-short listing for the whole folder
    // and hide the rest of its entries. It is a failure like any other.
    if (rc != SQLITE_DONE) {
        setError(sqliteErrorText("executing query", statementText, sqlite3_errmsg(m_db.get())));
        return Json::Value();
    }
    return result;
}

bool DBCon::hasOnlyLocalFiles(uint32_t spaceId, const std::string& folderPath) {
    if (!openDatabase()) {
        return false;
    }
    std::string pattern;
    for (char c : withTrailingSlash(folderPath)) {
        if (c == '^' || c == '%' || c == '_') {
            pattern += '^';
        }
        pattern += c;
    }
    pattern += '%';

    const std::string statementText =
        "SELECT F.id FROM tbl_file F WHERE F.SpaceID == " + number(spaceId) + " AND F.Flags IN (" +
        flagsInList(0x04, 0xE3) + ") AND F.Path LIKE ? ESCAPE '^' LIMIT 1";

    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db.get(), statementText.c_str(), -1, &raw, nullptr);
    Statement statement(raw);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_text(statement.get(), 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement.get());
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        setError(sqliteErrorText("executing query", statementText, sqlite3_errmsg(m_db.get())));
        return false;
    }
    return rc == SQLITE_DONE;
}

bool DBCon::execute(const char* operation, const std::string& statement,
                    int (*callback)(void*, int, char**, char**), void* context) {
    char* libraryError = nullptr;
    int rc = sqlite3_exec(m_db.get(), statement.c_str(), callback, context, &libraryError);
    if (rc != SQLITE_OK) {
        reportQueryError(operation, statement, libraryError);
    }
    sqlite3_free(libraryError);
    return rc == SQLITE_OK;
}

bool DBCon::runRowStatement(const char* operation, RowStatement which,
                            std::initializer_list<uint32_t> numbers,
                            void (*collect)(void*, const char*), void* context) {
    Statement& slot = m_rowStatements[which];
    if (!slot) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(m_db.get(), kRowStatementTexts[which], -1,
                               SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            reportQueryError(operation, withNumbers(kRowStatementTexts[which], numbers),
                             sqlite3_errmsg(m_db.get()));
            return false;
        }
        slot.reset(raw);
    }
    sqlite3_stmt* statement = slot.get();
    int parameter = 0;
    for (uint32_t value : numbers) {
        sqlite3_bind_int64(statement, ++parameter, value);
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (collect != nullptr) {
            collect(context, reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
    }
    // Reset at once either way: a statement left running would keep its read snapshot, and with
    // it the write-ahead log, from one operation to the next.
    if (rc != SQLITE_DONE) {
        const std::string message = sqlite3_errmsg(m_db.get());
        sqlite3_reset(statement);
        reportQueryError(operation, withNumbers(kRowStatementTexts[which], numbers),
                         message.c_str());
        return false;
    }
    sqlite3_reset(statement);
    return true;
}

int DBCon::runTransactionStatement(RowStatement which) {
    Statement& slot = m_rowStatements[which];
    if (!slot) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v3(m_db.get(), kRowStatementTexts[which], -1,
                                          SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return rc;
        }
        slot.reset(raw);
    }
    const int rc = sqlite3_step(slot.get());
    sqlite3_reset(slot.get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool DBCon::openForOperation(const char* operation) {
    if (openDatabase()) {
        relaxFuseDurability();
        return true;
    }
    log("DBCon::%s() failed: %s", operation, m_errorText.c_str());
    return false;
}

// fuse.sqlite holds open counts and expiry stamps that every start resets, so a commit lost to a
// power failure costs nothing that matters, while the flushes of a rollback journal cost
// milliseconds under the file system's mutex. In write-ahead-log mode with NORMAL sync a commit
// flushes nothing; only the checkpoint that folds the log into the database does, which happens
// at the log's automatic checkpoints while the client holds a connection open (holdOpen) and
// otherwise at every close of the last connection.
void DBCon::relaxFuseDurability() {
    if (!m_relaxed) {
        sqlite3_exec(m_db.get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        m_relaxed = true;
    }
}

bool DBCon::holdOpen() {
    return openForOperation("DBCon::holdOpen") &&
           execute("DBCon::holdOpen", "SELECT dbVersion FROM tbl_version");
}

bool DBCon::initFuseDatabase() {
    static const char kOperation[] = "DBCon::initFuseDatabase";
    if (!openDatabase()) {
        log("DBCon::initFuseDatabase() failed: %s", m_errorText.c_str());
        return false;
    }
    // Where the file system cannot share the log's index (WAL needs shared memory), the mode
    // stays the rollback journal and everything works as before.
    sqlite3_exec(m_db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    relaxFuseDurability();
    const uint32_t now = nowSeconds();
    if (!execute(kOperation, kCreateVersionTable)) {
        return false;
    }
    long version = 0;
    if (!execute(kOperation, "SELECT dbVersion FROM tbl_version", collectVersion, &version)) {
        return false;
    }
    if (version == 0) {
        if (!execute(kOperation, kCreateAutoDeleteTable) ||
            !execute(kOperation, "INSERT INTO tbl_version (dbVersion) VALUES(" +
                                     number(kFuseSchemaVersion) + ")")) {
            return false;
        }
    } else if (version != static_cast<long>(kFuseSchemaVersion)) {
        setError("Downgrading FUSE database version " + number(static_cast<uint32_t>(version)) +
                 " to version " + number(kFuseSchemaVersion) + " is not possible.");
        log("DBCon::initFuseDatabase() failed: %s", m_errorText.c_str());
        return false;
    }
    // Files that were open when the system last stopped count as idle from this start on.
    return execute(kOperation, "UPDATE tbl_auto_delete Set OpenCnt = 0, ExpireTimeStamp = " +
                                   number(now) + " WHERE OpenCnt > 0");
}

void DBCon::openAutoDeleteFile(uint32_t fileId, bool hasLocalCopy) {
    static const char kOperation[] = "DBCon::openAutoDeleteFile";
    if (!openForOperation(kOperation) || !runRowStatement(kOperation, kOpenCount, {fileId})) {
        return;
    }
    // A file that already has a local copy and no row stays untracked.
    if (sqlite3_changes(m_db.get()) == 0 && !hasLocalCopy) {
        runRowStatement(kOperation, kOpenInsert, {fileId});
    }
}

void DBCon::closeAutoDeleteFile(uint32_t fileId) {
    static const char kOperation[] = "DBCon::closeAutoDeleteFile";
    if (!openForOperation(kOperation)) {
        return;
    }
    runRowStatement(kOperation, kCloseCount, {nowSeconds(), fileId});
}

void DBCon::closeAndDeleteAutoDeleteFile(uint32_t fileId) {
    static const char kClose[] = "DBCon::closeAutoDeleteFile";
    static const char kDelete[] = "DBCon::deleteAutoDeleteFile";
    if (!openForOperation(kClose)) {
        deleteAutoDeleteFile(fileId);
        return;
    }
    const uint32_t now = nowSeconds();
    // Each statement on its own takes and releases the write lock (four lock calls); in one
    // deferred transaction the pair takes it once. The transaction starts with the update, so a
    // lock held by another process fails the update at once, as on its own. After each failure
    // the rest runs as after that statement's own failure: the delete on its own, on the
    // connection the failure renews.
    if (runTransactionStatement(kBegin) != SQLITE_OK) {
        runRowStatement(kClose, kCloseCount, {now, fileId});
        deleteAutoDeleteFile(fileId);
        return;
    }
    if (!runRowStatement(kClose, kCloseCount, {now, fileId})) {
        runTransactionStatement(kRollback);
        deleteAutoDeleteFile(fileId);
        return;
    }
    const bool closeChanged = sqlite3_changes(m_db.get()) != 0;
    if (!runRowStatement(kDelete, kDeleteRow, {fileId})) {
        // The update stays, as its own commit would have kept it; a failure that rolled the
        // transaction back took it along, so it runs again on its own.
        if (sqlite3_get_autocommit(m_db.get()) == 0) {
            if (runTransactionStatement(kCommit) != SQLITE_OK) {
                runTransactionStatement(kRollback);
            }
        } else if (closeChanged) {
            runRowStatement(kClose, kCloseCount, {now, fileId});
        }
        return;
    }
    if (runTransactionStatement(kCommit) == SQLITE_OK) {
        return;
    }
    // The update's own commit would have failed the same way (a reader's lock in the rollback
    // journal, a write error), and the delete then run on its own.
    const std::string message = sqlite3_errmsg(m_db.get());
    runTransactionStatement(kRollback);
    reportQueryError(kClose, withNumbers(kRowStatementTexts[kCloseCount], {now, fileId}),
                     message.c_str());
    deleteAutoDeleteFile(fileId);
}

void DBCon::updateAutoDeleteFile(uint32_t fileId, bool insertWhenMissing) {
    static const char kOperation[] = "DBCon::updateAutoDeleteFile";
    if (!openForOperation(kOperation)) {
        return;
    }
    const uint32_t now = nowSeconds();
    if (!runRowStatement(kOperation, kUpdateStamp, {now, fileId})) {
        return;
    }
    if (insertWhenMissing && sqlite3_changes(m_db.get()) == 0) {
        runRowStatement(kOperation, kUpdateInsert, {fileId, now});
    }
}

void DBCon::deleteAutoDeleteFile(uint32_t fileId) {
    static const char kOperation[] = "DBCon::deleteAutoDeleteFile";
    if (!openForOperation(kOperation)) {
        return;
    }
    runRowStatement(kOperation, kDeleteRow, {fileId});
}

std::vector<int32_t> DBCon::getExpiredCAutoDeleteFiles(uint32_t seconds) {
    static const char kOperation[] = "DBCon::getExpiredCAutoDeleteFiles";
    std::vector<int32_t> ids;
    if (!openForOperation(kOperation)) {
        return ids;
    }
    runRowStatement(kOperation, kExpiredRows, {nowSeconds() - seconds}, collectFileId, &ids);
    return ids;
}

void FuseDBCon::log(const char* format, ...) {
    if (!m_verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    logWrite("DBCon", format, args);
    va_end(args);
}

std::string flagsInList(uint32_t required, uint32_t forbidden) {
    std::string list;
    for (uint32_t v = 0; v <= 255; ++v) {
        const bool taken = (v & required) == required && (v & forbidden) == 0 && (v & 0x05) != 0 &&
                           !((v & 0x02) != 0 && (v & 0x70) != 0) && (v & 0x09) != 0x09;
        if (taken) {
            if (!list.empty()) {
                list += ',';
            }
            list += std::to_string(v);
        }
    }
    return list;
}

uint32_t permissionsToMode(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // atoi's conversion: glibc's atoi is strtol cut to int.
    const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
    const uint32_t owner = ((v >> 12) | (v >> 8)) & 07;
    const uint32_t group = (v >> 4) & 07;
    const uint32_t others = v & 07;
    return (owner << 6) | (group << 3) | others;
}

std::string toUtf8String(const char* text) {
    return toUtf8String(text, text != nullptr ? std::strlen(text) : 0);
}

std::string toUtf8String(const char* text, size_t length) {
    if (text == nullptr) {
        return std::string();
    }
    return QString::fromUtf8(text, static_cast<int>(length)).toStdString();
}

int collateUtf16(void*, int length1, const void* key1, int length2, const void* key2) {
    return compareUtf16(length1, key1, length2, key2, Qt::CaseSensitive);
}

int collateUtf16CI(void*, int length1, const void* key1, int length2, const void* key2) {
    return compareUtf16(length1, key1, length2, key2, Qt::CaseInsensitive);
}
