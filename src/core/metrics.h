#pragma once
// What the server counts for its operator. Plain integers: only the event loop's thread
// touches them, so counting costs an add and nothing else. Gauges that can be read off the
// registries (live sessions, queued bytes, accounts) are not kept here but read at scrape.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/mailbox.h"

namespace metrics {

// Handshakes are labelled by the action the request named, once it opened and was signed.
enum class HandshakeAction : std::uint8_t { login, registration, irc, federation, other, none };
inline constexpr std::size_t kHandshakeActions = 6;

enum class HandshakeResult : std::uint8_t {
    accepted,
    incomplete,  // closed or timed out before 213 bytes came
    corrupted,
    badSignature,
    badProof,
    unknownAccount,
    keyExchangeFailed,
    notSaved,      // a registration whose account could not be made durable
    replayed,      // the very bytes of an earlier request
    overCapacity,  // a pseudo-IRC session refused while descriptors run short
    timedOut,      // admitted, but a wait (a save, a lookup, the bus) passed the deadline
};
inline constexpr std::size_t kHandshakeResults = 11;

enum class DropReason : std::uint8_t { undecryptable, undecodable, unknownType, noRecipient };
inline constexpr std::size_t kDropReasons = 4;

// Upper bounds of the registration save latency buckets, in seconds.
inline constexpr std::array<double, 8> kSaveBuckets{0.0005, 0.001, 0.005, 0.01,
                                                    0.05,   0.1,   0.5,   1.0};

struct Counters {
    std::array<std::array<std::uint64_t, kHandshakeResults>, kHandshakeActions> handshakes{};
    std::uint64_t framesReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t framesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t personalDeliveries = 0;
    std::uint64_t broadcastDeliveries = 0;
    std::array<std::uint64_t, kDropReasons> dropped{};
    std::uint64_t slowConsumers = 0;
    // The part of bytesReceived and bytesSent that went over WebSocket sessions; TCP's is
    // the rest, so the TCP path counts nothing more than before.
    std::uint64_t webBytesReceived = 0;
    std::uint64_t webBytesSent = 0;
    std::uint64_t connectionsRefused = 0;  // their source address was at its cap
    // ACKNOWLEDGE counts taken and ignored (a wrong length, backwards, or beyond what was
    // written), and STATUS packets written.
    std::uint64_t acknowledgements = 0;
    std::uint64_t acknowledgementsIgnored = 0;
    std::uint64_t statusesSent = 0;
    // Unconfirmed personal messages a session handed back when it ended: to the account's
    // other sessions, or to the mailbox.
    std::uint64_t handedToSessions = 0;
    std::uint64_t handedToMailbox = 0;
    // Cluster mode: messages handed to the bus or not (it was down), taken from it,
    // refused because they did not open under the cluster key, and dropped on arrival
    // because the loop was far behind.
    std::uint64_t busPublished = 0;
    std::uint64_t busNotPublished = 0;
    std::uint64_t busReceived = 0;
    std::uint64_t busRejected = 0;
    std::uint64_t busDropped = 0;
    // Presence keys and heartbeats that were not sealed under the cluster key by the node
    // they name, or a heartbeat no newer than that node's last: ignored.
    std::uint64_t presenceIgnored = 0;
    std::array<std::uint64_t, kSaveBuckets.size()> saveBuckets{};  // not cumulative
    std::uint64_t saves = 0;
    double saveSeconds = 0;

    void handshake(HandshakeAction action, HandshakeResult result) {
        ++handshakes[static_cast<std::size_t>(action)][static_cast<std::size_t>(result)];
    }
    void drop(DropReason reason) { ++dropped[static_cast<std::size_t>(reason)]; }
    void save(std::chrono::steady_clock::duration took);
};

// The process's one set of counters.
inline Counters counters;

// What is read at scrape time rather than counted.
struct Gauges {
    std::array<std::uint64_t, kHandshakeActions> liveSessions{};  // `none` stays 0
    std::uint64_t queuedBytes = 0;
    std::uint64_t accounts = 0;
    std::uint64_t budgetUsedBytes = 0;
    std::uint64_t budgetLimitBytes = 0;
    bool readsPaused = false;
    std::uint64_t budgetPauses = 0;
    std::uint64_t handshakesInProgress = 0;
    std::uint64_t connections = 0;
    // Counted where diagnostics are written, outside these counters.
    std::uint64_t droppedDumps = 0;
    std::uint64_t droppedLines = 0;
    bool clusterMode = false;  // the bus figures are shown only in a cluster
    // With [websocket]: live sessions by transport (TCP, WebSocket), shown only then.
    bool websocket = false;
    std::uint64_t webSessions = 0;
    // The mailbox's figures, shown only when it is enabled.
    std::optional<MailboxStats> mailbox;
};

HandshakeAction actionLabel(std::uint8_t action);

// The Prometheus text exposition (format 0.0.4) of everything, process figures included.
std::string render(const Counters& counters, const Gauges& gauges);

}  // namespace metrics
