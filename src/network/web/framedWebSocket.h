#pragma once
// /relay on a plain TCP connection once Beast has answered the upgrade: the server's own
// framing (webSocketFrames.h) straight on the socket. The session loops read into the shared
// chunk and unmask there, and write a sealed batch with a header before each frame in one
// send, as for TCP; a pong or the closing frame is written by the write loop, between
// batches, so writes never interleave. The handshake goes through the WrappedStream calls.

#include <boost/asio/ip/tcp.hpp>

#include "common/bytes.h"
#include "core/wrappedStream.h"
#include "network/web/webSocketFrames.h"

class FramedWebSocket final : public WrappedStream {
  public:
    explicit FramedWebSocket(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {}

    void rebind(boost::asio::ip::tcp::socket& socket) override { socket_ = &socket; }
    // The handshake's reads: never more raw bytes than `into` holds, so nothing that follows
    // the request is taken from the socket before the read loop runs.
    boost::asio::awaitable<std::size_t> readSome(std::span<unsigned char> into,
                                                 boost::system::error_code& ec) override;
    boost::asio::awaitable<void> writeMessage(std::span<const unsigned char> bytes,
                                              boost::system::error_code& ec) override;
    // Only marks the end: the session's write loop writes the closing frame.
    boost::asio::awaitable<void> close(std::uint16_t code) override {
        frames_.end(code);
        co_return;
    }
    std::uint64_t wireBytes(std::size_t size) const override {
        return size + webSocket::serverHeaderBytes(size);
    }

    webSocket::ClientFrames& frames() { return frames_; }
    void pinged() { pongDue_ = true; }
    // A pong, or the closing frame, waits to be written.
    bool controlDue() const { return pongDue_ || (frames_.ended() && !closeSent_); }
    // Appends the frame that is due to `out`; once the closing frame is taken, nothing is.
    void takeControl(Bytes& out);
    bool closeSent() const { return closeSent_; }

  private:
    // Writes what is due now, before anything else is written on the connection.
    boost::asio::awaitable<boost::system::error_code> writeControl();

    boost::asio::ip::tcp::socket* socket_;
    webSocket::ClientFrames frames_;
    bool pongDue_ = false;
    bool closeSent_ = false;
};
