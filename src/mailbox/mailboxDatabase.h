#pragma once
// The mailbox's SQLite file: its schema and the few statements the store runs. Used by the
// store's writer thread alone; it knows nothing of threads or the loop.
//
// Failures throw SqliteError; SqliteError::damaged() tells a broken file from a refusing
// disk.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/mailbox.h"
#include "mailbox/sqlite.h"

struct MailboxTotals {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
};

// Whether one more body of `bodyBytes` fits beside what an account already has waiting.
inline bool fitsUnder(const MailboxTotals& waiting, std::uint64_t bodyBytes,
                      std::uint64_t messagesLimit, std::uint64_t bytesLimit) {
    return waiting.messages < messagesLimit && bodyBytes <= bytesLimit &&
           waiting.bytes <= bytesLimit - bodyBytes;
}

class MailboxDatabase {
  public:
    // Bumped with every change to the schema; a file from a newer server is left alone.
    static constexpr std::int64_t kSchemaVersion = 1;

    enum class Opened {
        ready,
        foreign,  // readable, but not a mailbox this server knows: left untouched
    };

    // Creates the file owner-only if it is missing, then opens it; `maxValueBytes` bounds
    // any one value read from it. Throws SqliteError, or std::system_error when the file
    // cannot be created. On `foreign`, `why` says what is unexpected.
    MailboxDatabase(const std::string& path, std::uint64_t maxValueBytes);
    ~MailboxDatabase();
    Opened opened() const { return opened_; }
    const std::string& why() const { return why_; }

    void begin();
    void commit();
    // Never throws: it runs on the way out of a failed round.
    void rollback() noexcept;

    MailboxTotals waiting(const PublicKey& recipient);
    MailboxTotals waitingInAll();
    // How many messages from `sender` wait for `recipient`.
    std::uint64_t waitingFrom(const PublicKey& recipient, const PublicKey& sender);
    // The new message's id.
    std::int64_t insert(const PublicKey& recipient, const PublicKey& sender,
                        std::span<const unsigned char> body, std::int64_t arrivedUnixMs);
    // The removed message's size, or nothing when the id is not there.
    std::optional<std::uint64_t> remove(std::int64_t id);
    // Deletes at most `limit` messages that arrived before `cutoffUnixMs`.
    MailboxTotals expire(std::int64_t cutoffUnixMs, std::int64_t limit);
    FetchBatch fetch(const PublicKey& recipient, std::int64_t afterId, std::uint64_t maxBytes,
                     std::size_t maxMessages);
    // New ids start above `id`: ids handed out from a file since moved aside stay unique.
    void numberAfter(std::int64_t id);

    // The schema as created, for tests and the operator's documentation.
    static const char* tableDefinition();

  private:
    void configure_(std::uint64_t maxValueBytes);
    void useWal_();
    void checkOrCreateSchema_();
    void prepare_();

    SqliteConnection db_;
    Opened opened_ = Opened::ready;
    std::string why_;
    struct Statements;
    std::unique_ptr<Statements> statements_;
};

// Creates `path` owner-only (0600) unless it exists; SQLite gives its -wal and -shm files
// the same mode. Throws std::system_error naming the file.
void createOwnerOnly(const std::string& path);
