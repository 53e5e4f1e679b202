#pragma once
// The four workloads. Each drives the server from one event loop and reports what it saw.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/identity.h"
#include "numbered.h"

namespace bench {

struct Settings {
    boost::asio::ip::tcp::endpoint server;
    PublicKey serverKey{};
    std::size_t bodySize = 64;
    std::size_t senders = 100;    // pairs: pairs; fanout: receivers; handshakes: concurrency
    std::uint64_t count = 10000;  // messages per sender, or handshakes in all, or idle sessions
    double durationSeconds = 0;   // when set, senders stop after this long instead
    std::size_t window = 16;      // messages in flight per sender
    bool progress = false;
    // pairs, fanout: every session sends ACKNOWLEDGE 0 first and then acknowledges what it
    // receives; senders take the STATUS packets that come back.
    bool acknowledge = false;
    double settleSeconds = 1;  // idle: wait this long before measuring
    std::uint64_t burst = 0;   // idle: then one session broadcasts this many to the others
    // pairs: where the receivers connect, when not to `server` (another node of a cluster).
    std::optional<boost::asio::ip::tcp::endpoint> receiverServer;
    // pairs: whom each sender writes to, when not to its receiver (then something else,
    // such as phantom peers, hands every message on to that receiver).
    std::vector<PublicKey> addressTo;
    // pairs: give up waiting for what is missing after this long without a delivery.
    double stallSeconds = 0;
};

// With bodies of at least kCheckedBodySize, the arrival counts are kept (`checked`).
struct Outcome : ArrivalCounts {
    std::uint64_t operations = 0;  // deliveries, handshakes or sessions
    double seconds = 0;
    std::vector<double> latenciesMicros;
    std::uint64_t sessions = 0;
    bool checked = false;
};

// Called once every session is up and just before traffic starts, then after it ends:
// that is the span the server's cost is measured over.
using Mark = std::function<void()>;

Outcome runPairs(const Settings& s, const std::vector<relay::Identity>& ids, Mark start, Mark end);
Outcome runFanout(const Settings& s, const std::vector<relay::Identity>& ids, Mark start, Mark end);
Outcome runHandshakes(const Settings& s, Mark start, Mark end);
// Opens `count` sessions and holds them while `measure` runs; with a burst, then has one
// of them broadcast to the rest, waits for every delivery and for the server to settle,
// and runs `afterBurst`.
Outcome runIdle(const Settings& s, Mark before, Mark measure, Mark afterBurst);

}  // namespace bench
