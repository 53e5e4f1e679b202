#pragma once
// The bodies every workload sends: the time they were sent, then, when there is room, the
// sender and a sequence number, so that a receiver can tell what is lost, repeated,
// reordered or someone else's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace bench {

// Bodies this long carry the sender and a sequence number after the time they were sent.
constexpr std::size_t kCheckedBodySize = 20;

// What arrived against what was sent.
struct ArrivalCounts {
    std::uint64_t lost = 0, duplicated = 0, reordered = 0, misdelivered = 0;
    bool intact() const { return lost + duplicated + reordered + misdelivered == 0; }
};

std::int64_t nowNanos();

// A body of `size` bytes (at least 8) stamped with the time now, `sender` and `sequence`.
Bytes stampedBody(std::size_t size, std::uint32_t sender, std::uint64_t sequence);
// Microseconds since the body was stamped.
double latencyOf(const Bytes& body);
// The sender a checked body names.
std::uint32_t senderOf(const Bytes& body);

// What one receiver has seen of its sender's numbered messages.
class Arrivals {
  public:
    // The message's sequence number, or nothing when the body is not a new message of
    // `sender`: a duplicate or someone else's.
    std::optional<std::uint64_t> arrived(const Bytes& body, std::uint32_t sender,
                                         ArrivalCounts& counts);
    // Sequence numbers seen, and one past the highest.
    std::uint64_t seen() const { return count_; }
    std::uint64_t end() const { return end_; }

  private:
    static constexpr std::uint64_t kMaxSequence = 1ULL << 32;
    std::vector<bool> seen_;
    std::uint64_t end_ = 0;  // one past the highest sequence seen
    std::uint64_t count_ = 0;
};

}  // namespace bench
