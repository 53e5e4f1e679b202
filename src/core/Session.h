#pragma once
// One live client connection after its handshake, and the messages waiting for it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/secret.h"
#include "core/connectionLimits.h"
#include "core/cryptography/records.h"
#include "core/deliveryLedger.h"
#include "core/deliveryStatus.h"
#include "core/messageQueue.h"
#include "core/storedDelivery.h"
#include "core/wrappedStream.h"

constexpr std::size_t kNonceSize = 24;
using NonceCounter = std::array<unsigned char, kNonceSize>;

// A relayed body as all its recipients share it: stored once, sealed per session. It
// counts against the memory budget from creation until the last recipient has sent it.
struct Body {
    Body(Bytes data, const PublicKey& sender, std::uint64_t kept = 0, std::uint64_t seq = 0,
         std::uint32_t fromSession = 0);
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    const Bytes data;
    const PublicKey sender;
    // In a cluster, where the message also waits in the shared store (0: nowhere): a session
    // that wrote it from there already skips it, and one that writes it removes it there.
    const std::uint64_t kept;
    // A personal message's place in the order the server took them (0: not one the server
    // answers for): a session linked after it never had it.
    const std::uint64_t seq;
    // The session here that sent it (0: none, it came over the bus): never one of its
    // recipients, even when it belongs to the recipient's account.
    const std::uint32_t fromSession;
};
using SharedBody = std::shared_ptr<const Body>;
// The allocation that holds a body's record and reference counts, beyond its bytes.
constexpr std::size_t kBodyOverheadBytes = sizeof(Body) + 32;

SharedBody makeBody(Bytes data, const PublicKey& sender, std::uint64_t kept = 0,
                    std::uint64_t seq = 0, std::uint32_t fromSession = 0);

struct Message {
    SharedBody body;
    std::uint32_t senderId;
    // A personal message the server answers for until the recipient confirms it: if the
    // session ends first, it goes back to the account's other sessions or to the mailbox.
    bool owned = false;
};

// What one queued message costs per recipient, beyond the body.
constexpr std::size_t kQueuedMessageOverheadBytes = sizeof(Message) + 16;
// What one waiting STATUS run costs its session.
constexpr std::size_t kStatusRunBytes = sizeof(StatusRun) + 16;

struct Session {
    Session(boost::asio::ip::tcp::socket socket, std::uint32_t sessionId,
            const unsigned char* account);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void addMessage(SharedBody body, std::uint32_t senderId, bool owned = false);
    // Messages handed back by another session of the account: written before those waiting
    // (after those being written).
    void prependMessages(std::vector<SharedBody> bodies);
    // A STATUS is due (charged like a queued message: a sender that never reads must not
    // grow it without bound), and `count` runs were written.
    void addStatus(const PublicKey& recipient, std::uint64_t ordinal, DeliveryOutcome outcome);
    void statusesTaken(std::size_t count);
    // Takes the front message off and keeps queuedBytes in step.
    void popMessage();
    // Lets every waiting message go, stored ones included (they stay stored). Done at
    // removal, so that an ended session gives back its share of the memory budget at once:
    // its read loop may be waiting for the budget to reopen, and would otherwise hold the
    // queue for the whole pause.
    void dropMessages();
    // Confirms by TCP what the peer's kernel acknowledged when it is time to look (or at once
    // as the session ends), and applies what was confirmed.
    void confirmByTcp(DeliveryLedger::Look look = DeliveryLedger::Look::paced);
    void confirmed(DeliveryLedger::Confirmed& confirmed);
    // A batch of stored messages came from the mailbox: queued ahead of live ones.
    void storedArrived(FetchBatch batch);

    // First in, first out; the write loop seals as many waiting messages as fit one write.
    MessageQueue<Message> messages;
    boost::asio::ip::tcp::socket socket;
    std::uint32_t version = 0;
    std::uint32_t sessionId;
    actions action = actions::ERROR;  // what the handshake opened it for
    PublicKey accountKey{};
    SecretKey32 rxKey;
    SecretKey32 txKey;
    NonceCounter rxCounter;
    NonceCounter txCounter;
    boost::asio::steady_timer writeTimer;
    // Bodies plus per-message overhead now waiting in `messages` and in `stored`: what the
    // session's own bound counts (a shared body counts in full for each of its recipients).
    std::size_t queuedBytes = 0;
    // When the session last got rid of something, or had nothing to send: a recipient
    // that has stopped reading shows as a queue with no progress.
    std::chrono::steady_clock::time_point lastProgress{};
    // The connection's place under the connection caps, given back when the session goes.
    ConnectionLimits::Slot slot;
    // What the mailbox kept for the account, written before `messages`.
    StoredDelivery stored;
    // What was written and is not confirmed yet.
    DeliveryLedger ledger;
    // What became of the PERSONAL packets this session sent, for a client that acknowledges.
    StatusQueue statuses;
    // When the first of `statuses` is to be written, if nothing else goes before.
    std::chrono::steady_clock::time_point statusesDue{};
    std::uint64_t personalsSent = 0;
    // The front messages sealed into the batch being written.
    std::size_t messagesInFlight = 0;
    // The server's personal sequence when the session was linked to its account: it has
    // every owned message after it.
    std::uint64_t linkedAfter = 0;
    // Set when the protocol travels inside a WebSocket on `socket`; empty for bare TCP.
    std::unique_ptr<WrappedStream> stream;

    bool holdsMessages() const {
        return !messages.empty() || !stored.waiting().empty() || ledger.unconfirmed() ||
               !statuses.empty();
    }
};
