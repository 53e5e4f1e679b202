#pragma once
// The relay's byte stream in binary WebSocket messages (Boost.Beast), under TLS; a plain
// connection uses the server's own framing (framedWebSocket.h). The
// peer may split or join the protocol's units across messages as it likes; each message the
// server sends is one unit (the reply, or one frame).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/wrappedStream.h"
#include "network/web/socketRef.h"
#include "network/web/webSocketFrames.h"

// A received message's buffer is kept between messages up to this size.
constexpr std::size_t kKeptReadBufferBytes = 4 * 1024;

template <typename Next>
class WebSocketStream final : public WrappedStream {
  public:
    explicit WebSocketStream(Next next) : ws_(std::move(next)) {
        namespace websocket = boost::beast::websocket;
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.read_message_max(webSocket::kMaxMessageBytes);
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = webSocket::kCloseTimeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
    }

    boost::beast::websocket::stream<Next>& ws() { return ws_; }

    void rebind(boost::asio::ip::tcp::socket& socket) override {
        boost::beast::get_lowest_layer(ws_).rebind(socket);
    }

    boost::asio::awaitable<std::size_t> readSome(std::span<unsigned char> into,
                                                 boost::system::error_code& ec) override {
        namespace asio = boost::asio;
        while (offset_ == in_.size()) {
            in_.clear();
            offset_ = 0;
            if (in_.capacity() > kKeptReadBufferBytes) in_.shrink_to_fit();
            auto [readError, n] = co_await ws_.async_read(in_, asio::as_tuple(asio::deferred));
            if (readError) {
                ec = readError;
                co_return 0;
            }
            if (!ws_.got_binary()) {
                // The protocol is bytes: text is refused (1003), and the connection ends.
                ec = boost::beast::websocket::error::bad_data_frame;
                co_await ws_.async_close(boost::beast::websocket::close_code::unknown_data,
                                         asio::as_tuple(asio::deferred));
                co_return 0;
            }
        }
        auto data = static_cast<const unsigned char*>(in_.data().data());
        std::size_t n = std::min(into.size(), in_.size() - offset_);
        std::memcpy(into.data(), data + offset_, n);
        offset_ += n;
        co_return n;
    }

    boost::asio::awaitable<void> writeMessage(std::span<const unsigned char> bytes,
                                              boost::system::error_code& ec) override {
        namespace asio = boost::asio;
        auto [writeError, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                        asio::as_tuple(asio::deferred));
        ec = writeError;
    }

    boost::asio::awaitable<void> close(std::uint16_t code) override {
        namespace asio = boost::asio;
        co_await ws_.async_close(boost::beast::websocket::close_reason(code),
                                 asio::as_tuple(asio::deferred));
    }

    std::uint64_t wireBytes(std::size_t size) const override {
        return size;  // at least: TLS records add to what they carry
    }

  private:
    boost::beast::websocket::stream<Next> ws_;
    boost::beast::flat_buffer in_;
    std::size_t offset_ = 0;
};
