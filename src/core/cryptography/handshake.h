#pragma once
// The server's side of the handshake on one accepted connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "network/connectionLimits.h"

// An unauthenticated peer must not hold a connection for ever.
constexpr std::chrono::seconds kHandshakeTimeout{30};

// `slot` is the connection's place under the connection caps; the session keeps it. The
// caller counted the handshake as started; it is counted as ended here.
boost::asio::awaitable<void> exchangeSession(boost::asio::ip::tcp::socket socket,
                                             ConnectionLimits::Slot slot);
