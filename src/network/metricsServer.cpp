/*
 * Serves plain-text metrics at /metrics. metricsListener accepts connections, refuses them beyond
 * a cap kept in openConnections, and spawns one serveScrape per connection. serveScrape reads a
 * single request with bounded headers, builds the reply through answer and render, then
 * half-closes. Transient accept errors pause and retry; any other accept error ends only the
 * metrics listener, not the relay.
 */
#include "network/metricsServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/diag.h"
#include "common/scopeExit.h"
#include "network/listener.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestHeaderBytes = 8 * 1024;

// Raised and lowered by serveScrape for its whole run, writing included, and compared against
// kMaxMetricsConnections before each spawn.
std::size_t openConnections = 0;

http::response<http::string_body> answer(const http::request<http::empty_body>& request,
                                         const std::function<std::string()>& render) {
    http::response<http::string_body> response;
    response.version(request.version());
    // Every answer closes the connection, so each connection serves exactly one request.
    response.keep_alive(false);
    bool known = request.target() == "/metrics";
    bool readOnly = request.method() == http::verb::get || request.method() == http::verb::head;
    if (known && readOnly) {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        response.body() = render();
    } else {
        // /metrics with any other method gets 405 and an Allow header; any other target gets 404,
        // whatever the method.
        response.result(known ? http::status::method_not_allowed : http::status::not_found);
        if (known) response.set(http::field::allow, "GET, HEAD");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = known ? "only GET and HEAD\n" : "metrics are at /metrics\n";
    }
    // Content-Length is set from the full body before HEAD clears it, so a HEAD answer announces
    // the size a GET would receive.
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    return response;
}

asio::awaitable<void> serveScrape(tcp::socket socket, std::function<std::string()> render) {
    ++openConnections;
    // Runs on every exit, including the early return after a failed read, so a failed scrape still
    // frees its place under the cap.
    ScopeExit leave([] { --openConnections; });
    beast::tcp_stream stream(std::move(socket));
    // One deadline covers both the read and the write; once it passes, the pending operation fails
    // and the scrape ends.
    stream.expires_after(kMetricsRequestTimeout);
    beast::flat_buffer buffer(kMaxRequestHeaderBytes);
    http::request_parser<http::empty_body> parser;
    // Headers over 8 KiB fail the read. With an empty_body parser, a request that carries a body
    // fails as well, so only header-only requests are answered.
    parser.header_limit(kMaxRequestHeaderBytes);
    auto [readError, readBytes] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::deferred));
    if (readError) co_return;
    try {
        auto response = answer(parser.get(), render);
        co_await http::async_write(stream, response, asio::as_tuple(asio::deferred));
    } catch (const std::exception& error) {
        diag::err(std::string("metrics error ") + error.what() + "\n");
    }
    beast::error_code ignored;
    // Half-closes after the answer so the scraper sees end of stream; the socket closes when
    // stream is destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

tcp::acceptor openMetricsAcceptor(asio::io_context& loop, const ListenAddress& where) {
    try {
        // make_address takes IPv4 or IPv6 text, so the metrics port may listen on either family.
        tcp::endpoint endpoint(asio::ip::make_address(where.address), where.port);
        tcp::acceptor acceptor(loop);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        return acceptor;
    } catch (const boost::system::system_error& error) {
        diag::err("metrics listener error " + where.address + ":" + std::to_string(where.port) +
                  ": " + error.code().message() + "\n");
        diag::exitProcess(1);
    }
}

asio::awaitable<void> metricsListener(tcp::acceptor acceptor, std::function<std::string()> render) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::deferred));
        if (ec) {
            // Out of descriptors, say: the relay goes on, metrics come back when it can.
            if (!isTransientAcceptError(ec)) {
                diag::err("metrics listener error " + ec.message() + ", metrics are off\n");
                co_return;
            }
            pause.expires_after(kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::deferred));
            continue;
        }
        // The socket goes out of scope at the end of the iteration, which closes the extra
        // connection without reading from it.
        if (openConnections >= kMaxMetricsConnections) continue;  // closed as it goes
        try {
            // render is passed by value, so each scrape coroutine holds its own copy of the
            // function object.
            asio::co_spawn(executor, serveScrape(std::move(socket), render), asio::detached);
        } catch (const std::exception& error) {
            // Out of memory for one scrape: that scrape is lost, not the metrics listener.
            diag::err(std::string("metrics error ") + error.what() + "\n");
        }
    }
}
