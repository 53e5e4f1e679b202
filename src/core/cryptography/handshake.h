#pragma once
// The server's side of the handshake on one accepted connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

// An unauthenticated peer must not hold a connection for ever.
constexpr std::chrono::seconds kHandshakeTimeout{30};

boost::asio::awaitable<void> exchangeSession(boost::asio::ip::tcp::socket socket);
