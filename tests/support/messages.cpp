/*
 * Builds test message bodies that carry their own number, reads that number back, and collects
 * what a connection receives. A number sits big-endian in a body's first four bytes, so a receiver
 * can check order and duplicates. drain gathers packets until anything else arrives, and statuses
 * turns ranged STATUS answers into one outcome per ordinal.
 */
#include "support/messages.h"

#include <algorithm>

Bytes numbered(std::uint32_t number, std::size_t size) {
    // Bodies are at least 4 bytes. Filler bytes repeat the number's low byte: numbered(258, 6)
    // gives 00 00 01 02 02 02.
    Bytes body(std::max<std::size_t>(size, 4), static_cast<unsigned char>(number));
    for (int i = 0; i < 4; ++i) body[i] = static_cast<unsigned char>(number >> (24 - 8 * i));
    return body;
}

std::uint32_t numberOf(const Bytes& body) {
    std::uint32_t number = 0;
    // A body shorter than four bytes yields a number from only the bytes it has, and an empty body
    // yields 0.
    for (int i = 0; i < 4 && i < static_cast<int>(body.size()); ++i) number = number << 8 | body[i];
    return number;
}

std::vector<Packet> drain(relay::Connection& connection, std::size_t most,
                          std::chrono::milliseconds timeout) {
    std::vector<Packet> packets;
    while (packets.size() < most) {
        relay::Connection::Received received = connection.receive(timeout);
        // A timeout, a close or a STATUS ends the drain.
        if (received.event != relay::Connection::Event::packet) break;
        packets.push_back(std::move(received.packet));
    }
    return packets;
}

std::map<std::uint64_t, relay::Outcome> statuses(relay::Connection& sender, std::size_t count) {
    std::map<std::uint64_t, relay::Outcome> outcomes;
    while (outcomes.size() < count) {
        relay::Connection::Received received = sender.receive(std::chrono::seconds(10));
        if (received.event == relay::Connection::Event::timeout ||
            received.event == relay::Connection::Event::closed) {
            break;
        }
        // Other events are dropped, and each one restarts the 10 s wait.
        if (received.event != relay::Connection::Event::status) continue;
        // A STATUS answers `count` consecutive ordinals from `first`, so first 5 and count 3 set
        // 5, 6 and 7. A repeated ordinal keeps the latest outcome.
        for (std::uint32_t i = 0; i < received.status.count; ++i)
            outcomes[received.status.first + i] = received.status.outcome;
    }
    return outcomes;
}
