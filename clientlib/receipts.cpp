/*
 * Batches the receipts a device owes to each sending account. accepted() and shown() file stamps
 * under that account, due() says when to call take(), and take() hands back at most one receipt
 * per account per interval. lastSent_ outlives an account's queue, so a stamp arriving just after
 * a receipt still waits out the interval.
 */
#include "clientlib/receipts.h"

#include <algorithm>

namespace relay {
namespace {

// Duplicates are ignored; at 256 stamps the oldest is dropped to make room.
void add(std::vector<Stamp>& list, const Stamp& stamp) {
    if (std::find(list.begin(), list.end(), stamp) != list.end()) return;
    if (list.size() >= ReceiptBatcher::kMaxWaitingPerAccount) list.erase(list.begin());
    list.push_back(stamp);
}

// Takes up to 64 stamps from the front, oldest first; with 70 waiting, 6 are left for the next
// turn.
std::vector<Stamp> takeFront(std::vector<Stamp>& list) {
    std::size_t n = std::min(list.size(), kMaxReceiptPairs);
    std::vector<Stamp> front(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    return front;
}

}  // namespace

ReceiptBatcher::Waiting* ReceiptBatcher::waitingFor(const PublicKey& sender,
                                                    Clock::time_point now) {
    auto it = waiting_.find(sender);
    if (it != waiting_.end()) return &it->second;
    // With 1024 accounts already waiting, a new account gets no queue and its stamp is dropped.
    if (waiting_.size() >= kMaxAccounts) return nullptr;
    Waiting& waiting = waiting_[sender];
    auto last = lastSent_.find(sender);
    // A receipt sent at 10.0 s makes a queue created at 10.3 s wait until 11.0 s.
    waiting.allowedAt = last == lastSent_.end() ? now : std::max(now, last->second + kInterval);
    return &waiting;
}

void ReceiptBatcher::accepted(const PublicKey& sender, const Stamp& stamp, Clock::time_point now) {
    if (Waiting* waiting = waitingFor(sender, now)) add(waiting->delivered, stamp);
}

void ReceiptBatcher::shown(const PublicKey& sender, const Stamp& stamp, Clock::time_point now) {
    if (Waiting* waiting = waitingFor(sender, now)) add(waiting->read, stamp);
}

std::optional<ReceiptBatcher::Clock::time_point> ReceiptBatcher::due() const {
    std::optional<Clock::time_point> first;
    for (const auto& [sender, waiting] : waiting_) {
        if (!first || waiting.allowedAt < *first) first = waiting.allowedAt;
    }
    return first;
}

std::vector<ReceiptBatcher::Receipt> ReceiptBatcher::take(Clock::time_point now) {
    std::vector<Receipt> due;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        Waiting& waiting = it->second;
        if (waiting.allowedAt > now) {
            ++it;
            continue;
        }
        // What was read needs no delivered receipt of its own.
        std::erase_if(waiting.delivered, [&](const Stamp& stamp) {
            return std::find(waiting.read.begin(), waiting.read.end(), stamp) != waiting.read.end();
        });
        // A read receipt goes out first; delivered stamps wait their turn an interval later.
        bool read = !waiting.read.empty();
        due.push_back({it->first, read ? BodyKind::read : BodyKind::delivered,
                       takeFront(read ? waiting.read : waiting.delivered)});
        lastSent_[it->first] = now;
        waiting.allowedAt = now + kInterval;
        // An emptied queue is removed, so due() reports only accounts that have something to send.
        if (waiting.read.empty() && waiting.delivered.empty()) {
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    // Only what still limits a sender is worth remembering.
    std::erase_if(lastSent_, [&](const auto& entry) { return entry.second + kInterval <= now; });
    return due;
}

std::vector<ReceiptBatcher::Receipt> ReceiptBatcher::takeAll() {
    std::vector<Receipt> all;
    for (auto& [sender, waiting] : waiting_) {
        std::erase_if(waiting.delivered, [&](const Stamp& stamp) {
            return std::find(waiting.read.begin(), waiting.read.end(), stamp) != waiting.read.end();
        });
        // Read stamps go before delivered ones, and each list is split into receipts of at most
        // 64.
        for (auto [kind, list] : {std::pair{BodyKind::read, &waiting.read},
                                  std::pair{BodyKind::delivered, &waiting.delivered}}) {
            while (!list->empty()) all.push_back({sender, kind, takeFront(*list)});
        }
    }
    waiting_.clear();
    lastSent_.clear();
    return all;
}

}  // namespace relay
