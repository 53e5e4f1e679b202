/*
 * Stamps message bodies with a steady-clock send time at offset 0, a 4-byte sender at 8 and an
 * 8-byte sequence at 12, in host byte order, so sender and receiver share one machine's clock and
 * layout. Arrivals keeps one flag per sequence number of one sender, and each arrived call updates
 * them and the caller's counts.
 */
#include "numbered.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace bench {

std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Bytes stampedBody(std::size_t size, std::uint32_t sender, std::uint64_t sequence) {
    // A size under 8 still gets 8 bytes for the time; the rest is filled with 0x2a.
    Bytes body(std::max<std::size_t>(size, 8), 0x2a);
    std::int64_t now = nowNanos();
    std::memcpy(body.data(), &now, sizeof now);
    if (body.size() >= kCheckedBodySize) {
        std::memcpy(body.data() + 8, &sender, sizeof sender);
        std::memcpy(body.data() + 12, &sequence, sizeof sequence);
    }
    return body;
}

double latencyOf(const Bytes& body) {
    std::int64_t sent = 0;
    if (body.size() >= sizeof sent) std::memcpy(&sent, body.data(), sizeof sent);
    return static_cast<double>(nowNanos() - sent) / 1000.0;
}

std::uint32_t senderOf(const Bytes& body) {
    std::uint32_t from = 0;
    if (body.size() >= kCheckedBodySize) std::memcpy(&from, body.data() + 8, sizeof from);
    return from;
}

// Reads offsets 8 to 19 unchecked: the body must be at least kCheckedBodySize bytes.
std::optional<std::uint64_t> Arrivals::arrived(const Bytes& body, std::uint32_t sender,
                                               ArrivalCounts& counts) {
    std::uint32_t from = 0;
    std::uint64_t sequence = 0;
    std::memcpy(&from, body.data() + 8, sizeof from);
    std::memcpy(&sequence, body.data() + 12, sizeof sequence);
    if (from != sender || sequence > kMaxSequence) {
        ++counts.misdelivered;
        return std::nullopt;
    }
    // Grows at least twofold: from empty, sequence 5 gives 6 entries, then sequence 6 gives 12.
    if (sequence >= seen_.size()) seen_.resize(std::max(sequence + 1, 2 * seen_.size()));
    if (seen_[sequence]) {
        ++counts.duplicated;
        return std::nullopt;
    }
    seen_[sequence] = true;
    ++count_;
    // Something sent after it has come first.
    if (sequence < end_) ++counts.reordered;
    end_ = std::max(end_, sequence + 1);
    return sequence;
}

}  // namespace bench
