#include "clientlib/delivery.h"

#include <limits>

namespace relay {
namespace {

void store64(unsigned char* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
    return value;
}

}  // namespace

bool reached(Outcome outcome) {
    return outcome == Outcome::live || outcome == Outcome::stored;
}

Bytes acknowledgeBody(std::uint64_t handled) {
    Bytes body(kAcknowledgeBodySize);
    store64(body.data(), handled);
    return body;
}

std::optional<std::uint64_t> parseAcknowledge(std::span<const unsigned char> body) {
    if (body.size() != kAcknowledgeBodySize) return std::nullopt;
    return load64(body.data());
}

Bytes statusBody(const DeliveryStatus& status) {
    Bytes body(kStatusBodySize);
    store64(body.data(), status.first);
    storeBigEndian32(body.data() + 8, status.count);
    body[12] = static_cast<unsigned char>(status.outcome);
    return body;
}

std::optional<DeliveryStatus> parseStatus(const PublicKey& recipient,
                                          std::span<const unsigned char> body) {
    if (body.size() != kStatusBodySize) return std::nullopt;
    DeliveryStatus status;
    status.recipient = recipient;
    status.first = load64(body.data());
    status.count = loadBigEndian32(body.data() + 8);
    unsigned char outcome = body[12];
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
    if (received_ <= sent_) oldestUncovered_ = now;
    ++received_;
}

std::optional<AcknowledgePacer::Clock::time_point> AcknowledgePacer::due() const {
    if (received_ <= sent_) return std::nullopt;
    if (received_ - sent_ >= kAcknowledgeEvery) return oldestUncovered_;
    return oldestUncovered_ + kAcknowledgeDelay;
}

}  // namespace relay
