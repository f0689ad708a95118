// The system's one gateway to SQLite, for two databases: the sync agent's database, which is only
// read (the listing of one folder, and whether a folder tree holds files the agent knows), and the
// system's own fuse.sqlite with its auto-delete rows.
//
// A DBCon for the agent database is made on the stack for one operation of the agent client. The
// client keeps one FuseDBCon for fuse.sqlite from its initialisation to its end and runs every row
// operation on it under its own mutex, so that an open or close of a file pays for neither a new
// connection nor the parsing of its statements. It renews the connection at the start of each of
// its calls, which makes the call act as on a connection made for it: a connection that failed, or
// whose path has since come to name another file or a file of other owner or mode, is opened anew
// at its first use. Between operations the connection holds no transaction and no statement is
// left running. SQLite's file locking arbitrates between connections (ours, and the agent writing
// its database). No busy time-out is set, so a statement that meets another writer's lock fails at
// once and the caller sees a failure.
//
// Nothing here throws. A failure sets the error flag and replaces the error text, which survive
// until the object goes, so the maker can read them after the query.
#pragma once

#include <json/value.h>
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class DBCon {
public:
    explicit DBCon(const std::string& path);
    virtual ~DBCon();

    DBCon(const DBCon&) = delete;
    DBCon& operator=(const DBCon&) = delete;

    // printf-style diagnostics; does nothing here (FuseDBCon writes them to the log).
    virtual void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Opens the connection when it is not open, or reopens it when a failure has set the error flag
    // since; registers the collations "UTF16" and "UTF16CI". True when the connection is usable.
    bool openDatabase();
    // For a kept object, at the start of each call of its keeper: the error flag and text are as
    // after construction, and a connection that failed or whose path no longer names the file it
    // opened is closed, so that the next use opens the path anew. A healthy connection stays open
    // with its prepared statements.
    void renew();

    // A copy of the error text ("No error msg." until the first failure).
    std::string getError() const { return m_errorText; }
    // The error flag: set by every failure, cleared only when openDatabase (re)opens.
    bool isError() const { return m_error; }
    const std::string& path() const { return m_path; }

    // Sets the error flag and the text "Error executing query ..." for a failed statement and logs
    // "DBCon::<operation>() failed: <text>". libraryError may be null; it stays the caller's.
    void reportQueryError(const char* operation, const std::string& statement,
                          const char* libraryError);

    // The entries of one folder of a space as a JSON array (null when the folder has no matching
    // row or on failure). folderPath is the path within the space: "/" for its top, else "/a/b".
    Json::Value getFolderEntries(uint32_t spaceId, const std::string& folderPath);

    // True when the agent database lists no visible, plain agent file in the folder or anywhere
    // below it; false when it lists one, and false on failure (the error flag tells them apart).
    bool hasOnlyLocalFiles(uint32_t spaceId, const std::string& folderPath);

    // fuse.sqlite: checks or creates schema version 1 and resets the open counts left by the last
    // run. False on failure, among them a schema newer than 1.
    bool initFuseDatabase();
    // fuse.sqlite: opens the connection and reads once, so that it takes part in the write-ahead
    // log until it is destroyed. False when that fails.
    bool holdOpen();
    // One more open handle; makes the row (count 1, stamp 0) when it is missing and the file has no
    // local copy.
    void openAutoDeleteFile(uint32_t fileId, bool hasLocalCopy);
    // One handle fewer, idle from now; a row at count 0 is left alone.
    void closeAutoDeleteFile(uint32_t fileId);
    // closeAutoDeleteFile, then deleteAutoDeleteFile: the same statements, rows, failures and log
    // lines as the two calls, with the write lock taken once for both.
    void closeAndDeleteAutoDeleteFile(uint32_t fileId);
    // Idle from now; makes the row (count 0) when it is missing and insertWhenMissing is set.
    void updateAutoDeleteFile(uint32_t fileId, bool insertWhenMissing);
    void deleteAutoDeleteFile(uint32_t fileId);
    // The ids of the rows that no handle holds and that have been idle for longer than the given
    // seconds, in the order the rows come (the ids read before a failure, empty when the database
    // cannot be opened). Each is the file id's 32 bits; callers take it as unsigned.
    std::vector<int32_t> getExpiredCAutoDeleteFiles(uint32_t seconds);

protected:
    struct ConnectionCloser {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct StatementFinalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

    // The row statements of fuse.sqlite, prepared once per connection.
    enum RowStatement {
        kOpenCount,
        kOpenInsert,
        kCloseCount,
        kUpdateStamp,
        kUpdateInsert,
        kDeleteRow,
        kExpiredRows,
        kBegin,
        kCommit,
        kRollback,
        kRowStatementCount
    };
    // What the file at the path was when the connection opened it; a difference later means that
    // a connection opened now would meet another file, or the same one with other access.
    struct FileIdentity {
        bool known = false;
        uint64_t device = 0;
        uint64_t inode = 0;
        uint32_t mode = 0;
        uint32_t owner = 0;
        uint32_t group = 0;
    };

    // Runs one statement of fuse.sqlite with the library's execute function; on failure reports
    // it for the operation and returns false.
    bool execute(const char* operation, const std::string& statement,
                 int (*callback)(void*, int, char**, char**) = nullptr, void* context = nullptr);
    // Runs one row statement with its numbers bound in order; each row a query yields goes to
    // collect with its first column as text. A failure is reported with the statement's text with
    // the numbers written into it, so the log names the very values; then false.
    bool runRowStatement(const char* operation, RowStatement which,
                         std::initializer_list<uint32_t> numbers,
                         void (*collect)(void*, const char*) = nullptr, void* context = nullptr);
    // Steps one of kBegin, kCommit and kRollback and returns the library's result; reports nothing.
    int runTransactionStatement(RowStatement which);
    // Opens for a row operation; on failure logs "DBCon::<operation>() failed: <text>".
    bool openForOperation(const char* operation);
    // fuse.sqlite only: commits without a flush (see the source for why that is safe here).
    void relaxFuseDurability();
    void setError(std::string text);
    // Finalizes the prepared statements, then closes the connection.
    void closeConnection();
    bool pathStillNamesOpenedFile() const;

    std::string m_path;
    bool m_error = false;
    std::string m_errorText = "No error msg.";
    std::unique_ptr<sqlite3, ConnectionCloser> m_db;
    FileIdentity m_opened;
    bool m_relaxed = false;
    Statement m_rowStatements[kRowStatementCount];
};

// The connection the agent client uses: its diagnostics go to the log with the tag "DBCon" when the
// client's verbose flag is set, whatever the configured log level.
class FuseDBCon : public DBCon {
public:
    explicit FuseDBCon(const std::string& path, bool verbose = false)
        : DBCon(path), m_verbose(verbose) {}

    void log(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    // Set by the maker right after construction (the client copies its own verbose flag).
    void setVerbose(bool verbose) { m_verbose = verbose; }
    bool verbose() const { return m_verbose; }

private:
    bool m_verbose;
};

// The comma-joined decimal values 0..255 that hold every required bit and no forbidden bit, that
// are a folder or visible, that are not trashed together with 0x10, 0x20 or 0x40, and that are not
// a folder with bit 0x08.
std::string flagsInList(uint32_t required, uint32_t forbidden);

// The mode bits (no file type) of a stored permissions value in four groups of four bits, of which
// the two highest both give the owner's bits. text is read as atoi does; null counts as 0.
uint32_t permissionsToMode(const char* text);

// Decodes UTF-8 up to its NUL (each malformed sequence becomes U+FFFD) and encodes it back. Null
// gives the empty text.
std::string toUtf8String(const char* text);
// The same for text of the given length in bytes, NULs inside it included.
std::string toUtf8String(const char* text, size_t length);

// SQLite collation callbacks: the keys are UTF-16 in the machine's byte order with their lengths in
// bytes, compared by QString, case-sensitively or not.
int collateUtf16(void* context, int length1, const void* key1, int length2, const void* key2);
int collateUtf16CI(void* context, int length1, const void* key1, int length2, const void* key2);
