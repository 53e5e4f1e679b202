#pragma once
// RFC 6455 framing for /relay, without I/O: the client's frames are taken apart in place and
// the server's headers are written. Binary messages carry the relay's byte stream, so message
// boundaries mean nothing and only payload bytes come out.
//
// Client frame:  byte 0  FIN (0x80) | RSV1-3 (0x70, must be 0) | opcode (0x0F)
//                byte 1  MASK (0x80, must be 1) | length (0x7F): 0-125, 126: 16-bit follows,
//                        127: 64-bit follows (top bit 0), each the shortest form
//                then    the 4-byte masking key, then the payload XORed with it
// Server frame:  the same without the key and unmasked: 2, 4 or 10 header bytes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace webSocket {

// A message from the client larger than this ends the connection (close code 1009).
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr std::size_t kMaxControlPayload = 125;
// After the server's closing frame, the peer has this long to close the connection.
constexpr std::chrono::seconds kCloseTimeout{10};
// A close or pong frame from the server, header included.
constexpr std::size_t kMaxControlFrameBytes = 2 + kMaxControlPayload;

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

namespace closeCode {
constexpr std::uint16_t none = 0;  // a close frame without a code
constexpr std::uint16_t normal = 1000;
constexpr std::uint16_t protocolError = 1002;
constexpr std::uint16_t unsupportedData = 1003;  // text: the protocol is bytes
constexpr std::uint16_t invalidPayload = 1007;
constexpr std::uint16_t tooBig = 1009;
}  // namespace closeCode

// Header bytes of a server frame carrying `size` payload bytes.
constexpr std::size_t serverHeaderBytes(std::uint64_t size) {
    return size < 126 ? 2 : size < 65536 ? 4 : 10;
}

// A final, unmasked frame's header for `size` payload bytes at `out`, which has room for
// serverHeaderBytes(size). Returns its size.
std::size_t writeServerHeader(unsigned char* out, Opcode opcode, std::uint64_t size);

// A whole close frame (code none: empty payload) at `out`. Returns its size (2 or 4).
std::size_t writeClose(unsigned char* out, std::uint16_t code);

// A final client frame carrying `payload` masked with `key`, appended to `out` (for clients
// and tests; the server never masks).
void appendClientFrame(Bytes& out, Opcode opcode, std::span<const unsigned char> payload,
                       const std::array<unsigned char, 4>& key);

// The frames one side of a connection receives, fed whatever the socket gave: the server
// takes the client's (masked), a client the server's (unmasked).
class ClientFrames {
  public:
    enum class From : std::uint8_t { client, server };
    explicit ClientFrames(From from = From::client) : from_(from) {}

    struct Decoded {
        // Binary payload now at the front of the buffer, in stream order.
        std::size_t payload = 0;
        // A ping came: pong() is to be sent (only the latest, as RFC 6455 allows).
        bool pinged = false;
        // The connection is ending (the peer's close, or an error): send a close with
        // replyCode(); later bytes are ignored.
        bool ended = false;
    };

    // Unmasks and strips frames in `bytes`, in place. Bytes after the end are left alone.
    Decoded decode(std::span<unsigned char> bytes);

    bool ended() const { return state_ == State::ended; }
    // The server ends the connection for a reason of its own (a relay frame too large: 1009);
    // later bytes are ignored, as after the peer's close.
    void end(std::uint16_t code) {
        if (!ended()) fail(code);
    }
    // What the server's close says: the peer's own code echoed, or why it failed.
    std::uint16_t replyCode() const { return replyCode_; }
    // The client sent a close frame (rather than breaking the rules).
    bool peerClosed() const { return peerClosed_; }
    std::span<const unsigned char> pong() const { return {pong_.data(), pongSize_}; }

  private:
    enum class State : std::uint8_t { header, payload, ended };

    std::size_t takeHeader(std::span<const unsigned char> bytes);
    bool startFrame();
    void endFrame(Decoded& decoded);
    void fail(std::uint16_t code);

    std::uint64_t remaining_ = 0;     // payload bytes of the current frame still to come
    std::uint64_t offset_ = 0;        // payload bytes of the current frame seen so far
    std::uint32_t messageBytes_ = 0;  // of the current fragmented message, before this frame
    std::array<unsigned char, 4> mask_{};
    std::array<unsigned char, 14> header_{};
    std::uint8_t headerSize_ = 0;
    std::uint8_t opcode_ = 0;
    std::uint8_t controlSize_ = 0;
    std::uint8_t pongSize_ = 0;
    State state_ = State::header;
    From from_;
    bool inMessage_ = false;  // a binary message's continuation frames are expected
    bool peerClosed_ = false;
    std::uint16_t replyCode_ = closeCode::none;
    std::array<unsigned char, kMaxControlPayload> control_{};
    std::array<unsigned char, kMaxControlPayload> pong_{};
};

}  // namespace webSocket
