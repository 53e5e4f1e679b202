#pragma once
// Messages kept for accounts with no live session, until they next log in. The core calls
// the store through this interface alone; without [mailbox] the do-nothing default answers
// at once, keeps nothing and costs one empty call.
//
// Every call is made on the loop's thread, and every `done` runs there too, always later:
// never inside the call that asked. A mailbox that cannot be used now answers fetches as
// empty and refuses stores; it never ends a session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/bytes.h"

enum class StoreResult : std::uint8_t {
    stored,  // committed: survives the process's death at once, a power cut within ~1 s
    full,    // the recipient is at messages_per_account or bytes_per_account
    disk,    // cannot be made durable now: a write error, a full disk, or a disk far behind
    closed,  // no mailbox, or it has stopped
};
inline constexpr std::size_t kStoreResults = 4;

// Why a message is kept. One handed back was accepted before, and its sender told it went
// live: it is kept whatever the sender's share, and in a cluster it is not published again
// (the account's sessions elsewhere had their copy then).
enum class KeepKind : std::uint8_t { fresh, handedBack };

struct StoredMessage {
    // Increases with arrival and is never reused, so "after this id" is a safe cursor.
    std::int64_t id = 0;
    PublicKey sender{};
    Bytes body;
    std::int64_t arrivedUnixMs = 0;
};

struct FetchBatch {
    std::vector<StoredMessage> messages;  // in arrival order
    bool more = false;                    // another batch waits after the last id here
    bool failed = false;                  // the store could not be read: nothing is lost
};

// Counted on the loop's thread from the store's reports: reading them takes no lock.
struct MailboxStats {
    std::uint64_t stored = 0;
    std::uint64_t delivered = 0;  // removed after delivery
    std::uint64_t expired = 0;
    std::array<std::uint64_t, kStoreResults> refused{};  // by StoreResult; [stored] stays 0
    std::uint64_t waitingMessages = 0;
    std::uint64_t waitingBytes = 0;
    // Bodies handed to store() whose `done` has not run yet: memory the relay holds.
    std::size_t queuedBytes = 0;
};

class Mailbox {
  public:
    using StoreDone = std::function<void(StoreResult)>;
    using FetchDone = std::function<void(FetchBatch)>;

    virtual ~Mailbox() = default;

    // The installed mailbox, or the do-nothing default. The installer keeps what it
    // installs alive until it installs nullptr.
    static Mailbox& current() { return *current_; }
    static void install(Mailbox* mailbox);

    // True when messages for absent accounts are kept at all.
    virtual bool present() const { return false; }

    // Keeps a message for `recipient`. `done(stored)` once it is committed; a refusal loses
    // nothing that was stored before.
    virtual void store(const PublicKey& recipient, const PublicKey& sender,
                       std::span<const unsigned char> body, std::int64_t arrivedUnixMs,
                       KeepKind kind, StoreDone done) {
        (void)recipient, (void)sender, (void)body, (void)arrivedUnixMs, (void)kind;
        later([done = std::move(done)] { done(StoreResult::closed); });
    }
    // The messages waiting for `recipient` with an id above `afterId` (0: from the first),
    // a bounded batch at a time. Sees every store() called before it that succeeds.
    virtual void fetch(const PublicKey& recipient, std::int64_t afterId, FetchDone done) {
        (void)recipient, (void)afterId;
        later([done = std::move(done)] { done({}); });
    }
    // Delivered: these ids leave the store with its next commit.
    virtual void remove(std::vector<std::int64_t> ids) { (void)ids; }

    virtual MailboxStats stats() const { return {}; }

    // Stores through the current mailbox, the body counting against the memory budget until
    // the store has answered, like any message the relay holds. It arrived now. `done`, if
    // given, hears the outcome.
    static void keep(const PublicKey& recipient, const PublicKey& sender,
                     std::span<const unsigned char> body, StoreDone done = {},
                     KeepKind kind = KeepKind::fresh);
    // Stores handed over by keep() whose outcome has not come yet.
    static std::size_t keepsInFlight() { return inFlight_; }

  protected:
    // Runs `task` on the loop after the current call has returned.
    static void later(std::function<void()> task);

  private:
    static inline std::size_t inFlight_ = 0;
    static Mailbox none_;
    static Mailbox* current_;
};
