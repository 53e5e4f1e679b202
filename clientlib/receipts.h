#pragma once
// Which receipts a receiving device owes, gathered so that a burst of texts costs their
// senders one receipt a second, not one per text. No I/O: the caller seals and sends what
// take() returns.
//
// Only format 4 texts that were accepted are fed in: never receipts (a receipt for a
// receipt would never end), copies, broadcasts, texts dropped as repeats (the first
// delivery was receipted already), or older versions (their senders cannot read one).

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "clientlib/personal.h"

namespace relay {

class ReceiptBatcher {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);
    // What one account can have waiting, and how many accounts may: beyond them the
    // oldest waiting are dropped (a receipt is a courtesy, not a promise).
    static constexpr std::size_t kMaxWaitingPerAccount = 4 * kMaxReceiptPairs;
    static constexpr std::size_t kMaxAccounts = 1024;

    struct Receipt {
        PublicKey to{};
        BodyKind kind = BodyKind::delivered;
        std::vector<Stamp> pairs;  // 1 to kMaxReceiptPairs
    };

    void accepted(const PublicKey& sender, const Stamp& stamp, Clock::time_point now);
    void shown(const PublicKey& sender, const Stamp& stamp, Clock::time_point now);

    // When take() next has something; empty while nothing waits.
    std::optional<Clock::time_point> due() const;
    // The receipts due at `now`: at most one per account, read ones first (a read receipt
    // says delivered too), and what does not fit waits for the next turn.
    std::vector<Receipt> take(Clock::time_point now);
    // Everything waiting, paced or not, in as many receipts as it takes: what a client
    // leaving sends rather than never.
    std::vector<Receipt> takeAll();

  private:
    struct Waiting {
        std::vector<Stamp> delivered;
        std::vector<Stamp> read;
        Clock::time_point allowedAt{};  // one receipt per kInterval
    };
    Waiting* waitingFor(const PublicKey& sender, Clock::time_point now);

    std::map<PublicKey, Waiting> waiting_;
    std::map<PublicKey, Clock::time_point> lastSent_;
};

}  // namespace relay
