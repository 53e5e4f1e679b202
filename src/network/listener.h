#pragma once
// The accept loop on the server's one listening socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// After an accept fails for lack of resources, wait this long before accepting again,
// so that a full descriptor table does not turn into a busy loop.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Accept failures that say nothing about the listening socket itself: the process is
// out of something, or the peer went away before we got to it.
bool isTransientAcceptError(const boost::system::error_code& ec);

// Keepalive finds a vanished peer within about two minutes.
constexpr std::chrono::seconds kKeepaliveIdle{60};
constexpr std::chrono::seconds kKeepaliveInterval{10};
constexpr int kKeepaliveProbes = 6;
constexpr std::chrono::seconds kUnacknowledgedTimeout{120};
// The kernel doubles this for its bookkeeping: at most 256 KiB per connection.
constexpr std::size_t kSendBufferBytes = 128 * 1024;

// Socket options of every accepted connection (no Nagle, keepalive, a bounded send buffer),
// set once on the listening socket: Linux copies them to each connection it accepts, which
// saves seven system calls per connection.
void configureListener(boost::asio::ip::tcp::acceptor& acceptor);

// Listening sockets that a stop closes: each listener registers its acceptor while it runs,
// and ends once the acceptor is closed.
class Accepting {
  public:
    explicit Accepting(boost::asio::ip::tcp::acceptor& acceptor);
    ~Accepting();
    Accepting(const Accepting&) = delete;
    Accepting& operator=(const Accepting&) = delete;

  private:
    boost::asio::ip::tcp::acceptor* acceptor_;
};
// Closes every registered acceptor: no connection is taken after this.
void stopAccepting();

// Lets the process open as many connections as the hard limit allows.
void raiseOpenFileLimit();

// Where the listener takes connections: every IPv4 address unless a cluster node names
// one, and with SO_REUSEPORT when several nodes on one machine share the port.
struct ListenOn {
    std::string address = "0.0.0.0";
    bool reusePort = false;
};

boost::asio::awaitable<void> listener(std::uint16_t port, ListenOn on = {});
