#pragma once
// The messages the mailbox kept for a session's account, delivered before any live one,
// and their removal from the mailbox once the recipient's TCP has acknowledged them.
//
// The write loop takes stored batches first while any remain; live messages wait behind
// them in the session's own queue, so each sender's order holds across the two. A message
// leaves the mailbox only when the kernel no longer counts its last byte as unacknowledged;
// a connection that ends before that leaves it for the next login.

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
    // row the session ends, and the client's next login tries afresh.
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
    bool gaveUp() const { return s_ && s_->failures >= kFetchAttempts; }

    // The fetch this session asks for next, and what came back for it.
    std::int64_t cursor() const { return s_ ? s_->cursor : 0; }
    void asked() { s_->fetching = true; }
    // Returns what the new messages add to the session's queued bytes.
    std::size_t arrived(FetchBatch batch, Clock::time_point now);

    const MessageQueue<Entry>& waiting() const { return s_ ? s_->waiting : kNothing; }
    // Lets the waiting messages go (they stay stored); returns their queued bytes.
    std::size_t dropWaiting();

    // The connection's bytes are not the frames' (TLS): a message is confirmed only once the
    // kernel holds nothing unacknowledged at all.
    void cannotCount() {
        if (s_) s_->uncounted = true;
    }
    // Bytes handed to the kernel on this connection, its reply included (counted only for
    // a session that expects stored messages).
    void handed(std::size_t bytes) {
        if (s_) s_->handed += bytes;
    }
    std::uint64_t handedBytes() const { return s_ ? s_->handed : 0; }
    // The front waiting message was handed over, its frame ending at `frameEnd` in the
    // connection's byte stream. Returns what it took off the session's queued bytes.
    std::size_t wrote(std::uint64_t frameEnd);
    // A live message that also waits in the cluster's store under `kept` was handed over.
    void wroteLive(std::uint64_t frameEnd, std::uint64_t kept) {
        if (s_) s_->unconfirmed.push_back({frameEnd, static_cast<std::int64_t>(kept)});
    }
    // A live message kept under this sequence came from the store already (0: never kept).
    bool writtenAlready(std::uint64_t kept) const {
        return kept != 0 && s_ && static_cast<std::int64_t>(kept) <= s_->cursor;
    }
    bool unconfirmed() const { return s_ && !s_->unconfirmed.empty(); }
    // Removes from the mailbox what the peer's TCP has acknowledged on `socket`. Where the
    // kernel cannot tell (the connection is closed), nothing is removed.
    void confirm(int socket, Clock::time_point now);

  private:
    struct Sent {
        std::uint64_t frameEnd;
        std::int64_t id;
    };
    struct State {
        MessageQueue<Entry> waiting;
        std::vector<Sent> unconfirmed;  // in frame order
        std::int64_t cursor = 0;
        std::uint64_t handed = 0;
        Clock::time_point retryAt{};
        Clock::time_point confirmAt{};
        Clock::duration confirmPause{};
        int failures = 0;
        bool more = false;
        bool fetching = false;
        bool uncounted = false;
    };
    static const MessageQueue<Entry> kNothing;
    // Made by expect(): a session that never sees a stored message (every one without a
    // mailbox) pays one pointer.
    std::unique_ptr<State> s_;
};
