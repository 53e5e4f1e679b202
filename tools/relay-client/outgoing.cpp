/*
 * Sends texts and receipts over a Connection and remembers which PERSONAL ordinals were texts.
 * sendText draws a stamp from the receiver's counters, seals the text for the recipient and a copy
 * for my own key, records it in the history before sending, and returns the ordinal that the
 * caller passes to OutgoingTexts::sent. When a DeliveryStatus arrives, answered hands back the
 * texts it covers. textOf finds a text by recipient and stamp for as long as recent_ still holds
 * it.
 */
#include "outgoing.h"

#include <span>

namespace {

// Views the string's bytes without copying them; the span is valid only while text lives
// unchanged.
std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::uint64_t sendText(relay::Connection& connection, Receiver& receiver, SentText& text) {
    const PublicKey& to = text.to;
    // The stamp is written into text, so the caller's SentText carries the same stamp that the
    // body and the copy are sealed with.
    text.stamp = receiver.counters.next();
    Bytes body = relay::sealText(bytesOf(text.text), receiver.me, to, text.stamp);
    Bytes copy = relay::sealCopy(bytesOf(text.text), receiver.me, to, text.stamp);
    // Recorded first: a receipt may come back before this returns to its caller.
    if (receiver.history) receiver.history->recordSent(to, text.stamp, text.text);
    std::uint64_t ordinal = connection.sendPersonal(to, body);
    // A text to myself needs no copy: every device of mine gets the text itself.
    if (to != receiver.me.publicKey) connection.sendPersonal(receiver.me.publicKey, copy);
    return ordinal;
}

namespace {

void sendReceipts(relay::Connection& connection, Receiver& receiver,
                  const std::vector<relay::ReceiptBatcher::Receipt>& receipts) {
    for (const auto& receipt : receipts) {
        // Each receipt is sealed with its own fresh counter value.
        Bytes body = relay::sealReceipt(receipt.kind, receipt.pairs, receiver.me, receipt.to,
                                        receiver.counters.next());
        connection.sendPersonal(receipt.to, body);
    }
}

}  // namespace

void sendDueReceipts(relay::Connection& connection, Receiver& receiver,
                     std::chrono::steady_clock::time_point now) {
    // Both senders do nothing when receiver.receipts is absent; take(now) yields only the receipts
    // that are due, while takeAll yields every one.
    if (receiver.receipts) sendReceipts(connection, receiver, receiver.receipts->take(now));
}

void sendOwedReceipts(relay::Connection& connection, Receiver& receiver) {
    if (receiver.receipts) sendReceipts(connection, receiver, receiver.receipts->takeAll());
}

void OutgoingTexts::sent(std::uint64_t ordinal, SentText text) {
    // Eviction drops the smallest key in each map: the lowest ordinal in waiting_, and the
    // smallest (recipient, stamp) pair in recent_.
    if (waiting_.size() >= kMaxWaiting) waiting_.erase(waiting_.begin());
    if (recent_.size() >= kMaxWaiting) recent_.erase(recent_.begin());
    // A later text to the same recipient with the same stamp replaces the earlier entry.
    recent_[{text.to, text.stamp}] = text.text;
    waiting_.emplace(ordinal, std::move(text));
}

std::vector<SentText> OutgoingTexts::answered(const relay::DeliveryStatus& status) {
    std::vector<SentText> texts;
    // Starts at the first waiting ordinal at or above status.first and stops at the first one that
    // status.covers rejects. For example, with texts waiting at 3, 5 and 9 and a status that
    // covers 4 through 8, only 5 is returned.
    auto it = waiting_.lower_bound(status.first);
    while (it != waiting_.end() && status.covers(it->first)) {
        texts.push_back(std::move(it->second));
        it = waiting_.erase(it);
    }
    return texts;
}

std::optional<std::string> OutgoingTexts::textOf(const PublicKey& to,
                                                 const relay::Stamp& stamp) const {
    auto it = recent_.find({to, stamp});
    if (it == recent_.end()) return std::nullopt;
    return it->second;
}

// Any outcome other than live or stored is marked as not delivered.
relay::Mark markOf(relay::Outcome outcome) {
    switch (outcome) {
        case relay::Outcome::live:
            return relay::Mark::live;
        case relay::Outcome::stored:
            return relay::Mark::stored;
        default:
            return relay::Mark::notDelivered;
    }
}
