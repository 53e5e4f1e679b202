/*
 * Takes a server-to-server socket and returns at once, closing it.
 */
#include "network/federation/federation.h"

boost::asio::awaitable<void> federationHandler(boost::asio::ip::tcp::socket socket) {
    (void)socket;
    co_return;
}
