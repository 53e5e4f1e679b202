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
#include <memory>
#include <vector>

#include "core/mailbox.h"
#include "core/messageQueue.h"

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

    const MessageQueue<Entry>& waiting() const { return waiting_; }

    // The connection's bytes are not the frames' (TLS): a message is confirmed only once the
    // kernel holds nothing unacknowledged at all.
    void cannotCount() { uncounted_ = true; }
    // Bytes handed to the kernel on this connection, its reply included.
    void handed(std::size_t bytes) { handed_ += bytes; }
    std::uint64_t handedBytes() const { return handed_; }
    // The front waiting message was handed over, its frame ending at `frameEnd` in the
    // connection's byte stream.
    void wrote(std::uint64_t frameEnd);
    bool unconfirmed() const { return !unconfirmed_.empty(); }
    // Removes from the mailbox what the peer's TCP has acknowledged on `socket`; a
    // connection the kernel has already closed tells nothing, and nothing is removed.
    void confirm(int socket);

  private:
    struct Sent {
        std::uint64_t frameEnd;
        std::int64_t id;
    };
    // Neither holds memory while empty: most sessions never see a stored message.
    MessageQueue<Entry> waiting_;
    std::vector<Sent> unconfirmed_;  // in frame order
    std::int64_t cursor_ = 0;
    std::uint64_t handed_ = 0;
    bool more_ = false;
    bool fetching_ = false;
    bool uncounted_ = false;
};
