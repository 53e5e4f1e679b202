/*
 * Wraps SQLite's C API so that each failing call throws SqliteError, carrying SQLite's code and a
 * readable message. A connection opens an existing file, and statements are prepared against it. A
 * statement is used through a Use that binds, steps and reads columns. Every failure goes through
 * the connection's fail, which builds the message from the connection's own error text when there
 * is a handle. Callers therefore check no return codes, and they sort failures by
 * SqliteError::damaged.
 */
#include "mailbox/sqlite.h"

#include <cstring>

bool SqliteError::damaged() const {
    // The connection is opened with SQLITE_OPEN_EXRESCODE, so codes arrive extended; the low byte
    // is the primary code, so every extended variant of SQLITE_CORRUPT or SQLITE_NOTADB counts as
    // damage.
    int primary = code_ & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

SqliteConnection::SqliteConnection(const std::string& path) {
    int code = sqlite3_open_v2(path.c_str(), &db_,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                               nullptr);
    // sqlite3_open_v2 can hand back a handle even when it fails, so fail reads that handle's
    // message first, and the catch then closes it.
    if (code == SQLITE_OK) return;
    try {
        fail(code);
    } catch (...) {
        // A throwing constructor never runs the destructor, so the half-opened handle must be
        // closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteConnection::~SqliteConnection() {
    // _v2: statements not finalized yet close it when they go.
    sqlite3_close_v2(db_);
}

void SqliteConnection::fail(int code) const {
    // Before a handle exists, only the code's generic text is available.
    std::string what = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    // SQLite's own text for I/O failures is generic ("disk I/O error"); errno says which.
    int primary = code & 0xff;
    int system = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    // Only I/O and cannot-open failures get the system error appended; a missing directory, for
    // example, adds the platform's text for that errno in parentheses.
    if (system != 0 && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
        what += std::string(" (") + std::strerror(system) + ")";
    }
    throw SqliteError(code, what);
}

void SqliteConnection::exec(const char* sql) {
    int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) fail(code);
}

std::string SqliteConnection::text(const char* sql) {
    SqliteStatement statement(*this, sql);
    auto row = statement.use();
    // Only the first row is read; a query with no rows yields an empty string here and 0 in
    // integer.
    return row.step() ? row.text(0) : std::string();
}

std::int64_t SqliteConnection::integer(const char* sql) {
    SqliteStatement statement(*this, sql);
    auto row = statement.use();
    return row.step() ? row.integer(0) : 0;
}

SqliteStatement::SqliteStatement(const SqliteConnection& db, const char* sql) : db_(db) {
    // A length of -1 reads the SQL up to its terminating NUL; PERSISTENT tells SQLite the
    // statement will be reused many times.
    int code = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (code != SQLITE_OK) db.fail(code);
}

SqliteStatement::Use& SqliteStatement::Use::bind(int index, std::int64_t value) {
    int code = sqlite3_bind_int64(stmt_, index, value);
    if (code != SQLITE_OK) db_.fail(code);
    return *this;
}

SqliteStatement::Use& SqliteStatement::Use::bind(int index, std::span<const unsigned char> blob) {
    // A zero-length blob, not NULL, for an empty span whose data() may be null.
    static const unsigned char nothing = 0;
    const void* data = blob.empty() ? &nothing : blob.data();
    // SQLITE_STATIC makes SQLite read the caller's bytes rather than copy them, so the span must
    // stay valid until the Use resets the statement.
    int code = sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_STATIC);
    if (code != SQLITE_OK) db_.fail(code);
    return *this;
}

bool SqliteStatement::Use::step() {
    int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW) return true;
    // Any code other than a row or the end of the rows, such as busy or I/O, throws; fail never
    // returns.
    if (code == SQLITE_DONE) return false;
    db_.fail(code);
}

std::span<const unsigned char> SqliteStatement::Use::blob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    // A NULL or empty column gives an empty span. The pointer lasts only until the next step or
    // reset.
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const unsigned char*>(data), static_cast<std::size_t>(size)};
}

std::string SqliteStatement::Use::text(int column) const {
    const unsigned char* data = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}
