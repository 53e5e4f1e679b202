#pragma once
// How received messages are shown: one line each, as text or as JSON. Senders are shown by
// contact name where there is one, and other people's text only through terminalSafe.

#include <optional>
#include <string>

#include "clientlib/contacts.h"
#include "clientlib/counters.h"
#include "clientlib/identity.h"
#include "clientlib/personal.h"
#include "network/client/packet.h"

enum class Kind { personal, broadcast, binary };

struct Shown {
    Kind kind = Kind::binary;
    std::string text;                 // the message's text, or what it is when not text
    std::optional<std::string> name;  // the sender's contact name
    bool personal = false;
    relay::Verdict verdict = relay::Verdict::unverified;  // personal messages only
};

// What a received message is judged against: who I am, whom I know, what I have received.
struct Receiver {
    const relay::Identity& me;
    const relay::Contacts& contacts;
    relay::MessageCounters& counters;
};

// Opens a personal body addressed to me (checking its direction and freshness), or takes a
// broadcast body as text.
Shown interpret(const Packet& packet, Receiver& receiver);

std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys);
std::string formatJson(const Packet& packet, const Shown& shown);
