#include "mailbox/mailboxDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace {

// Checked on open against what the file holds: a file whose table differs is not ours.
// STRICT makes SQLite refuse a value of the wrong type, so every row read back has the
// shape written, even after an operator's edit in the sqlite3 shell.
constexpr const char* kTable =
    "CREATE TABLE messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    recipient BLOB NOT NULL CHECK (length(recipient) = 32),\n"
    "    sender BLOB NOT NULL CHECK (length(sender) = 32),\n"
    "    arrived_ms INTEGER NOT NULL,\n"
    "    size INTEGER NOT NULL CHECK (size = length(body)),\n"
    "    body BLOB NOT NULL\n"
    ") STRICT";

// By recipient in arrival order, with the size, so an account's fetch and its totals read
// the index alone. By arrival, so expiry finds the oldest without a scan. By recipient and
// sender, so one sender's share of an account's mailbox is counted without a scan.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS messages_by_recipient ON messages (recipient, id, size);"
    "CREATE INDEX IF NOT EXISTS messages_by_arrival ON messages (arrived_ms);"
    "CREATE INDEX IF NOT EXISTS messages_by_sender ON messages (recipient, sender);";

// A WAL that a burst grew is cut back to this after a checkpoint.
constexpr std::int64_t kWalKeptBytes = 64 * 1024 * 1024;
// About 40 MiB of WAL before the writer checkpoints by itself.
constexpr int kWalFallbackPages = 10000;
constexpr int kCacheKiB = 8 * 1024;
// An operator's sqlite3 shell may hold a lock for a moment; longer, and the round fails.
constexpr int kBusyWaitMs = 1000;

const std::string& createdFirst(const std::string& path) {
    createOwnerOnly(path);
    return path;
}

}  // namespace

struct MailboxDatabase::Statements {
    explicit Statements(const SqliteConnection& db)
        : begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          waiting(db, "SELECT count(*), coalesce(sum(size), 0) FROM messages WHERE recipient = ?1"),
          waitingInAll(db, "SELECT count(*), coalesce(sum(size), 0) FROM messages"),
          waitingFrom(db, "SELECT count(*) FROM messages WHERE recipient = ?1 AND sender = ?2"),
          insert(db,
                 "INSERT INTO messages (recipient, sender, arrived_ms, size, body) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)"),
          remove(db, "DELETE FROM messages WHERE id = ?1 RETURNING size"),
          expire(db,
                 "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE arrived_ms < "
                 "?1 ORDER BY arrived_ms LIMIT ?2) RETURNING size"),
          fetch(db,
                "SELECT id, sender, arrived_ms, body FROM messages "
                "WHERE recipient = ?1 AND id > ?2 ORDER BY id"),
          numberAfter(db,
                      "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'messages' AND seq < ?1"),
          numberFirst(db,
                      "INSERT INTO sqlite_sequence (name, seq) SELECT 'messages', ?1 "
                      "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'messages')") {}

    SqliteStatement begin, commit, waiting, waitingInAll, waitingFrom, insert, remove, expire,
        fetch, numberAfter, numberFirst;
};

void createOwnerOnly(const std::string& path) {
    // Never O_TRUNC: an existing file is the mailbox, whatever mode it has.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    ::close(fd);
}

MailboxDatabase::MailboxDatabase(const std::string& path, std::uint64_t maxValueBytes)
    : db_(createdFirst(path)) {
    configure_(maxValueBytes);
    checkOrCreateSchema_();
    if (opened_ == Opened::ready) statements_ = std::make_unique<Statements>(db_);
}

MailboxDatabase::~MailboxDatabase() = default;

const char* MailboxDatabase::tableDefinition() {
    return kTable;
}

void MailboxDatabase::configure_(std::uint64_t maxValueBytes) {
    // The file may have been written by anyone: no schema-defined code with side effects,
    // no writes that could corrupt it through the schema, and no value so large that
    // reading it takes unbounded memory.
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH,
                  static_cast<int>(std::min<std::uint64_t>(maxValueBytes, INT_MAX)));
    sqlite3_busy_timeout(db_.get(), kBusyWaitMs);
    db_.exec("PRAGMA cell_size_check = ON");
    // Who wrote to whom should not linger in free pages after delivery; FAST costs no I/O.
    db_.exec("PRAGMA secure_delete = FAST");
}

void MailboxDatabase::useWal_() {
    std::string mode = db_.text("PRAGMA journal_mode = WAL");
    if (mode != "wal") throw SqliteError(SQLITE_CANTOPEN, "journal mode " + mode + ", not wal");
    // NORMAL, not FULL: a commit is then written to the WAL but not synced, which already
    // survives the process's death (a SIGKILL, a crash), the loss a stored message must
    // not suffer. FULL would make every commit wait for an fsync (on a busy shared disk,
    // 4 ms median and 90 ms at the 99th percentile), so messages arriving meanwhile could
    // wait past 50 ms uncommitted. The WalCheckpointer syncs within a second instead: a power
    // cut loses at most that, and never corrupts the file.
    db_.exec("PRAGMA synchronous = NORMAL");
    db_.exec(("PRAGMA journal_size_limit = " + std::to_string(kWalKeptBytes)).c_str());
    // Checkpoints (and their syncs) belong to the WalCheckpointer; this only bounds the WAL
    // should it fall behind.
    db_.exec(("PRAGMA wal_autocheckpoint = " + std::to_string(kWalFallbackPages)).c_str());
    // The pages every commit touches stay in memory rather than being read back from the
    // kernel each time; a fixed amount.
    db_.exec(("PRAGMA cache_size = -" + std::to_string(kCacheKiB)).c_str());
}

void MailboxDatabase::checkOrCreateSchema_() {
    // Only reads until the file is known to be ours: a foreign one stays exactly as it was.
    // The first read of the file: one that is not a database fails here.
    std::int64_t version = db_.integer("PRAGMA user_version");
    std::int64_t objects = db_.integer("SELECT count(*) FROM sqlite_schema");
    // Triggers and views would run the file's own code on our reads and writes.
    std::int64_t code =
        db_.integer("SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view')");
    std::string table = db_.text("SELECT sql FROM sqlite_schema WHERE name = 'messages'");

    if (version == 0 && objects == 0) {
        useWal_();
        db_.exec("BEGIN IMMEDIATE");
        try {
            db_.exec(kTable);
            db_.exec(kIndexes);
            db_.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
            db_.exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        return;
    }
    if (version > kSchemaVersion) {
        why_ = "schema version " + std::to_string(version) + ", this server knows " +
               std::to_string(kSchemaVersion);
    } else if (version != kSchemaVersion || table != kTable) {
        why_ = "no messages table as this server writes it";
    } else if (code != 0) {
        why_ = "triggers or views";
    } else {
        useWal_();
        db_.exec(kIndexes);  // an index dropped by hand comes back
        return;
    }
    opened_ = Opened::foreign;
}

void MailboxDatabase::begin() {
    statements_->begin.use().step();
}

void MailboxDatabase::commit() {
    statements_->commit.use().step();
}

void MailboxDatabase::rollback() noexcept {
    if (!sqlite3_get_autocommit(db_.get())) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

namespace {

MailboxTotals totalsOf(SqliteStatement::Use& row) {
    if (!row.step()) return {};
    return {static_cast<std::uint64_t>(row.integer(0)), static_cast<std::uint64_t>(row.integer(1))};
}

}  // namespace

MailboxTotals MailboxDatabase::waiting(const PublicKey& recipient) {
    auto row = statements_->waiting.use();
    row.bind(1, recipient);
    return totalsOf(row);
}

std::uint64_t MailboxDatabase::waitingFrom(const PublicKey& recipient, const PublicKey& sender) {
    auto row = statements_->waitingFrom.use();
    row.bind(1, recipient);
    row.bind(2, sender);
    return row.step() ? static_cast<std::uint64_t>(row.integer(0)) : 0;
}

MailboxTotals MailboxDatabase::waitingInAll() {
    auto row = statements_->waitingInAll.use();
    return totalsOf(row);
}

std::int64_t MailboxDatabase::insert(const PublicKey& recipient, const PublicKey& sender,
                                     std::span<const unsigned char> body,
                                     std::int64_t arrivedUnixMs) {
    auto row = statements_->insert.use();
    row.bind(1, recipient)
        .bind(2, sender)
        .bind(3, arrivedUnixMs)
        .bind(4, static_cast<std::int64_t>(body.size()))
        .bind(5, body);
    row.step();
    return sqlite3_last_insert_rowid(db_.get());
}

void MailboxDatabase::numberAfter(std::int64_t id) {
    statements_->numberAfter.use().bind(1, id).step();
    statements_->numberFirst.use().bind(1, id).step();
}

std::optional<std::uint64_t> MailboxDatabase::remove(std::int64_t id) {
    auto row = statements_->remove.use();
    row.bind(1, id);
    if (!row.step()) return std::nullopt;
    auto size = static_cast<std::uint64_t>(row.integer(0));
    while (row.step()) {
    }
    return size;
}

MailboxTotals MailboxDatabase::expire(std::int64_t cutoffUnixMs, std::int64_t limit) {
    auto row = statements_->expire.use();
    row.bind(1, cutoffUnixMs).bind(2, limit);
    MailboxTotals gone;
    while (row.step()) {
        ++gone.messages;
        gone.bytes += static_cast<std::uint64_t>(row.integer(0));
    }
    return gone;
}

FetchBatch MailboxDatabase::fetch(const PublicKey& recipient, std::int64_t afterId,
                                  std::uint64_t maxBytes, std::size_t maxMessages) {
    auto row = statements_->fetch.use();
    row.bind(1, recipient).bind(2, afterId);
    FetchBatch batch;
    std::uint64_t bytes = 0;
    while (row.step()) {
        if (!batch.messages.empty() &&
            (batch.messages.size() >= maxMessages || bytes >= maxBytes)) {
            batch.more = true;
            break;
        }
        StoredMessage& message = batch.messages.emplace_back();
        message.id = row.integer(0);
        auto sender = row.blob(1);
        std::copy_n(sender.begin(), std::min(sender.size(), message.sender.size()),
                    message.sender.begin());
        message.arrivedUnixMs = row.integer(2);
        auto body = row.blob(3);
        message.body.assign(body.begin(), body.end());
        bytes += body.size();
    }
    return batch;
}
