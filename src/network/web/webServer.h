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
// link can still load what it asked for; but never more than kWebConnectionLifetime in all
// (at 4 KiB/s, about 160 KiB after the first 20 s: the page's compressed forms, not the
// script uncompressed). One that upgrades then has what is left of the relay's handshake
// deadline.
constexpr std::chrono::seconds kWebRequestTimeout{20};
constexpr std::size_t kSlowestLinkBytesPerSecond = 4 * 1024;
constexpr std::chrono::seconds kWebConnectionLifetime{60};
// Request headers larger than this are refused.
constexpr std::size_t kMaxWebRequestHeaderBytes = 8 * 1024;
// HTTP connections that have not upgraded, at once, and from one address; more are closed
// at accept.
constexpr std::size_t kMaxWebConnections = 256;
constexpr std::size_t kMaxWebConnectionsPerAddress = 32;
// TLS handshakes under way at once, and from one address, counted from the client's first
// message: they cost the loop's thread CPU. A connection over either waits its turn, within
// its deadline.
constexpr std::size_t kMaxTlsHandshakes = 64;
constexpr std::size_t kMaxTlsHandshakesPerAddress = 8;
// Requests answered on one connection before it is closed.
constexpr unsigned kMaxRequestsPerConnection = 100;
// What a response holds besides a file's bytes (its header, and a small body of its own),
// as counted against the memory budget while it is written.
constexpr std::size_t kResponseOverheadBytes = 1024;

// What the port serves: made once at start-up.
struct WebSite;

// Reads the certificate and the web root now: a certificate that does not load ends start-up
// with a line (status 255); a missing web root is said and leaves /relay and /server-key.
std::shared_ptr<WebSite> makeWebSite(const WebsocketOptions& options, std::string serverKeyHex);

// Reads the web root again on each SIGHUP, on a helper thread; requests are served from the
// old files until the new ones are in.
boost::asio::awaitable<void> reloadOnHangUp(std::shared_ptr<WebSite> site);

// Binds and listens now, so that a busy port ends start-up with a clear line (status 1).
boost::asio::ip::tcp::acceptor openWebAcceptor(boost::asio::io_context& loop,
                                               const ListenAddress& where);

boost::asio::awaitable<void> webListener(boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<WebSite> site);
