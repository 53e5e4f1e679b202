#pragma once
// The server's long-term keys and the registry of live sessions, with the two deliveries.

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "core/Session.h"

// Bodies a session may have waiting before it is ended as a slow consumer: a client
// that stops reading must not make the server hold its traffic without limit.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// The X25519 pair derived from the Ed25519 identity pair; empty when the identity
// public key is not a point libsodium can convert.
struct KeyExchangePair {
    PublicKey publicKey{};
    std::array<unsigned char, 32> secretKey{};
};
std::optional<KeyExchangePair> deriveKeyExchangePair(const unsigned char* edPublicKey,
                                                     const unsigned char* edSecretKey);

class ServerState {
  public:
    static ServerState& getInstance();

    // Builds a state from an Ed25519 identity pair (32 and 64 bytes); ends the process
    // when the pair cannot be converted. `firstId` is the id the first session gets.
    ServerState(const unsigned char* edPublicKey, const unsigned char* edSecretKey,
                std::uint32_t firstId = 1);
    ~ServerState();
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    std::uint32_t addSession(boost::asio::ip::tcp::socket socket, const unsigned char* account);
    // An empty handle when the id is not registered.
    std::shared_ptr<Session> getSession(std::uint32_t sessionId) const;
    // Closes the socket, wakes the write loop and drops the registry's handle.
    void removeSession(std::uint32_t sessionId);
    // Drops every session; used before the event loop that owns their sockets goes away.
    void removeAll();

    const unsigned char* getPubkey() const { return publicKxKey_.data(); }
    const unsigned char* getPrivkey() const { return privateKxKey_.data(); }

    void sendBroadcast(Bytes data, std::uint32_t senderId);
    void sendDirect(Bytes data, std::vector<std::uint32_t> sessions, std::uint32_t senderId);
    // The same, over a list it does not own (an account's live sessions).
    void sendDirectTo(Bytes data, std::span<const std::uint32_t> sessions, std::uint32_t senderId);

    // Moves the id counter, as if it had come round; lets tests reach the wrap.
    void restartIdsAt(std::uint32_t id) { id_ = id; }

    std::size_t sessionCount() const { return sessions_.size(); }
    // Sessions ended because their queue outgrew kMaxQueuedBytes.
    std::uint64_t slowConsumers() const { return slowConsumers_; }

  private:
    ServerState();
    // Queues on one session, or marks it for ending when that would pass the bound.
    void deliver_(Session& session, Bytes data, std::uint32_t senderId,
                  const unsigned char* senderKey);
    void endSlowConsumers_();

    std::uint32_t id_ = 1;
    std::unordered_map<std::int32_t, std::shared_ptr<Session>> sessions_;
    std::array<unsigned char, 64> secretKey_{};
    PublicKey publicKey_{};
    std::array<unsigned char, 32> privateKxKey_{};
    PublicKey publicKxKey_{};
    std::vector<std::uint32_t> slow_;
    std::uint64_t slowConsumers_ = 0;
};
