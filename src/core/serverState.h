#pragma once
// The server's long-term keys and the registry of live sessions, with the two deliveries.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "core/Session.h"
#include "core/metrics.h"
#include "core/replayFilter.h"
#include "core/serverKeys.h"
#include "core/sessionIds.h"

// Bodies a session may have waiting before it is ended as a slow consumer: a client
// that stops reading must not make the server hold its traffic without limit. (All
// sessions together are bounded by the memory budget.)
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// While the memory budget is exhausted, a recipient that has sent nothing for this long
// with messages waiting is ended, so that readers that stopped cannot hold the budget.
constexpr std::chrono::seconds kStallTime{5};

class ServerState {
  public:
    static ServerState& getInstance();

    explicit ServerState(ServerKeys keys);
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    std::uint32_t addSession(boost::asio::ip::tcp::socket socket, const unsigned char* account);
    // An empty handle when the id is not registered.
    std::shared_ptr<Session> getSession(std::uint32_t sessionId) const;
    // Who ends a session: its read loop, once the peer's last bytes were read (or the
    // connection broke), or the server itself, with the peer perhaps still sending.
    enum class Ending { peerDone, byServer };
    // Closes the socket, wakes the write loop and drops the registry's handle.
    void removeSession(std::uint32_t sessionId, Ending ending = Ending::peerDone);
    // Drops every session; used before the event loop that owns their sockets goes away.
    void removeAll();
    // Removes every session as if it had ended: each hands back what it holds.
    void endAll();
    // Ends a session that holds more than its bound, saying so.
    void endSlowConsumer(std::uint32_t sessionId) {
        slow_.push_back(sessionId);
        endSlowConsumers_();
    }

    const unsigned char* getPubkey() const { return keys_.kxPublic.data(); }
    const unsigned char* getPrivkey() const { return keys_.kxSecret.data(); }
    const ServerKeys& keys() const { return keys_; }
    ReplayFilter& replays() { return replays_; }

    void sendBroadcast(Bytes data, std::uint32_t senderId);
    // What the read loop calls: delivers over a list it does not own (an account's live
    // sessions, straight from the account registry).
    void sendDirectTo(Bytes data, std::span<const std::uint32_t> sessions, std::uint32_t senderId);
    // The same over a list of its own.
    void sendDirect(Bytes data, std::vector<std::uint32_t> sessions, std::uint32_t senderId) {
        sendDirectTo(std::move(data), sessions, senderId);
    }

    // Deliveries that came over the cluster bus, from a sender with no session here.
    void broadcastRemote(Bytes data, const PublicKey& sender);
    // `kept`: the message's sequence in the cluster's shared store, when it waits there too.
    void deliverRemote(Bytes data, const PublicKey& sender, std::span<const std::uint32_t> sessions,
                       std::uint64_t kept = 0);

    std::size_t sessionCount() const { return sessions_.size(); }
    // Called every second while the memory budget is exhausted: ends the stalled recipients,
    // then, while it stays exhausted, the sessions that hold the most. A few readers just
    // fast enough never to stall would otherwise keep every client unread.
    void relievePressure(std::chrono::steady_clock::time_point stalledBefore);
    // Ends sessions that hold queued messages and have sent nothing since `before`, so
    // readers that stopped cannot hold the budget.
    void endStalled(std::chrono::steady_clock::time_point before);
    // Live sessions by action and the bytes queued on them, read when metrics are scraped.
    void census(metrics::Gauges& gauges) const;

  private:
    ServerState();
    // Queues on one session, or marks it for ending when that would pass the bound.
    // True when queued.
    bool deliver_(Session& session, const SharedBody& body, std::uint32_t senderId, bool owned);
    // Delivery to every session or to a list, except one (the sender's, when it is here).
    void broadcast_(Bytes data, const PublicKey& sender, std::uint32_t except);
    void direct_(Bytes data, const PublicKey& sender, std::span<const std::uint32_t> sessions,
                 std::uint32_t except, bool owned, std::uint64_t kept = 0);
    // No session has this id until the counter wraps, after 2^32 sessions.
    static constexpr std::uint32_t kNoSession = 0;
    void endSlowConsumers_();
    // Ends the largest holders, largest first, until their going frees at least `bytes`.
    void endLargest_(std::size_t bytes);

    ServerKeys keys_;
    ReplayFilter replays_;
    SessionIds ids_;
    std::unordered_map<std::int32_t, std::shared_ptr<Session>> sessions_;
    std::vector<std::uint32_t> slow_;
};
