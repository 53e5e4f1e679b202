#include "network/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <cerrno>

#include "common/diag.h"
#include "core/cryptography/handshake.h"

namespace asio = boost::asio;
using asio::ip::tcp;

bool isTransientAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

[[noreturn]] void fail(const boost::system::system_error& error) {
    diag::err(std::string("listener error ") + error.what() + "\n");
    diag::exitProcess(1);
}

tcp::acceptor openAcceptor(const asio::any_io_executor& executor, std::uint16_t port) {
    try {
        tcp::acceptor acceptor(executor);
        tcp::endpoint endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        return acceptor;
    } catch (const boost::system::system_error& error) {
        fail(error);
    }
}

// Accepts one connection and hands it to its handshake. False when the listener should
// pause before accepting again.
bool acceptedOne(tcp::socket& socket, const boost::system::error_code& ec,
                 const asio::any_io_executor& executor) {
    if (ec) {
        // Anything but a shortage or a vanished peer means the listening socket is unusable.
        if (!isTransientAcceptError(ec)) fail(boost::system::system_error(ec));
        diag::err("listener error " + ec.message() + "\n");
        return false;
    }
    // Frames are small and latency matters: no coalescing against delayed ACKs.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, exchangeSession(std::move(socket)), asio::detached);
    return true;
}

}  // namespace

asio::awaitable<void> listener(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = openAcceptor(executor, port);
    asio::steady_timer pause(executor);
    for (;;) {
        bool accepted = false;
        try {
            boost::system::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            accepted = acceptedOne(socket, ec, executor);
        } catch (const std::exception& error) {
            // Out of memory starting a handshake, say: the connection is lost, not the listener.
            diag::err(std::string("listener error ") + error.what() + "\n");
        }
        if (!accepted) {
            pause.expires_after(kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::deferred));
        }
    }
}
