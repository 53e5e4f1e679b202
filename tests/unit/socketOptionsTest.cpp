/*
 * Checks that the options configureListener sets reach the connections the acceptor accepts. It
 * binds a loopback acceptor to a port the kernel picks, connects a client to it, and reads each
 * option from the accepted socket's descriptor with getsockopt.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "network/listener.h"

namespace {

// Reads one integer option. A failing getsockopt is recorded as a non-fatal failure and -1 is
// returned, so the expectation that uses it fails too.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

}  // namespace

// A vanished peer is found within about two minutes, and the kernel holds a bounded amount
// per connection; the bytes on the wire are untouched.
TEST(SocketOptions, AcceptedConnectionsProbeTheirPeerAndBoundTheirSendBuffer) {
    using boost::asio::ip::tcp;
    boost::asio::io_context loop;
    tcp::acceptor acceptor(loop);
    acceptor.open(tcp::v4());
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    // Called between bind and listen on the listening socket, so the test relies on the options
    // being carried to the socket that accept returns.
    configureListener(acceptor);
    acceptor.listen();
    tcp::socket client(loop);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    int fd = accepted.native_handle();
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    int idle = option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    int interval = option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    int probes = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    // The time to notice a vanished peer is the idle time plus one interval per probe, in seconds.
    // For example, an idle of 60 and 6 probes 10 seconds apart give 60 + 6 × 10 = 120, which is
    // within 130.
    EXPECT_LE(idle + interval * probes, 130);
    EXPECT_LE(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 130000);
    // Linux reports twice the SO_SNDBUF value that was set, because it counts its own bookkeeping
    // in the buffer.
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_SNDBUF), 2 * static_cast<int>(kSendBufferBytes));
}
