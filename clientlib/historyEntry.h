#pragma once
// One line of a person's history: a text sent or received, and what became of a sent one.

#include <cstdint>
#include <string>

#include "clientlib/personal.h"
#include "common/bytes.h"

namespace relay {

enum class Direction : std::uint8_t { received = 1, sent = 2 };

// What became of a sent text, as far as this account has learnt.
enum class Mark : std::uint8_t {
    none = 0,
    live = 1,          // the server handed it to a live session
    stored = 2,        // it waits in the recipient's mailbox
    delivered = 3,     // a receipt: a device of the recipient accepted it
    read = 4,          // a receipt: it was shown to the recipient
    notDelivered = 5,  // the server said it did not get through
};

struct HistoryEntry {
    std::uint64_t time = 0;  // microseconds since 1970 when recorded
    Direction direction = Direction::received;
    PublicKey peer{};          // the other account of the conversation
    Stamp stamp;               // the text's device and counter
    bool otherDevice = false;  // sent by another device of this account (learnt from a copy)
    std::string text;
    // Sent texts: the furthest state learnt. A later mark never goes back: read > delivered >
    // live/stored; notDelivered only from none/live/stored.
    Mark mark = Mark::none;
};

// `current` after learning `learnt`.
Mark advanceMark(Mark current, Mark learnt);
// "none", "live", "stored", "delivered", "read", "not delivered".
const char* markName(Mark mark);

}  // namespace relay
