#pragma once
// How received messages are shown: one line each, as text or as JSON. Senders are shown by
// contact name where there is one, and other people's text only through terminalSafe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/contacts.h"
#include "clientlib/counters.h"
#include "clientlib/delivery.h"
#include "clientlib/history.h"
#include "clientlib/identity.h"
#include "clientlib/personal.h"
#include "clientlib/receipts.h"
#include "network/client/packet.h"

// copy: a text this account sent from another device; delivered and read: receipts.
enum class Kind { personal, broadcast, binary, copy, delivered, read };

// A time to the microsecond, as the sender's clock gave it (beyond where nanoseconds reach).
using SentTime = std::chrono::sys_time<std::chrono::microseconds>;

struct Shown {
    Kind kind = Kind::binary;
    std::string text;                 // the message's text, or what it is when not text
    std::optional<std::string> name;  // the sender's contact name
    bool verifiedContact = false;     // the sender's safety number was confirmed
    bool personal = false;
    relay::Verdict verdict = relay::Verdict::unverified;  // personal messages only
    std::optional<SentTime> sent;      // when it was sealed: version 3 and later only
    unsigned char version = 0;         // personal messages: 1 to 4
    relay::Stamp stamp;                // versions 2 and later
    std::vector<relay::Stamp> covers;  // receipts: the texts they name
    PublicKey to{};                    // copies: whom the text was sent to
    std::optional<std::string> toName;
    std::string refused;  // not empty: dropped, and why
};

// What a received message is judged against: who I am, whom I know, what I have received
// and sent; and what it leads to: the history it joins and the receipts it earns.
struct Receiver {
    const relay::Identity& me;
    const relay::Contacts& contacts;
    relay::MessageCounters& counters;
    relay::History* history = nullptr;          // without one, every receipt is refused
    relay::ReceiptBatcher* receipts = nullptr;  // without one, none is owed
    std::size_t refused = 0;                    // bodies refused so far
};

// Opens a personal body addressed to me (checking its format, direction, version and
// freshness), or takes a broadcast body as text. Nothing when it is a personal message
// received already (the server delivers one again when it never learnt that the first
// delivery arrived) or a copy this device made itself: both are dropped without a word. A
// refused body comes back with `refused` saying why.
std::optional<Shown> interpret(const Packet& packet, Receiver& receiver);
// "refused a personal message from bob: … (2 refused so far)"
std::string refusedText(const Packet& packet, const Shown& shown, std::size_t count, bool fullKeys);

// `now` is when the message arrived: a message sealed more than kWaited before it shows when
// it was sent, in local time as the line's own time is.
constexpr std::chrono::seconds kWaited{60};
std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys,
                       std::chrono::system_clock::time_point now);
// "sent" is the sealing time in UTC to the millisecond ("2026-12-13T04:31:05.123Z"), or
// null when the body carries none; "device" (16 hexadecimal digits) and "counter" (decimal,
// as a string) place a personal message among its sender's; copies name whom they were sent
// to ("to"), receipts the texts they cover ("covers").
std::string formatJson(const Packet& packet, const Shown& shown,
                       std::chrono::system_clock::time_point now);

// Someone as lines show them: their contact name, or their key (its first twelve digits
// unless `fullKeys`).
std::string shownName(const PublicKey& key, const relay::Contacts& contacts, bool fullKeys);

// What an outcome means for a message to `name`, in words: "stored: bob is offline; it
// waits for them", "not delivered: bob has no account on this server".
std::string outcomeText(relay::Outcome outcome, const std::string& name);
// The chat's line for a STATUS whose messages did not get through (it shows none for those
// that did).
std::string undeliveredLine(const relay::DeliveryStatus& status, const std::string& name,
                            std::chrono::system_clock::time_point now);
