#pragma once
// One live client connection after its handshake, and the messages waiting for it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/secret.h"
#include "core/cryptography/records.h"
#include "core/messageQueue.h"

constexpr std::size_t kNonceSize = 24;
using NonceCounter = std::array<unsigned char, kNonceSize>;

struct Message {
    Message(Bytes data, std::uint32_t senderId, const unsigned char* senderPublicKey);

    Bytes data;
    std::uint32_t senderId;
    PublicKey senderPublicKey;
};

// What one queued message counts against its session's bound, beyond its body.
constexpr std::size_t kQueuedMessageOverheadBytes = sizeof(Message) + 16;

struct Session {
    Session(boost::asio::ip::tcp::socket socket, std::uint32_t sessionId,
            const unsigned char* account);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void addMessage(Bytes data, std::uint32_t senderId, const unsigned char* senderPublicKey);
    // Takes the front message off and keeps queuedBytes in step.
    void popMessage();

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
    // Bodies plus per-message overhead now waiting in `messages`.
    std::size_t queuedBytes = 0;
};
