/*
 * Groups delivery outcomes into runs and encodes each run as a STATUS body. add extends the newest
 * unsealed run, sealing protects runs being written, and taken drops those runs.
 */
#include "core/deliveryStatus.h"

#include <limits>

bool StatusQueue::add(const PublicKey& recipient, std::uint64_t ordinal, DeliveryOutcome outcome) {
    // Runs before index sealed_ are being written and must not change.
    if (runs_.size() > sealed_) {
        StatusRun& last = runs_.back();
        // Joins only when recipient and outcome match, the ordinal is the next one, and the count
        // has room to grow.
        if (last.outcome == outcome && last.recipient == recipient &&
            last.first + last.count == ordinal &&
            last.count < std::numeric_limits<std::uint32_t>::max()) {
            ++last.count;
            return false;
        }
    }
    runs_.push_back(StatusRun{recipient, ordinal, 1, outcome});
    return true;
}

void StatusQueue::taken(std::size_t count) {
    sealed_ = 0;
    if (count >= runs_.size()) {
        std::vector<StatusRun>().swap(runs_);
        return;
    }
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(count));
}

void encodeStatusBody(const StatusRun& run, unsigned char out[kStatusBodySize]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(run.first >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(run.count >> (24 - 8 * i));
    out[12] = static_cast<unsigned char>(run.outcome);
}
