/*
 * Encodes and decodes the acknowledgement and status bodies as fixed-size big-endian fields,
 * refusing any STATUS body whose range or outcome does not fit. AcknowledgePacer counts messages
 * received against the last count sent and reports when the next count is owed.
 */
#include "clientlib/delivery.h"

#include <limits>

namespace relay {

bool reached(Outcome outcome) {
    return outcome == Outcome::live || outcome == Outcome::stored;
}

Bytes acknowledgeBody(std::uint64_t handled) {
    Bytes body(kAcknowledgeBodySize);
    storeBigEndian64(body.data(), handled);
    return body;
}

std::optional<std::uint64_t> parseAcknowledge(std::span<const unsigned char> body) {
    if (body.size() != kAcknowledgeBodySize) return std::nullopt;
    return loadBigEndian64(body.data());
}

Bytes statusBody(const DeliveryStatus& status) {
    Bytes body(kStatusBodySize);
    storeBigEndian64(body.data(), status.first);
    storeBigEndian32(body.data() + 8, status.count);
    body[12] = static_cast<unsigned char>(status.outcome);
    return body;
}

std::optional<DeliveryStatus> parseStatus(const PublicKey& recipient,
                                          std::span<const unsigned char> body) {
    if (body.size() != kStatusBodySize) return std::nullopt;
    DeliveryStatus status;
    status.recipient = recipient;
    status.first = loadBigEndian64(body.data());
    status.count = loadBigEndian32(body.data() + 8);
    unsigned char outcome = body[12];
    // The last ordinal, first + count - 1, must fit in 64 bits. With first at the maximum, a count
    // of 1 passes and a count of 2 is refused.
    if (status.first == 0 || status.count == 0 ||
        status.count - 1 > std::numeric_limits<std::uint64_t>::max() - status.first) {
        return std::nullopt;
    }
    if (outcome < static_cast<unsigned char>(Outcome::live) ||
        outcome > static_cast<unsigned char>(Outcome::notKept)) {
        return std::nullopt;
    }
    status.outcome = static_cast<Outcome>(outcome);
    return status;
}

void AcknowledgePacer::received(Clock::time_point now) {
    // Everything received before was covered, so this message begins the uncovered run, and its
    // arrival is the time the delay counts from.
    if (received_ <= sent_) oldestUncovered_ = now;
    ++received_;
}

std::optional<AcknowledgePacer::Clock::time_point> AcknowledgePacer::due() const {
    if (received_ <= sent_) return std::nullopt;
    // This time is already past, so the count is owed at once.
    if (received_ - sent_ >= kAcknowledgeEvery) return oldestUncovered_;
    return oldestUncovered_ + kAcknowledgeDelay;
}

}  // namespace relay
