#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "network/listener.h"

namespace {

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
    boost::asio::io_context loop;
    boost::asio::ip::tcp::socket socket(loop);
    socket.open(boost::asio::ip::tcp::v4());
    configureConnection(socket);
    int fd = socket.native_handle();
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    int idle = option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    int interval = option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    int probes = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_LE(idle + interval * probes, 130);
    EXPECT_LE(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 130000);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_SNDBUF), 2 * static_cast<int>(kSendBufferBytes));
}
