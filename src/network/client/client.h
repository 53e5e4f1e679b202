#pragma once
// The server's side of one client connection (the client library is clientlib/): the two
// tasks that serve an established session, reading the client's frames and
// writing what other sessions send it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>

// Frames gathered into one write when several messages wait on a session.
constexpr std::size_t kMaxWriteBatchBytes = 64 * 1024;
// Read this much from a socket at a time; one buffer serves every session.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

boost::asio::awaitable<void> clientHandler(std::uint32_t sessionId);
// The same for a session whose bytes travel in WebSocket messages (Session::stream): framed
// by the server itself on plain TCP (a FramedWebSocket), or through Beast under TLS.
boost::asio::awaitable<void> framedClientHandler(std::uint32_t sessionId);
boost::asio::awaitable<void> wrappedClientHandler(std::uint32_t sessionId);
boost::asio::awaitable<void> writeLoop(std::uint32_t sessionId);
