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
#include "clientlib/delivery.h"
#include "clientlib/handshake.h"
#include "clientlib/identity.h"

namespace bench {

// --transport websocket: sessions go to the server's web port (/relay) instead, 0 for TCP.
inline std::uint16_t webSocketPort = 0;

struct Session {
    explicit Session(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    // The relay's bytes travel in WebSocket frames on `socket` (Beast made the upgrade only:
    // framing here costs the bench little, so that its own pace does not shape the load).
    bool webSocket = false;
    Bytes outgoing;  // a WebSocket session's masked message while it is written
    std::optional<relay::Channel> channel;
    // Set once the session sent ACKNOWLEDGE 0: receive() then counts what it hands on and
    // acknowledges as the clients do, and drops the STATUS packets that come back.
    std::optional<relay::AcknowledgePacer> pacer;

    boost::asio::ip::tcp::socket& tcp() { return socket; }
};

// Writes whole frames: at once on TCP, as one masked message on a WebSocket.
boost::asio::awaitable<void> send(Session& session, std::span<const unsigned char> bytes);

// Connects and completes the handshake; throws on any failure.
boost::asio::awaitable<std::unique_ptr<Session>> connect(boost::asio::ip::tcp::endpoint server,
                                                         const relay::Identity& identity,
                                                         const PublicKey& serverKey,
                                                         actions action);

// Sends ACKNOWLEDGE 0, which makes the session one that acknowledges. Call it before
// anything else writes to the session.
boost::asio::awaitable<void> startAcknowledging(Session& session);

// Reads frames until the connection ends, handing each opened packet to `onPacket`.
boost::asio::awaitable<void> receive(Session& session, std::function<void(Packet&)> onPacket);

}  // namespace bench
