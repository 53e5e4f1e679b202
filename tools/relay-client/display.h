#pragma once
// How received messages are shown: one line each, as text or as JSON. Senders are shown by
// contact name where there is one, and other people's text only through terminalSafe.

#include <chrono>
#include <optional>
#include <string>

#include "clientlib/contacts.h"
#include "clientlib/counters.h"
#include "clientlib/delivery.h"
#include "clientlib/identity.h"
#include "clientlib/personal.h"
#include "network/client/packet.h"

enum class Kind { personal, broadcast, binary };

// A time to the microsecond, as the sender's clock gave it (beyond where nanoseconds reach).
using SentTime = std::chrono::sys_time<std::chrono::microseconds>;

struct Shown {
    Kind kind = Kind::binary;
    std::string text;                 // the message's text, or what it is when not text
    std::optional<std::string> name;  // the sender's contact name
    bool personal = false;
    relay::Verdict verdict = relay::Verdict::unverified;  // personal messages only
    std::optional<SentTime> sent;  // when it was sealed: version 3 personal messages only
};

// What a received message is judged against: who I am, whom I know, what I have received.
struct Receiver {
    const relay::Identity& me;
    const relay::Contacts& contacts;
    relay::MessageCounters& counters;
};

// Opens a personal body addressed to me (checking its direction and freshness), or takes a
// broadcast body as text. Nothing when it is a personal message received already: the
// server delivers one again when it never learnt that the first delivery arrived, and the
// copy is dropped without a word.
std::optional<Shown> interpret(const Packet& packet, Receiver& receiver);

// `now` is when the message arrived: a message sealed more than kWaited before it shows when
// it was sent, in local time as the line's own time is.
constexpr std::chrono::seconds kWaited{60};
std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys,
                       std::chrono::system_clock::time_point now);
// "sent" is the sealing time in UTC to the millisecond ("2026-12-13T04:31:05.123Z"), or
// null when the body carries none.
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
