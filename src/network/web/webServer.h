#pragma once
// The web client's port ([websocket]): its files, the server's key at /server-key, and at
// /relay the relay's protocol in WebSocket messages, served by the same session code as TCP
// connections. HTTP and WebSocket, or HTTPS and WSS with a certificate. Off without the table.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/options.h"

// An HTTP connection has this long from its accept for its requests (and the TLS handshake),
// plus, for each response, the time it takes at kSlowestLinkBytesPerSecond, so that a slow
// link can still load the page; one that upgrades then has what is left of the relay's
// handshake deadline.
constexpr std::chrono::seconds kWebRequestTimeout{20};
constexpr std::size_t kSlowestLinkBytesPerSecond = 4 * 1024;
// Request headers larger than this are refused.
constexpr std::size_t kMaxWebRequestHeaderBytes = 8 * 1024;
// HTTP connections that have not upgraded, at once; more are closed at accept.
constexpr std::size_t kMaxWebConnections = 256;
// Requests answered on one connection before it is closed.
constexpr unsigned kMaxRequestsPerConnection = 100;

// What the port serves: made once at start-up.
struct WebSite;

// Reads the certificate and the web root now: a certificate that does not load ends start-up
// with a line (status 255); a missing web root is said and leaves /relay and /server-key.
std::shared_ptr<WebSite> makeWebSite(const WebsocketOptions& options, std::string serverKeyHex);

// Binds and listens now, so that a busy port ends start-up with a clear line (status 1).
boost::asio::ip::tcp::acceptor openWebAcceptor(boost::asio::io_context& loop,
                                               const ListenAddress& where);

boost::asio::awaitable<void> webListener(boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<WebSite> site);
