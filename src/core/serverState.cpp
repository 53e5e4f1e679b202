#include "core/serverState.h"

#include <sodium.h>

#include <cstring>
#include <string>

#include "common/diag.h"
#include "core/Configuration.h"

std::optional<KeyExchangePair> deriveKeyExchangePair(const unsigned char* edPublicKey,
                                                     const unsigned char* edSecretKey) {
    KeyExchangePair pair;
    if (crypto_sign_ed25519_pk_to_curve25519(pair.publicKey.data(), edPublicKey) != 0 ||
        crypto_sign_ed25519_sk_to_curve25519(pair.secretKey.data(), edSecretKey) != 0) {
        sodium_memzero(pair.secretKey.data(), pair.secretKey.size());
        return std::nullopt;
    }
    return pair;
}

ServerState& ServerState::getInstance() {
    static ServerState instance;
    return instance;
}

ServerState::ServerState() {
    Configuration::getInstance().loadConfiguration(publicKey_.data(), secretKey_.data());
    auto pair = deriveKeyExchangePair(publicKey_.data(), secretKey_.data());
    if (!pair) {
        diag::err(
            "[CRITICAL] The identity key in configuration.toml is not a valid Ed25519 "
            "public key (cannot convert it to X25519), exiting\n");
        diag::exitProcess(-1);
    }
    publicKxKey_ = pair->publicKey;
    privateKxKey_ = pair->secretKey;
    sodium_memzero(pair->secretKey.data(), pair->secretKey.size());
}

ServerState::ServerState(const unsigned char* edPublicKey, const unsigned char* edSecretKey,
                         std::uint32_t firstId)
    : id_(firstId) {
    std::memcpy(publicKey_.data(), edPublicKey, publicKey_.size());
    std::memcpy(secretKey_.data(), edSecretKey, secretKey_.size());
    auto pair = deriveKeyExchangePair(publicKey_.data(), secretKey_.data());
    if (!pair) {
        diag::err("[CRITICAL] identity key cannot be converted to X25519, exiting\n");
        diag::exitProcess(-1);
    }
    publicKxKey_ = pair->publicKey;
    privateKxKey_ = pair->secretKey;
    sodium_memzero(pair->secretKey.data(), pair->secretKey.size());
}

ServerState::~ServerState() {
    sodium_memzero(privateKxKey_.data(), privateKxKey_.size());
    sodium_memzero(secretKey_.data(), secretKey_.size());
}

std::uint32_t ServerState::addSession(boost::asio::ip::tcp::socket socket,
                                      const unsigned char* account) {
    // After the counter wraps, an id still in use is passed over, never replaced.
    while (sessions_.contains(static_cast<std::int32_t>(id_))) ++id_;
    std::uint32_t id = id_++;
    sessions_.emplace(static_cast<std::int32_t>(id),
                      std::make_shared<Session>(std::move(socket), id, account));
    return id;
}

std::shared_ptr<Session> ServerState::getSession(std::uint32_t sessionId) const {
    auto it = sessions_.find(static_cast<std::int32_t>(sessionId));
    if (it == sessions_.end()) return {};
    return it->second;
}

void ServerState::removeSession(std::uint32_t sessionId) {
    auto it = sessions_.find(static_cast<std::int32_t>(sessionId));
    if (it == sessions_.end()) return;
    Session& session = *it->second;
    // A close that fails must not leave a session registered that nothing will serve.
    boost::system::error_code ignored;
    session.socket.close(ignored);
    // A write loop asleep on the timer learns of the removal only through this.
    session.writeTimer.cancel();
    sessions_.erase(it);
}

void ServerState::removeAll() {
    for (auto& [id, session] : sessions_) {
        boost::system::error_code ignored;
        session->socket.close(ignored);
        session->writeTimer.cancel();
    }
    sessions_.clear();
}

void ServerState::deliver_(Session& session, Bytes data, std::uint32_t senderId,
                           const unsigned char* senderKey) {
    if (session.queuedBytes + data.size() + kQueuedMessageOverheadBytes > kMaxQueuedBytes) {
        slow_.push_back(session.sessionId);
        return;
    }
    session.addMessage(std::move(data), senderId, senderKey);
    session.writeTimer.cancel();
}

void ServerState::endSlowConsumers_() {
    for (std::uint32_t id : slow_) {
        auto session = getSession(id);
        if (!session) continue;
        std::string line = "client id " + std::to_string(id) +
                           " ended as a slow consumer: " + std::to_string(session->queuedBytes) +
                           " bytes queued\n";
        diag::err(line);
        removeSession(id);
        ++slowConsumers_;
    }
    slow_.clear();
}

void ServerState::sendBroadcast(Bytes data, std::uint32_t senderId) {
    auto sender = getSession(senderId);
    if (!sender) return;
    for (auto& [key, session] : sessions_) {
        if (static_cast<std::uint32_t>(key) == senderId) continue;
        deliver_(*session, data, senderId, sender->accountKey.data());
    }
    endSlowConsumers_();
}

void ServerState::sendDirect(Bytes data, std::vector<std::uint32_t> sessions,
                             std::uint32_t senderId) {
    sendDirectTo(std::move(data), sessions, senderId);
}

void ServerState::sendDirectTo(Bytes data, std::span<const std::uint32_t> sessions,
                               std::uint32_t senderId) {
    auto sender = getSession(senderId);
    if (!sender) return;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        std::uint32_t id = sessions[i];
        if (id == senderId) continue;
        auto it = sessions_.find(static_cast<std::int32_t>(id));
        if (it == sessions_.end()) continue;
        // The last recipient can have the body itself rather than a copy.
        bool last = i + 1 == sessions.size();
        deliver_(*it->second, last ? std::move(data) : data, senderId, sender->accountKey.data());
    }
    endSlowConsumers_();
}
