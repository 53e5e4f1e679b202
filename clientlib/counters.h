#pragma once
// The counters that make personal messages (version 2) fresh, kept in a file beside the
// identity so that they outlast the process: the last counter sent to each recipient, and
// the highest received from each sender. A counter is the time in microseconds, or one more
// than the last when the clock has not moved on, so it grows even without the file.
//
// Every live session of an account receives each message, so two processes of one identity
// (a chat and a listen, say) legitimately see the same counters, each in its own order.
// Each process therefore judges against what it has received itself, above a floor read
// from the file when it starts: a message older than that start was received before, and
// one received twice in a process is a replay.
//
// The file is text, one line per key: "sent HEX N" or "seen HEX N". Each save merges with
// what is on disk under a lock (beside it, ".lock"), so processes sharing it keep the
// highest of each.

#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"

namespace relay {

class MessageCounters {
  public:
    // A missing file is a first use; an unreadable or malformed one is a ClientError.
    explicit MessageCounters(std::string path);

    // The counter for the next message to `recipient`, already recorded.
    std::uint64_t next(const PublicKey& recipient);
    // True, and recorded, when `counter` is above every one received from `sender`.
    bool accept(const PublicKey& sender, std::uint64_t counter);

  private:
    using Book = std::map<PublicKey, std::uint64_t>;
    struct Books {
        Book sent;
        Book seen;
    };
    Books read() const;
    void write(const Books& books) const;

    std::string path_;
    Book highest_;  // per sender: the floor read at start, then what this process received
};

}  // namespace relay
