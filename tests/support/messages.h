#pragma once
// Numbered message bodies, and what a connection receives, for tests that check that
// messages arrive once and in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "clientlib/connection.h"
#include "clientlib/delivery.h"
#include "common/bytes.h"

// A body that says which message it is (its first four bytes, big-endian), padded to `size`.
Bytes numbered(std::uint32_t number, std::size_t size = 16);
std::uint32_t numberOf(const Bytes& body);

// Personal messages received until `timeout` passes without one, at most `most`.
std::vector<Packet> drain(relay::Connection& connection, std::size_t most = SIZE_MAX,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// STATUS packets until `count` ordinals are answered, or none comes for 10 s: the outcome
// of each ordinal answered. Messages that come meanwhile are dropped.
std::map<std::uint64_t, relay::Outcome> statuses(relay::Connection& sender, std::size_t count);
