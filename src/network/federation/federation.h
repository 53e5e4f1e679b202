#pragma once
// The entry reserved for connections from other servers. No exchange is defined yet:
// it owns the socket, does nothing, and closes it when released.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

boost::asio::awaitable<void> federationHandler(boost::asio::ip::tcp::socket socket);
