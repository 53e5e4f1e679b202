#include "network/web/webServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <csignal>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "common/processExit.h"
#include "common/scopeExit.h"
#include "core/addressShare.h"
#include "core/connectionLimits.h"
#include "core/cryptography/handshake.h"
#include "core/inbox.h"
#include "core/memoryBudget.h"
#include "core/metrics.h"
#include "network/client/client.h"
#include "network/listener.h"
#include "network/web/framedWebSocket.h"
#include "network/web/httpCaching.h"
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
    std::string webRoot;  // as configured
    // Replaced whole by a reload; a response being written keeps the snapshot it came from.
    std::shared_ptr<const StaticFiles> files;
    std::string serverKeyHex;
    std::unique_ptr<ssl::context> tls;
    bool reloading = false;
    bool reloadAgain = false;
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
// A hashed name never holds other bytes; anything else is checked with the server each time
// (cheaply: its ETag answers 304).
constexpr const char* kCacheForever = "public, max-age=31536000, immutable";
constexpr const char* kRevalidate = "no-cache";

AddressShare pendingConnections(kMaxWebConnections, kMaxWebConnectionsPerAddress);
AddressShare tlsHandshakes(kMaxTlsHandshakes, kMaxTlsHandshakesPerAddress);
// While every TLS place is taken, waiting connections look again this often (at most the
// 256 connections not yet upgraded wait, so a few thousand cheap wake-ups a second).
constexpr std::chrono::milliseconds kTlsTurnLook{50};

void sayNotes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) diag::err(note + "\n");
}

using Request = http::request<http::empty_body>;
using Response = http::response<http::span_body<const char>>;

// A response and what its body lies in: a file of a snapshot, or a text of its own. Filled in
// place, since the body refers to them.
struct Answer {
    Response response;
    std::string text;
    std::shared_ptr<const StaticFiles> files;
};

void setCommonHeaders(Answer& answer, const Request& request, std::string_view contentType) {
    Response& response = answer.response;
    response.version(request.version());
    response.set(http::field::content_type, contentType);
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.keep_alive(request.keep_alive());
}

// The body's bytes, or for HEAD only their length.
void setBody(Answer& answer, const Request& request, std::string_view bytes) {
    answer.response.content_length(bytes.size());
    if (request.method() != http::verb::head) answer.response.body() = {bytes.data(), bytes.size()};
}

void respondText(Answer& answer, const Request& request, http::status status,
                 std::string_view contentType, std::string text) {
    answer.response.result(status);
    setCommonHeaders(answer, request, contentType);
    answer.response.set(http::field::cache_control, kRevalidate);
    answer.text = std::move(text);
    setBody(answer, request, answer.text);
}

void refuse(Answer& answer, const Request& request, http::status status) {
    respondText(answer, request, status, "text/plain; charset=utf-8",
                std::string(http::obsolete_reason(status)) + "\n");
    if (status == http::status::method_not_allowed)
        answer.response.set(http::field::allow, "GET, HEAD");
    if (status == http::status::upgrade_required) {
        answer.response.set(http::field::upgrade, "websocket");
        answer.response.set(http::field::connection, "Upgrade");
    }
}

// A file in the form the request takes best: brotli, gzip or as it is; 304 when the copy the
// client holds is that form's.
void respondFile(Answer& answer, const Request& request, const StaticFiles::File& file) {
    const std::string_view accepted = request[http::field::accept_encoding];
    const StaticFiles::Form* form = &file.plain;
    const char* coding = nullptr;
    if (file.brotli && httpCaching::accepts(accepted, "br")) {
        form = &*file.brotli;
        coding = "br";
    } else if (file.gzip && httpCaching::accepts(accepted, "gzip")) {
        form = &*file.gzip;
        coding = "gzip";
    }
    Response& response = answer.response;
    setCommonHeaders(answer, request, file.contentType);
    response.set(http::field::cache_control, file.immutable ? kCacheForever : kRevalidate);
    response.set(http::field::etag, form->etag);
    if (file.gzip || file.brotli) response.set(http::field::vary, "Accept-Encoding");
    if (httpCaching::matches(request[http::field::if_none_match], form->etag)) {
        response.result(http::status::not_modified);
        return;
    }
    response.result(http::status::ok);
    if (coding != nullptr) response.set(http::field::content_encoding, coding);
    setBody(answer, request, form->bytes);
}

void answer(Answer& out, const Request& request, const WebSite& site) {
    if (request.target() == "/relay") return refuse(out, request, http::status::upgrade_required);
    // Upgrades are to /relay only.
    if (beast::websocket::is_upgrade(request)) return refuse(out, request, http::status::not_found);
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        return refuse(out, request, http::status::method_not_allowed);
    }
    if (request.target() == "/server-key") {
        return respondText(out, request, http::status::ok, "text/plain; charset=utf-8",
                           site.serverKeyHex);
    }
    out.files = site.files;
    StaticFiles::Result found = out.files->find(request.target());
    if (found.file) return respondFile(out, request, *found.file);
    switch (found.refusal) {
        case StaticFiles::Refusal::badPath:
            return refuse(out, request, http::status::bad_request);
        case StaticFiles::Refusal::tooLarge:
            return refuse(out, request, http::status::payload_too_large);
        case StaticFiles::Refusal::notFound:
            break;
    }
    refuse(out, request, http::status::not_found);
}

// Hands an upgraded connection to the relay's handshake, under the same caps and deadline
// as a TCP connection's.
void startRelay(tcp::socket& socket, ConnectionLimits::Slot& slot, StartSession serve,
                std::unique_ptr<WrappedStream> stream, Clock::time_point accepted) {
    ConnectionLimits& limits = ConnectionLimits::instance();
    const auto left = kHandshakeDeadline - (Clock::now() - accepted);
    limits.handshakeStarted();
    // Taken first: the arguments are evaluated in no set order, and the socket moves.
    const auto executor = socket.get_executor();
    try {
        asio::co_spawn(executor,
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
    MemoryBudget& budget = MemoryBudget::instance();
    beast::flat_buffer buffer(kMaxWebRequestHeaderBytes);
    for (unsigned served = 0; served < kMaxRequestsPerConnection; ++served) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxWebRequestHeaderBytes);
        parser.body_limit(0);
        auto [readError, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::deferred));
        if (readError) {
            if (readError != http::error::end_of_stream && socket.is_open()) {
                http::response<http::string_body> bad{http::status::bad_request, 11};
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
        Answer out;
        answer(out, request, site);
        if (site.tls)
            out.response.set(http::field::strict_transport_security, kStrictTransportSecurity);
        // Writing the response does not eat into the time for requests, up to a slow link's,
        // and up to the connection's whole lifetime.
        const std::size_t size = out.response.body().size();
        armDeadline(deadline, socket,
                    std::min(accepted + kWebConnectionLifetime,
                             deadline.expiry() + std::chrono::seconds(1) +
                                 std::chrono::seconds(size / kSlowestLinkBytesPerSecond)));
        // A file's bytes are the snapshot's, held once for every response that sends them (a
        // fixed cost, bounded by the snapshot's limits); the rest is this response's own.
        const std::size_t held = kResponseOverheadBytes + out.text.size();
        budget.charge(held);
        ScopeExit release([&] { budget.release(held); });
        auto [writeError, written] =
            co_await http::async_write(stream, out.response, asio::as_tuple(asio::deferred));
        if (writeError || !out.response.keep_alive()) co_return;
    }
}

// Waits for a TLS handshake's place, taken once the client's first message is there (the
// server's work starts with it): nothing once the connection's deadline has closed it.
asio::awaitable<std::optional<AddressShare::Place>> tlsTurn(tcp::socket& socket,
                                                            const asio::ip::address& peer) {
    auto [readable] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::deferred));
    asio::steady_timer look(socket.get_executor());
    while (!readable && socket.is_open()) {
        AddressShare::Refusal why{};
        if (auto place = tlsHandshakes.take(peer, why)) co_return place;
        look.expires_after(kTlsTurnLook);
        co_await look.async_wait(asio::as_tuple(asio::deferred));
    }
    co_return std::nullopt;
}

asio::awaitable<void> serveConnection(tcp::socket socket, tcp::endpoint peer,
                                      ConnectionLimits::Slot slot, AddressShare::Place pending,
                                      std::shared_ptr<WebSite> site) {
    const Clock::time_point accepted = Clock::now();
    // The deadline closes the socket, which ends whatever is under way on it. Its handler
    // refers to the socket in this frame, so when it is already due it is let run first.
    asio::steady_timer deadline(socket.get_executor());
    armDeadline(deadline, socket, accepted + kWebRequestTimeout);
    try {
        if (site->tls) {
            ssl::stream<SocketRef> stream(SocketRef(socket), *site->tls);
            auto place = co_await tlsTurn(socket, peer.address());
            boost::system::error_code ec = asio::error::operation_aborted;
            if (place) {
                std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::server,
                                                               asio::as_tuple(asio::deferred));
                place->release();
            }
            if (!ec) co_await serveRequests(socket, stream, slot, *site, accepted, deadline);
        } else {
            SocketRef stream(socket);
            co_await serveRequests(socket, stream, slot, *site, accepted, deadline);
        }
    } catch (const std::exception& error) {
        diag::err(std::string("web client connection error ") + error.what() + "\n");
    }
    pending.release();
    if (deadline.cancel() == 0) co_await asio::post(deadline.get_executor(), asio::deferred);
    if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// Reads the web root on a helper thread and hands the snapshot in through the inbox. The
// thread holds no part of the site: the loop's objects are the loop's.
std::jthread loader;

void startReload(const std::shared_ptr<WebSite>& site) {
    site->reloading = true;
    site->reloadAgain = false;
    static bool stopRegistered = false;
    if (!stopRegistered) {
        stopRegistered = true;
        processExit::beforeExit([] {
            if (loader.joinable()) loader.join();
        });
    }
    if (loader.joinable()) loader.join();  // done: its result came in before this could start
    loader = std::jthread([weak = std::weak_ptr<WebSite>(site), root = site->webRoot] {
        std::vector<std::string> notes;
        std::shared_ptr<const StaticFiles> files;
        try {
            files = StaticFiles::load(root, notes);
        } catch (const std::exception& error) {
            notes.push_back(std::string("web_root could not be read: ") + error.what());
        }
        Inbox::instance().post([weak, files = std::move(files), notes = std::move(notes)] {
            auto site = weak.lock();
            if (!site) return;
            sayNotes(notes);
            site->reloading = false;
            if (!files || !files->present() || !files->complete()) {
                diag::err("web client files not reloaded from " + site->webRoot +
                          ": not all of them could be read; the old ones are served\n");
            } else {
                site->files = files;
                diag::out("web client files reloaded: " + std::to_string(files->files()) +
                          " files, " + std::to_string(files->bytes()) + " bytes\n");
            }
            // A SIGHUP while the files were read may have come after some of them changed.
            if (site->reloadAgain) startReload(site);
        });
    });
}

}  // namespace

std::shared_ptr<WebSite> makeWebSite(const WebsocketOptions& options, std::string serverKeyHex) {
    auto site = std::make_shared<WebSite>();
    site->webRoot = options.webRoot;
    site->serverKeyHex = std::move(serverKeyHex);
    std::vector<std::string> notes;
    site->files = StaticFiles::load(options.webRoot, notes);
    sayNotes(notes);
    if (!site->files->present()) {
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

asio::awaitable<void> reloadOnHangUp(std::shared_ptr<WebSite> site) {
    asio::signal_set hangUp(co_await asio::this_coro::executor, SIGHUP);
    for (;;) {
        auto [ec, signal] = co_await hangUp.async_wait(asio::as_tuple(asio::deferred));
        if (ec) co_return;
        if (site->reloading) {
            site->reloadAgain = true;  // read them all once more when this reading is in
            continue;
        }
        startReload(site);
    }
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
    pendingConnections.setPerAddress(limits.capsPerAddress() ? kMaxWebConnectionsPerAddress : 0);
    tlsHandshakes.setPerAddress(limits.capsPerAddress() ? kMaxTlsHandshakesPerAddress : 0);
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
        boost::system::error_code peerError;
        tcp::endpoint peer = socket.remote_endpoint(peerError);
        if (peerError) continue;
        // The address's share first: a crowd from one address fills its own share only.
        AddressShare::Refusal why{};
        std::optional<AddressShare::Place> pending = pendingConnections.take(peer.address(), why);
        if (!pending) {
            ++metrics::counters.connectionsRefused;
            continue;  // closed as it goes
        }
        std::optional<ConnectionLimits::Slot> slot = limits.admit(peer.address());
        if (!slot) {
            ++metrics::counters.connectionsRefused;
            continue;
        }
        try {
            asio::co_spawn(executor,
                           serveConnection(std::move(socket), peer, std::move(*slot),
                                           std::move(*pending), site),
                           asio::detached);
        } catch (const std::exception& error) {
            diag::err(std::string("web client connection error ") + error.what() + "\n");
        }
    }
}
