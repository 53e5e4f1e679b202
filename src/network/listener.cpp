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

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "common/diag.h"
#include "core/connectionLimits.h"
#include "core/cryptography/handshake.h"
#include "core/metrics.h"
#include "network/client/client.h"
#include "network/descriptorRecords.h"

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

void configureListener(tcp::acceptor& acceptor) {
    int fd = acceptor.native_handle();
    auto set = [fd](int level, int name, int value) {
        ::setsockopt(fd, level, name, &value, sizeof value);  // best effort, like the kernel's
    };
    // Frames are small and latency matters: no coalescing against delayed ACKs.
    set(IPPROTO_TCP, TCP_NODELAY, 1);
    // A peer that vanishes without FIN or RST is found within about two minutes: probes
    // after 60 s of silence, every 10 s, six of them; and data left unacknowledged for
    // 120 s ends the connection too (keepalive does not probe while data is in flight).
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count()));
    set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count()));
    set(IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT,
        static_cast<int>(std::chrono::milliseconds(kUnacknowledgedTimeout).count()));
    // What the kernel may hold unsent per connection; left to autotuning it grows to 4 MiB,
    // beyond the memory budget's sight.
    set(SOL_SOCKET, SO_SNDBUF, static_cast<int>(kSendBufferBytes));
}

namespace {

[[noreturn]] void fail(const boost::system::system_error& error) {
    diag::err(std::string("listener error ") + error.what() + "\n");
    diag::exitProcess(1);
}

tcp::acceptor openAcceptor(const asio::any_io_executor& executor, std::uint16_t port,
                           const ListenOn& on) {
    try {
        tcp::acceptor acceptor(executor);
        tcp::endpoint endpoint(asio::ip::make_address_v4(on.address), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (on.reusePort) {
            int one = 1;
            if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one,
                             sizeof one) != 0) {
                throw boost::system::system_error(errno, boost::system::system_category());
            }
        }
        acceptor.bind(endpoint);
        configureListener(acceptor);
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
    ConnectionLimits& limits = ConnectionLimits::instance();
    boost::system::error_code peerError;
    tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) return true;  // gone already
    std::optional<ConnectionLimits::Slot> slot = limits.admit(peer.address());
    if (!slot) {
        ++metrics::counters.connectionsRefused;
        return true;  // closed as it goes
    }
    limits.handshakeStarted();
    try {
        asio::co_spawn(executor,
                       exchangeSession(std::move(socket), std::move(*slot), clientHandler),
                       asio::detached);
    } catch (...) {
        limits.handshakeEnded();
        throw;
    }
    return true;
}

}  // namespace

namespace {
std::vector<tcp::acceptor*> acceptors;
}  // namespace

Accepting::Accepting(tcp::acceptor& acceptor) : acceptor_(&acceptor) {
    acceptors.push_back(acceptor_);
}

Accepting::~Accepting() {
    std::erase(acceptors, acceptor_);
}

void stopAccepting() {
    for (tcp::acceptor* acceptor : acceptors) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
}

asio::awaitable<void> listener(std::uint16_t port, ListenOn on) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor = openAcceptor(executor, port, on);
    Accepting accepting(acceptor);
    asio::steady_timer pause(executor);
    ConnectionLimits& limits = ConnectionLimits::instance();
    DescriptorRecords records(executor);
    for (;;) {
        // Above the cap the kernel's backlog holds new connections until handshakes end.
        if (limits.handshakesFull()) co_await limits.waitForHandshakeRoom();
        if (!acceptor.is_open()) co_return;
        bool accepted = false;
        try {
            boost::system::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor.is_open()) co_return;  // stopped
            accepted = acceptedOne(socket, ec, executor);
            records.expect(limits.connections());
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
