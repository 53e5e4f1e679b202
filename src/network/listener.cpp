#include "network/listener.h"

#include <boost/asio/co_spawn.hpp>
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

asio::awaitable<void> listener(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    try {
        tcp::acceptor acceptor(executor);
        tcp::endpoint endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);

        asio::steady_timer pause(executor);
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!isTransientAcceptError(ec)) throw boost::system::system_error(ec);
                diag::err("listener error " + ec.message() + "\n");
                pause.expires_after(kAcceptRetryDelay);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // Frames are small and latency matters: no coalescing against delayed ACKs.
            socket.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(executor, exchangeSession(std::move(socket)), asio::detached);
        }
    } catch (const boost::system::system_error& error) {
        diag::err(std::string("listener error ") + error.what() + "\n");
        diag::exitProcess(1);
    }
}
