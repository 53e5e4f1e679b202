#pragma once
// What this client sends of its own accord besides broadcasts: texts with their copies to the
// account's other devices, and the receipts it owes; and which of its PERSONAL packets were
// texts, so that what the server says of copies and receipts is not taken for news of a text.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/connection.h"
#include "clientlib/delivery.h"
#include "display.h"

struct SentText {
    PublicKey to{};
    relay::Stamp stamp;
    std::string text;
};

// Seals the text to its recipient and its copy to my own account, sends both and records the
// text in the history; gives it its stamp. Returns the text's PERSONAL ordinal on this
// connection.
std::uint64_t sendText(relay::Connection& connection, Receiver& receiver, SentText& text);

// Seals and sends the receipts due at `now`.
void sendDueReceipts(relay::Connection& connection, Receiver& receiver,
                     std::chrono::steady_clock::time_point now);
// Seals and sends every receipt still owed: the client is leaving.
void sendOwedReceipts(relay::Connection& connection, Receiver& receiver);

// The texts this session sent whose fate the server has not told yet.
class OutgoingTexts {
  public:
    // A session that never reads its STATUS packets must not grow this without end.
    static constexpr std::size_t kMaxWaiting = 4096;

    void sent(std::uint64_t ordinal, SentText text);
    // The texts the status answers, now forgotten (copies and receipts are not among them).
    std::vector<SentText> answered(const relay::DeliveryStatus& status);
    // The text with this stamp sent to `to` in this session, while it is still remembered.
    std::optional<std::string> textOf(const PublicKey& to, const relay::Stamp& stamp) const;

  private:
    std::map<std::uint64_t, SentText> waiting_;
    std::map<std::pair<PublicKey, relay::Stamp>, std::string> recent_;  // for receipts
};

// The history's word for what the server did with a text.
relay::Mark markOf(relay::Outcome outcome);
