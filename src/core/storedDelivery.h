#pragma once
// The messages the mailbox kept for a session's account, delivered before any live one.
//
// The write loop takes stored batches first while any remain; live messages wait behind
// them in the session's own queue, so each sender's order holds across the two. A written
// message leaves the mailbox once the session's ledger confirms it; a connection that ends
// before that leaves it for the next login.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/mailbox.h"
#include "core/messageQueue.h"

struct Body;
using SharedBody = std::shared_ptr<const Body>;

class StoredDelivery {
  public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        SharedBody body;
        std::int64_t id;
    };

    // A fetch that fails is tried again after a pause that doubles; after this many in a
    // row the session goes on with live messages, and its next login tries afresh.
    static constexpr int kFetchAttempts = 5;

    // Called once the session is linked to its account: no message for the account is
    // stored after this, so a fetch from now on sees all that will ever wait for it.
    void expect();

    // Stored messages are still to be written before live ones.
    bool ahead() const { return s_ && (s_->more || s_->fetching || !s_->waiting.empty()); }
    // A batch is to be asked for now.
    bool wantsBatch(Clock::time_point now) const {
        return s_ && s_->more && !s_->fetching && s_->waiting.empty() && now >= s_->retryAt;
    }
    // Nothing stored to write until the mailbox answers, or a failed fetch is tried again.
    bool awaitingBatch() const { return ahead() && s_->waiting.empty(); }
    // When an idle write loop must look again (max: only when woken).
    Clock::time_point nextLook() const;
    // True once, when the fetches have failed kFetchAttempts times in a row.
    bool gaveUpNow();

    // The fetch this session asks for next, and what came back for it.
    std::int64_t cursor() const { return s_ ? s_->cursor : 0; }
    void asked() { s_->fetching = true; }
    // Returns what the new messages add to the session's queued bytes.
    std::size_t arrived(FetchBatch batch, Clock::time_point now);

    const MessageQueue<Entry>& waiting() const { return s_ ? s_->waiting : kNothing; }
    // Lets the waiting messages go (they stay stored); returns their queued bytes.
    std::size_t dropWaiting();

    // The front waiting message was handed over: returns its id in the mailbox, and takes
    // what it counted off the session's queued bytes into `taken`.
    std::int64_t wrote(std::size_t& taken);
    // A live message kept under this sequence came from the store already (0: never kept).
    bool writtenAlready(std::uint64_t kept) const {
        return kept != 0 && s_ && static_cast<std::int64_t>(kept) <= s_->cursor;
    }

  private:
    struct State {
        MessageQueue<Entry> waiting;
        std::int64_t cursor = 0;
        Clock::time_point retryAt{};
        int failures = 0;
        bool more = false;
        bool fetching = false;
    };
    static const MessageQueue<Entry> kNothing;
    // Made by expect(): a session that never sees a stored message (every one without a
    // mailbox) pays one pointer.
    std::unique_ptr<State> s_;
};
