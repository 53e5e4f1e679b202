#pragma once
// Owners for an SQLite connection and its prepared statements. Every failure throws
// SqliteError with SQLite's code, so a writer handles them once, at the top of its round.

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

class SqliteError : public std::runtime_error {
  public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    // The file's content is inconsistent, as opposed to the disk refusing a write.
    bool damaged() const;

  private:
    int code_;
};

class SqliteConnection {
  public:
    SqliteConnection() = default;
    // Opens an existing file read-write; never creates one.
    explicit SqliteConnection(const std::string& path);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* get() const { return db_; }
    void exec(const char* sql);
    // A single-row, single-column query's answer as text (PRAGMA journal_mode, ...).
    std::string text(const char* sql);
    std::int64_t integer(const char* sql);
    [[noreturn]] void fail(int code) const;

  private:
    sqlite3* db_ = nullptr;
};

class SqliteStatement {
  public:
    // One use of the statement: bind, step, read columns. Going out of scope resets it,
    // so no finished or abandoned query keeps a read transaction open.
    class Use {
      public:
        ~Use() { sqlite3_reset(stmt_); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        Use& bind(int index, std::int64_t value);
        Use& bind(int index, std::span<const unsigned char> blob);
        // True while there is a row to read.
        bool step();
        std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
        std::span<const unsigned char> blob(int column) const;
        std::string text(int column) const;

      private:
        friend class SqliteStatement;
        Use(const SqliteConnection& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
        const SqliteConnection& db_;
        sqlite3_stmt* stmt_;
    };

    SqliteStatement(const SqliteConnection& db, const char* sql);
    ~SqliteStatement() { sqlite3_finalize(stmt_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    Use use() {
        sqlite3_clear_bindings(stmt_);
        return Use(db_, stmt_);
    }

  private:
    const SqliteConnection& db_;
    sqlite3_stmt* stmt_ = nullptr;
};
