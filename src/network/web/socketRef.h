#pragma once
// The TCP socket under a WebSocket (and TLS) stream, by reference: the socket moves into its
// session after the upgrade, and the stream follows it there (rebind) rather than owning it,
// so that the session's socket stays the one the kernel's counts and closing apply to.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <utility>

class SocketRef {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = SocketRef;

    explicit SocketRef(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {}

    void rebind(boost::asio::ip::tcp::socket& socket) { socket_ = &socket; }
    boost::asio::ip::tcp::socket& socket() const { return *socket_; }

    executor_type get_executor() { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return *this; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket_->async_read_some(buffers, std::forward<Token>(token));
    }
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_->async_write_some(buffers, std::forward<Token>(token));
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        return socket_->read_some(buffers, ec);
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        return socket_->write_some(buffers, ec);
    }

  private:
    boost::asio::ip::tcp::socket* socket_;
};

// A WebSocket's closing handshake ends with the TCP connection's, as on a socket of its own.
inline void teardown(boost::beast::role_type role, SocketRef& stream,
                     boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, stream.socket(), ec);
}

// What a timed-out WebSocket operation closes.
inline void beast_close_socket(SocketRef& stream) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

template <typename Handler>
void async_teardown(boost::beast::role_type role, SocketRef& stream, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}
