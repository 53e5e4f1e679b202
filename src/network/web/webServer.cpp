#include "network/web/webServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "common/diag.h"
#include "common/scopeExit.h"
#include "core/connectionLimits.h"
#include "core/cryptography/handshake.h"
#include "core/metrics.h"
#include "network/client/client.h"
#include "network/listener.h"
#include "network/web/framedWebSocket.h"
#include "network/web/socketRef.h"
#include "network/web/staticFiles.h"
#include "network/web/webSocketStream.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WebSite {
    StaticFiles files;
    std::string serverKeyHex;
    std::unique_ptr<ssl::context> tls;
};

namespace {

// The page is the user's whole trust root: it runs only what came from this origin, and
// libsodium's WebAssembly is compiled in the page; nobody may frame it, rebase its relative
// addresses or have a form post elsewhere.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";
// Served over TLS, the page tells the browser never to load it without for a year.
constexpr const char* kStrictTransportSecurity = "max-age=31536000";

std::size_t openConnections = 0;

using Response = http::response<http::string_body>;

Response respond(const http::request<http::empty_body>& request, http::status status,
                 std::string_view contentType, std::string body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, contentType);
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::cache_control, "no-cache");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    return response;
}

Response refuse(const http::request<http::empty_body>& request, http::status status) {
    Response response = respond(request, status, "text/plain; charset=utf-8",
                                std::string(http::obsolete_reason(status)) + "\n");
    if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
    if (status == http::status::upgrade_required) {
        response.set(http::field::upgrade, "websocket");
        response.set(http::field::connection, "Upgrade");
    }
    return response;
}

Response answer(const http::request<http::empty_body>& request, const WebSite& site) {
    if (request.target() == "/relay") return refuse(request, http::status::upgrade_required);
    // Upgrades are to /relay only.
    if (beast::websocket::is_upgrade(request)) return refuse(request, http::status::not_found);
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        return refuse(request, http::status::method_not_allowed);
    }
    if (request.target() == "/server-key") {
        return respond(request, http::status::ok, "text/plain; charset=utf-8", site.serverKeyHex);
    }
    StaticFiles::Result found = site.files.open(request.target());
    if (found.file) {
        return respond(request, http::status::ok, found.file->contentType,
                       std::move(found.file->body));
    }
    switch (found.refusal) {
        case StaticFiles::Refusal::badPath:
            return refuse(request, http::status::bad_request);
        case StaticFiles::Refusal::tooLarge:
            return refuse(request, http::status::payload_too_large);
        case StaticFiles::Refusal::notFound:
            break;
    }
    return refuse(request, http::status::not_found);
}

// Hands an upgraded connection to the relay's handshake, under the same caps and deadline
// as a TCP connection's.
void startRelay(tcp::socket& socket, ConnectionLimits::Slot& slot, StartSession serve,
                std::unique_ptr<WrappedStream> stream, Clock::time_point accepted) {
    ConnectionLimits& limits = ConnectionLimits::instance();
    const auto left = kHandshakeDeadline - (Clock::now() - accepted);
    limits.handshakeStarted();
    try {
        asio::co_spawn(socket.get_executor(),
                       exchangeSession(std::move(socket), std::move(slot), serve,
                                       std::max<Clock::duration>(left, Clock::duration::zero()),
                                       std::move(stream)),
                       asio::detached);
    } catch (...) {
        limits.handshakeEnded();
        throw;
    }
}

// Under TLS, Beast's stream carries the connection. On plain TCP, Beast only answers the
// upgrade: the session frames its messages itself, so that a batch of frames goes out in one
// send and nothing of Beast's stays allocated per session.
template <typename Stream>
asio::awaitable<void> upgrade(tcp::socket& socket, Stream& stream, ConnectionLimits::Slot& slot,
                              const http::request<http::empty_body>& request,
                              Clock::time_point accepted) {
    if constexpr (std::is_same_v<Stream, SocketRef>) {
        {
            beast::websocket::stream<SocketRef> answer(stream);
            auto [ec] = co_await answer.async_accept(request, asio::as_tuple(asio::deferred));
            if (ec) co_return;  // Beast has answered 400 or 426
        }
        startRelay(socket, slot, framedClientHandler, std::make_unique<FramedWebSocket>(socket),
                   accepted);
    } else {
        auto wrapped = std::make_unique<WebSocketStream<Stream>>(std::move(stream));
        auto [ec] = co_await wrapped->ws().async_accept(request, asio::as_tuple(asio::deferred));
        if (ec) co_return;
        startRelay(socket, slot, wrappedClientHandler, std::move(wrapped), accepted);
    }
}

// Closes the socket when due. Its handler refers to the socket in the connection's frame,
// which lets a handler that is already due run before it ends.
void armDeadline(asio::steady_timer& deadline, tcp::socket& socket, Clock::time_point at) {
    deadline.expires_at(at);  // a wait still pending ends with operation_aborted
    deadline.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.close(ec);
    });
}

// Answers requests until the connection closes, its deadline passes or it upgrades.
template <typename Stream>
asio::awaitable<void> serveRequests(tcp::socket& socket, Stream& stream,
                                    ConnectionLimits::Slot& slot, const WebSite& site,
                                    Clock::time_point accepted, asio::steady_timer& deadline) {
    beast::flat_buffer buffer(kMaxWebRequestHeaderBytes);
    for (unsigned served = 0; served < kMaxRequestsPerConnection; ++served) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxWebRequestHeaderBytes);
        parser.body_limit(0);
        auto [readError, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::deferred));
        if (readError) {
            if (readError != http::error::end_of_stream && socket.is_open()) {
                Response bad{http::status::bad_request, 11};
                bad.set(http::field::content_type, "text/plain; charset=utf-8");
                bad.body() = "Bad Request\n";
                bad.keep_alive(false);
                bad.prepare_payload();
                co_await http::async_write(stream, bad, asio::as_tuple(asio::deferred));
            }
            co_return;
        }
        const auto& request = parser.get();
        if (beast::websocket::is_upgrade(request) && request.target() == "/relay") {
            co_await upgrade(socket, stream, slot, request, accepted);
            co_return;
        }
        Response response = answer(request, site);
        if (site.tls)
            response.set(http::field::strict_transport_security, kStrictTransportSecurity);
        // Writing the response does not eat into the time for requests, up to a slow link's.
        armDeadline(deadline, socket,
                    deadline.expiry() + std::chrono::seconds(1) +
                        std::chrono::seconds(response.body().size() / kSlowestLinkBytesPerSecond));
        auto [writeError, written] =
            co_await http::async_write(stream, response, asio::as_tuple(asio::deferred));
        if (writeError || !response.keep_alive()) co_return;
    }
}

asio::awaitable<void> serveConnection(tcp::socket socket, ConnectionLimits::Slot slot,
                                      std::shared_ptr<WebSite> site) {
    ++openConnections;
    ScopeExit leave([] { --openConnections; });
    const Clock::time_point accepted = Clock::now();
    // The deadline closes the socket, which ends whatever is under way on it. Its handler
    // refers to the socket in this frame, so when it is already due it is let run first.
    asio::steady_timer deadline(socket.get_executor());
    armDeadline(deadline, socket, accepted + kWebRequestTimeout);
    try {
        if (site->tls) {
            ssl::stream<SocketRef> stream(SocketRef(socket), *site->tls);
            auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                        asio::as_tuple(asio::deferred));
            if (!ec) co_await serveRequests(socket, stream, slot, *site, accepted, deadline);
        } else {
            SocketRef stream(socket);
            co_await serveRequests(socket, stream, slot, *site, accepted, deadline);
        }
    } catch (const std::exception& error) {
        diag::err(std::string("web client connection error ") + error.what() + "\n");
    }
    if (deadline.cancel() == 0) co_await asio::post(deadline.get_executor(), asio::deferred);
    if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

}  // namespace

std::shared_ptr<WebSite> makeWebSite(const WebsocketOptions& options, std::string serverKeyHex) {
    auto site = std::shared_ptr<WebSite>(
        new WebSite{StaticFiles(options.webRoot), std::move(serverKeyHex), nullptr});
    if (!site->files.present()) {
        diag::err("web client files not found in " + options.webRoot +
                  "; only /relay and /server-key are served\n");
    }
    if (options.tlsCert) {
        try {
            site->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            site->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                   ssl::context::no_tlsv1_1);
            site->tls->use_certificate_chain_file(*options.tlsCert);
            site->tls->use_private_key_file(*options.tlsKey, ssl::context::pem);
        } catch (const boost::system::system_error& error) {
            diag::err("[CRITICAL] [websocket] tls_cert and tls_key could not be loaded: " +
                      error.code().message() + ", exiting\n");
            diag::exitProcess(-1);
        }
    }
    return site;
}

tcp::acceptor openWebAcceptor(asio::io_context& loop, const ListenAddress& where) {
    try {
        tcp::endpoint endpoint(asio::ip::make_address(where.address), where.port);
        tcp::acceptor acceptor(loop);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(endpoint);
        configureListener(acceptor);
        acceptor.listen(asio::socket_base::max_listen_connections);
        return acceptor;
    } catch (const boost::system::system_error& error) {
        diag::err("websocket listener error " + where.address + ":" + std::to_string(where.port) +
                  ": " + error.code().message() + "\n");
        diag::exitProcess(1);
    }
}

asio::awaitable<void> webListener(tcp::acceptor acceptor, std::shared_ptr<WebSite> site) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    ConnectionLimits& limits = ConnectionLimits::instance();
    Accepting accepting(acceptor);
    for (;;) {
        if (limits.handshakesFull()) co_await limits.waitForHandshakeRoom();
        if (!acceptor.is_open()) co_return;
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::deferred));
        if (!acceptor.is_open()) co_return;
        if (ec) {
            if (!isTransientAcceptError(ec)) {
                diag::err("websocket listener error " + ec.message() + "\n");
                diag::exitProcess(1);
            }
            pause.expires_after(kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::deferred));
            continue;
        }
        if (openConnections >= kMaxWebConnections) continue;  // closed as it goes
        boost::system::error_code peerError;
        tcp::endpoint peer = socket.remote_endpoint(peerError);
        if (peerError) continue;
        std::optional<ConnectionLimits::Slot> slot = limits.admit(peer.address());
        if (!slot) {
            ++metrics::counters.connectionsRefused;
            continue;
        }
        try {
            asio::co_spawn(executor, serveConnection(std::move(socket), std::move(*slot), site),
                           asio::detached);
        } catch (const std::exception& error) {
            diag::err(std::string("web client connection error ") + error.what() + "\n");
        }
    }
}
