#pragma once
// What a client and the server tell each other about deliveries, as packet bodies, without
// I/O. ACKNOWLEDGE (client to server) counts the RECIVED packets the client has handled on
// this session: once a session has sent one, its messages count as delivered only when a
// count covers them, not when TCP has carried them. STATUS (server to client, to sessions
// that acknowledge) says what became of a run of the PERSONAL packets the session sent.
//
//   ACKNOWLEDGE  key: 32 zero bytes  body: count (8, big-endian)
//   STATUS       key: the recipient  body: first ordinal (8) | how many (4) | outcome (1)
// Ordinals count the session's PERSONAL packets from 1; STATUS packets are not counted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

namespace relay {

constexpr std::size_t kAcknowledgeBodySize = 8;
constexpr std::size_t kStatusBodySize = 13;

enum class Outcome : std::uint8_t {
    live = 1,         // handed to a live session of the account
    stored = 2,       // kept in the mailbox until the account's next login
    unknown = 3,      // no account has that key: dropped
    full = 4,         // no room for this sender in the account's mailbox: dropped
    unavailable = 5,  // the mailbox cannot take it now: dropped
    notKept = 6,      // no live session, and nothing may keep it: dropped
};

// Live or stored: the message is on its way. Anything else was dropped.
bool reached(Outcome outcome);

struct DeliveryStatus {
    PublicKey recipient{};
    std::uint64_t first = 0;  // ordinal of the first PERSONAL answered, from 1
    std::uint32_t count = 0;  // consecutive ordinals answered, at least 1
    Outcome outcome = Outcome::live;

    bool covers(std::uint64_t ordinal) const { return ordinal >= first && ordinal - first < count; }
};

Bytes acknowledgeBody(std::uint64_t handled);
std::optional<std::uint64_t> parseAcknowledge(std::span<const unsigned char> body);

Bytes statusBody(const DeliveryStatus& status);
// Empty unless the body is 13 bytes naming at least one ordinal from 1 on, without running
// past the last, and an outcome this client knows.
std::optional<DeliveryStatus> parseStatus(const PublicKey& recipient,
                                          std::span<const unsigned char> body);

// When a receiving session next owes the server its count: at once when kAcknowledgeEvery
// messages are not covered yet, otherwise kAcknowledgeDelay after the oldest of them
// arrived. Bounds the acknowledgements to a few a second under load while keeping what a
// broken connection makes the server deliver again small.
constexpr std::uint64_t kAcknowledgeEvery = 64;
constexpr std::chrono::milliseconds kAcknowledgeDelay{100};

class AcknowledgePacer {
  public:
    using Clock = std::chrono::steady_clock;

    void received(Clock::time_point now);
    void sent(std::uint64_t count) { sent_ = count; }

    std::uint64_t received() const { return received_; }
    std::uint64_t sent() const { return sent_; }
    // Empty while the last count sent covers everything received.
    std::optional<Clock::time_point> due() const;

  private:
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    Clock::time_point oldestUncovered_{};
};

}  // namespace relay
