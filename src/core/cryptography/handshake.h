#pragma once
// The server's side of the handshake on one accepted connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/connectionLimits.h"
#include "core/wrappedStream.h"

// An unauthenticated peer must not hold a connection for ever.
constexpr std::chrono::seconds kHandshakeTimeout{30};
// From accept to the reply, whatever the handshake waits for after the request (the
// account's save, a peer's answer, the bus): a client is answered or closed by then.
constexpr std::chrono::seconds kHandshakeDeadline{40};

// What serves a session once its reply is written: its read loop, from the layer above.
using StartSession = boost::asio::awaitable<void> (*)(std::uint32_t sessionId);

// `slot` is the connection's place under the connection caps; the session keeps it. The
// caller counted the handshake as started; it is counted as ended here. `within` is the
// deadline from now (tests shorten it). `stream`, when set, carries the protocol on `socket`
// (a WebSocket) and goes with the session.
boost::asio::awaitable<void> exchangeSession(
    boost::asio::ip::tcp::socket socket, ConnectionLimits::Slot slot, StartSession serve,
    std::chrono::steady_clock::duration within = kHandshakeDeadline,
    std::unique_ptr<WrappedStream> stream = {});
