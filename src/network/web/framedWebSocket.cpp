/*
 * Runs the server side of a WebSocket over a raw TCP socket. readSome reads bytes, has frames_
 * decode them and returns only payload bytes. Along the way it answers pings and the peer's close
 * through takeControl and writeControl. writeMessage sends each buffer as one binary frame, with
 * its header written in front. pongDue_ and closeSent_ carry over between reads which control
 * frame is still owed.
 */
#include "network/web/framedWebSocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace asio = boost::asio;
using boost::system::error_code;

void FramedWebSocket::takeControl(Bytes& out) {
    const std::size_t at = out.size();
    // Makes room for one largest control frame, then trims to what was written; with nothing due,
    // out ends at its old size.
    out.resize(at + webSocket::kMaxControlFrameBytes);
    std::size_t size = 0;
    if (pongDue_) {
        pongDue_ = false;
        auto payload = frames_.pong();
        size =
            webSocket::writeServerHeader(out.data() + at, webSocket::Opcode::pong, payload.size());
        std::copy(payload.begin(), payload.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(at + size));
        size += payload.size();
    } else if (frames_.ended() && !closeSent_) {
        closeSent_ = true;
        size = webSocket::writeClose(out.data() + at, frames_.replyCode());
    }
    out.resize(at + size);
}

asio::awaitable<error_code> FramedWebSocket::writeControl() {
    Bytes frame;
    while (controlDue()) takeControl(frame);
    auto [ec, n] =
        co_await asio::async_write(*socket_, asio::buffer(frame), asio::as_tuple(asio::deferred));
    co_return ec;
}

asio::awaitable<std::size_t> FramedWebSocket::readSome(std::span<unsigned char> into,
                                                       error_code& ec) {
    for (;;) {
        if (frames_.ended()) {
            ec = asio::error::shut_down;
            co_return 0;
        }
        auto [readError, n] = co_await socket_->async_read_some(
            asio::buffer(into.data(), into.size()), asio::as_tuple(asio::deferred));
        if (readError) {
            ec = readError;
            co_return 0;
        }
        // readSome returns decoded.payload rather than n as its count, so the payload is taken
        // from the start of into.
        auto decoded = frames_.decode(into.first(n));
        if (decoded.pinged) pongDue_ = true;
        if (controlDue()) {
            if (error_code writeError = co_await writeControl()) {
                ec = writeError;
                co_return 0;
            }
        }
        if (decoded.ended) {
            // The peer closes once it has our closing frame; until then, what it sends is
            // read and dropped so that closing does not reset the connection under it. The
            // handshake's deadline bounds the wait.
            socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            // Dropped bytes land in a small local array, so into is not overwritten after the
            // close.
            std::array<unsigned char, 512> drop;
            for (;;) {
                auto [dropError, dropped] = co_await socket_->async_read_some(
                    asio::buffer(drop), asio::as_tuple(asio::deferred));
                if (dropError) break;
            }
            ec = asio::error::shut_down;
            co_return 0;
        }
        // A chunk holding only headers or control frames yields no payload, so the loop reads
        // again instead of returning 0.
        if (decoded.payload > 0) co_return decoded.payload;
    }
}

asio::awaitable<void> FramedWebSocket::writeMessage(std::span<const unsigned char> bytes,
                                                    error_code& ec) {
    std::array<unsigned char, 10> header;
    const std::size_t size =
        webSocket::writeServerHeader(header.data(), webSocket::Opcode::binary, bytes.size());
    const std::array<asio::const_buffer, 2> message{asio::buffer(header.data(), size),
                                                    asio::buffer(bytes.data(), bytes.size())};
    auto [writeError, n] =
        co_await asio::async_write(*socket_, message, asio::as_tuple(asio::deferred));
    // async_write finishes only when both buffers are written in full or an error occurs; the
    // caller learns which through ec.
    ec = writeError;
}
