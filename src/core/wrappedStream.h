#pragma once
// A session's byte stream when it travels inside another protocol on the TCP connection (a
// WebSocket, perhaps under TLS). The handshake and the session loops read and write through
// it; a bare TCP connection has none and uses its socket directly, so that path stays as it
// was. The TCP socket underneath stays the session's own `socket` either way: closing it
// ends whatever the wrapped stream has under way, and the kernel's counts on it still say
// what the peer has acknowledged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

class WrappedStream {
  public:
    virtual ~WrappedStream() = default;

    // The TCP socket underneath was moved (into the session): go on through `socket`.
    virtual void rebind(boost::asio::ip::tcp::socket& socket) = 0;

    // Some of the protocol's byte stream, however the peer split it: at least one byte and at
    // most into.size(), or 0 with `ec` set once the stream is over. What is copied into `into`
    // is there when the call returns; nothing writes into it after.
    virtual boost::asio::awaitable<std::size_t> readSome(std::span<unsigned char> into,
                                                         boost::system::error_code& ec) = 0;

    // Writes `bytes` as one message. The caller keeps them alive until it returns.
    virtual boost::asio::awaitable<void> writeMessage(std::span<const unsigned char> bytes,
                                                      boost::system::error_code& ec) = 0;

    // Ends the stream with a closing handshake that says `code` (1009: a frame too large),
    // within the closing handshake's deadline.
    virtual boost::asio::awaitable<void> close(std::uint16_t code) = 0;

    // What a message of `size` bytes puts on the TCP stream: exactly, or under TLS at least
    // (each message goes in records of its own, which are never smaller than what they
    // carry), so that bytes counted from the end of the stream never overstate what the
    // peer has.
    virtual std::uint64_t wireBytes(std::size_t size) const = 0;
};
