#pragma once
// The messages the mailbox kept for a session's account, delivered before any live one,
// and their removal from the mailbox once the recipient's TCP has acknowledged them.
//
// The write loop takes stored batches first while any remain; live messages wait behind
// them in the session's own queue, so each sender's order holds across the two. A message
// leaves the mailbox only when the kernel no longer counts its last byte as unacknowledged;
// a connection that ends before that leaves it for the next login.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/mailbox.h"

struct Body;
using SharedBody = std::shared_ptr<const Body>;

class StoredDelivery {
  public:
    struct Entry {
        SharedBody body;
        std::int64_t id;
    };

    // Called once the session is linked to its account: no message for the account is
    // stored after this, so a fetch from now on sees all that will ever wait for it.
    void expect() { more_ = true; }

    // Stored messages are still to be written before live ones.
    bool ahead() const { return more_ || fetching_ || !waiting_.empty(); }
    // A batch is to be asked for now.
    bool wantsBatch() const { return more_ && !fetching_ && waiting_.empty(); }
    // Waiting for the mailbox's answer, with nothing stored to write meanwhile.
    bool awaitingBatch() const { return fetching_ && waiting_.empty(); }

    // The fetch this session asks for next, and what came back for it.
    std::int64_t cursor() const { return cursor_; }
    void asked() { fetching_ = true; }
    // A failed fetch leaves the rest stored for the next login, and lets live ones go.
    void arrived(FetchBatch batch);

    const std::deque<Entry>& waiting() const { return waiting_; }

    // Bytes handed to the kernel on this connection, its reply included.
    void handed(std::size_t bytes) { handed_ += bytes; }
    std::uint64_t handedBytes() const { return handed_; }
    // The front waiting message was handed over, its frame ending at `frameEnd` in the
    // connection's byte stream.
    void wrote(std::uint64_t frameEnd);
    // A live message that also waits in the cluster's store under `kept` was handed over.
    void wroteLive(std::uint64_t frameEnd, std::uint64_t kept) {
        unconfirmed_.push_back({frameEnd, static_cast<std::int64_t>(kept)});
    }
    // A live message kept under this sequence came from the store already (0: never kept).
    bool writtenAlready(std::uint64_t kept) const {
        return kept != 0 && static_cast<std::int64_t>(kept) <= cursor_;
    }
    bool unconfirmed() const { return !unconfirmed_.empty(); }
    // Removes from the mailbox what the peer's TCP has acknowledged on `socket`; a
    // connection the kernel has already closed tells nothing, and nothing is removed.
    void confirm(int socket);

  private:
    struct Sent {
        std::uint64_t frameEnd;
        std::int64_t id;
    };
    std::deque<Entry> waiting_;
    std::deque<Sent> unconfirmed_;
    std::int64_t cursor_ = 0;
    std::uint64_t handed_ = 0;
    bool more_ = false;
    bool fetching_ = false;
};
