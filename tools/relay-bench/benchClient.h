#pragma once
// One client session on the bench's event loop: the handshake and frames, asynchronously,
// built on the client library's protocol steps.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "clientlib/channel.h"
#include "clientlib/connection.h"
#include "clientlib/handshake.h"
#include "clientlib/identity.h"

namespace bench {

struct Session {
    explicit Session(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::optional<relay::Channel> channel;
};

// Connects and completes the handshake; throws on any failure.
boost::asio::awaitable<std::unique_ptr<Session>> connect(boost::asio::ip::tcp::endpoint server,
                                                         const relay::Identity& identity,
                                                         const PublicKey& serverKey,
                                                         actions action);

// Reads frames until the connection ends, handing each opened packet to `onPacket`.
boost::asio::awaitable<void> receive(Session& session, std::function<void(Packet&)> onPacket);

}  // namespace bench
