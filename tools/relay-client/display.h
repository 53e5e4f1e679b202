#pragma once
// How received messages are shown: one line each, as text or as JSON.

#include <string>

#include "clientlib/identity.h"
#include "network/client/packet.h"

enum class Kind { personal, broadcast, binary };

struct Shown {
    Kind kind = Kind::binary;
    std::string text;
};

// Opens a personal body addressed to `me`, or takes a broadcast body as text.
Shown interpret(const Packet& packet, const relay::Identity& me);

std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys);
std::string formatJson(const Packet& packet, const Shown& shown);
