/*
 * Decodes RFC 6455 frames in place and writes the server's frame headers. decode() loops over the
 * input. takeHeader() gathers header bytes into header_, and startFrame() checks them and sets
 * mask_ and remaining_. Payload bytes are unmasked into control_ for control frames, or moved to
 * the front of the caller's buffer for data frames. endFrame() acts on a finished ping or close.
 * State lasts across decode() calls, so a frame may be split at any byte. fail() switches to
 * ended, and decode() then takes nothing more.
 */
#include "network/web/webSocketFrames.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/utf8.h"

namespace webSocket {

namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kReserved = 0x70;
constexpr unsigned char kOpcodeBits = 0x0F;
constexpr unsigned char kMasked = 0x80;
constexpr unsigned char kLengthBits = 0x7F;
constexpr unsigned char kLength16 = 126;
constexpr unsigned char kLength64 = 127;
constexpr std::size_t kMaskBytes = 4;

// Opcodes 0x8 to 0xF have bit 3 set, and these are the control frames.
bool isControl(std::uint8_t opcode) {
    return (opcode & 0x08) != 0;
}

// Codes a peer may send (RFC 6455 7.4.1, and the registered 1012-1014); 1005 and 1006 only
// ever describe a close, 1004 and 1015 are reserved.
bool sendableCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

// `in` may be `out` or lie after it: each word is read before its place is written. The key
// byte for payload byte i is mask[(offset + i) % 4].
void unmask(unsigned char* out, const unsigned char* in, std::size_t size,
            const std::array<unsigned char, 4>& mask, std::uint64_t offset) {
    // turned is the key rotated by offset and repeated twice, so one 8-byte XOR lines up with the
    // payload. For offset 5 it is m1 m2 m3 m0 m1 m2 m3 m0.
    unsigned char turned[8];
    for (std::size_t k = 0; k < sizeof turned; ++k) turned[k] = mask[(offset + k) & 3];
    std::uint64_t key;
    std::memcpy(&key, turned, sizeof key);
    std::size_t i = 0;
    // Each word is read whole before it is written, so out at or before in is never overwritten
    // before it is read.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, sizeof word);
        word ^= key;
        std::memcpy(out + i, &word, sizeof word);
    }
    // i is a multiple of 8 here, so turned[i & 7] continues the same key phase.
    for (; i < size; ++i) out[i] = in[i] ^ turned[i & 7];
}

}  // namespace

// Lengths below 126 fit in byte 1, and longer ones follow in big-endian order. Size 300 gives
// out[1]=126, out[2]=0x01, out[3]=0x2C, and returns 4.
std::size_t writeServerHeader(unsigned char* out, Opcode opcode, std::uint64_t size) {
    out[0] = static_cast<unsigned char>(kFin | static_cast<unsigned char>(opcode));
    if (size < kLength16) {
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size < 65536) {
        out[1] = kLength16;
        out[2] = static_cast<unsigned char>(size >> 8);
        out[3] = static_cast<unsigned char>(size);
        return 4;
    }
    out[1] = kLength64;
    for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<unsigned char>(size >> (56 - 8 * k));
    return 10;
}

// A code is sent big-endian after a 2-byte header, so 1000 becomes 0x03 0xE8.
std::size_t writeClose(unsigned char* out, std::uint16_t code) {
    if (code == closeCode::none) return writeServerHeader(out, Opcode::close, 0);
    std::size_t at = writeServerHeader(out, Opcode::close, 2);
    out[at] = static_cast<unsigned char>(code >> 8);
    out[at + 1] = static_cast<unsigned char>(code);
    return at + 2;
}

void appendClientFrame(Bytes& out, Opcode opcode, std::span<const unsigned char> payload,
                       const std::array<unsigned char, 4>& key) {
    const std::size_t at = out.size();
    const std::size_t header = serverHeaderBytes(payload.size());
    out.resize(at + header + kMaskBytes + payload.size());
    writeServerHeader(out.data() + at, opcode, payload.size());
    // The mask bit does not change the length encoding, so the server header's size still holds.
    out[at + 1] |= kMasked;
    std::copy(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(at + header));
    // XOR is its own inverse, so unmask with offset 0 masks the payload.
    unmask(out.data() + at + header + kMaskBytes, payload.data(), payload.size(), key, 0);
}

void ClientFrames::fail(std::uint16_t code) {
    replyCode_ = code;
    state_ = State::ended;
}

// need grows once byte 1 shows an extended length or a key, up to 2+8+4 = 14 bytes, the size of
// header_. The loop then recomputes need. It returns how many bytes it took.
std::size_t ClientFrames::takeHeader(std::span<const unsigned char> bytes) {
    std::size_t used = 0;
    for (;;) {
        std::size_t need = 2;
        if (headerSize_ >= 2) {
            const unsigned char length = header_[1] & kLengthBits;
            need += (length == kLength16   ? 2
                     : length == kLength64 ? 8
                                           : 0) +
                    ((header_[1] & kMasked) != 0 ? kMaskBytes : 0);
        }
        if (headerSize_ >= need || used == bytes.size()) return used;
        const std::size_t n = std::min(need - headerSize_, bytes.size() - used);
        std::memcpy(header_.data() + headerSize_, bytes.data() + used, n);
        headerSize_ = static_cast<std::uint8_t>(headerSize_ + n);
        used += n;
    }
}

// Checked as soon as the first two bytes are in, so a bad frame fails without waiting.
bool ClientFrames::startFrame() {
    const unsigned char first = header_[0];
    const unsigned char second = header_[1];
    const std::uint8_t opcode = first & kOpcodeBits;
    const bool fin = (first & kFin) != 0;
    const unsigned char length7 = second & kLengthBits;
    const bool masked = (second & kMasked) != 0;
    // Only a client masks, and it always does.
    if ((first & kReserved) != 0 || masked != (from_ == From::client)) {
        fail(closeCode::protocolError);
        return false;
    }
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::continuation:
        case Opcode::binary:
            // A new message may not start inside another; a continuation needs one.
            if (inMessage_ != (opcode == 0)) {
                fail(closeCode::protocolError);
                return false;
            }
            break;
        case Opcode::text:
            // Text that starts a message gets 1003. Text inside a fragmented message gets 1002.
            fail(inMessage_ ? closeCode::protocolError : closeCode::unsupportedData);
            return false;
        case Opcode::close:
        case Opcode::ping:
        case Opcode::pong:
            // Control frames must be final, with at most 125 payload bytes, so one fits in
            // control_.
            if (!fin || length7 > kMaxControlPayload) {
                fail(closeCode::protocolError);
                return false;
            }
            break;
        default:
            fail(closeCode::protocolError);
            return false;
    }
    const std::size_t extended = length7 == kLength16 ? 2 : length7 == kLength64 ? 8 : 0;
    const std::size_t maskBytes = masked ? kMaskBytes : 0;
    if (headerSize_ < 2 + extended + maskBytes) return true;  // the rest is still to come

    std::uint64_t length = length7;
    const unsigned char* p = header_.data() + 2;
    if (extended != 0) {
        length = 0;
        for (std::size_t k = 0; k < extended; ++k) length = (length << 8) | p[k];
        // Only the shortest form is allowed, and the top bit of a 64-bit length is 0.
        const bool shortest = extended == 2 ? length >= kLength16 : length >= 65536;
        if (!shortest || (length >> 63) != 0) {
            fail(closeCode::protocolError);
            return false;
        }
        p += extended;
    }
    // Unmasked frames (From::server) keep a zero key, so XOR leaves their bytes unchanged.
    mask_ = {};
    std::memcpy(mask_.data(), p, maskBytes);
    if (isControl(opcode)) {
        controlSize_ = 0;
    } else {
        // messageBytes_ never exceeds kMaxMessageBytes, so this subtraction cannot wrap. With 60
        // KiB already in, an 8 KiB frame exceeds the 4 KiB left and fails with 1009. A final frame
        // resets the count. Control frames leave inMessage_ alone, so they may come between
        // fragments.
        if (length > kMaxMessageBytes - messageBytes_) {
            fail(closeCode::tooBig);
            return false;
        }
        inMessage_ = !fin;
        messageBytes_ = fin ? 0 : messageBytes_ + static_cast<std::uint32_t>(length);
    }
    opcode_ = opcode;
    remaining_ = length;
    offset_ = 0;
    headerSize_ = 0;
    state_ = State::payload;
    return true;
}

void ClientFrames::endFrame(Decoded& decoded) {
    state_ = State::header;
    if (opcode_ == static_cast<std::uint8_t>(Opcode::ping)) {
        // Only the latest ping's payload is kept for the pong.
        std::copy_n(control_.begin(), controlSize_, pong_.begin());
        pongSize_ = controlSize_;
        decoded.pinged = true;
    } else if (opcode_ == static_cast<std::uint8_t>(Opcode::close)) {
        peerClosed_ = true;
        // An empty close is answered with a close that carries no code.
        if (controlSize_ == 0) {
            fail(closeCode::none);
            return;
        }
        const std::uint16_t code =
            controlSize_ < 2 ? 0 : static_cast<std::uint16_t>((control_[0] << 8) | control_[1]);
        if (!sendableCode(code)) {
            fail(closeCode::protocolError);
            return;
        }
        std::string_view reason(reinterpret_cast<const char*>(control_.data()) + 2,
                                controlSize_ - 2u);
        // The reason must be valid UTF-8. If it is, the peer's code is echoed; if not, the reply
        // is 1007.
        fail(firstInvalidUtf8(reason) == std::string_view::npos ? code : closeCode::invalidPayload);
    }
}

ClientFrames::Decoded ClientFrames::decode(std::span<unsigned char> bytes) {
    Decoded decoded;
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::ended) {
        if (state_ == State::header) {
            at += takeHeader(bytes.subspan(at));
            // This continues while the header is short, after a failure, or while startFrame()
            // still waits for bytes. The loop condition stops when the input is used up or the
            // state has ended.
            if (headerSize_ < 2 || !startFrame()) continue;
            // A zero-length frame never reaches the payload branch, so it ends here, for example
            // an empty ping.
            if (state_ == State::payload && remaining_ == 0) endFrame(decoded);
            continue;
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
        if (isControl(opcode_)) {
            unmask(control_.data() + controlSize_, bytes.data() + at, take, mask_, offset_);
            controlSize_ = static_cast<std::uint8_t>(controlSize_ + take);
        } else {
            // decoded.payload never passes at, so unmasking toward the front of the same buffer is
            // valid.
            unmask(bytes.data() + decoded.payload, bytes.data() + at, take, mask_, offset_);
            decoded.payload += take;
        }
        at += take;
        remaining_ -= take;
        offset_ += take;
        if (remaining_ == 0) endFrame(decoded);
    }
    // A decode() that ends the connection reports it, and so does a call made after it had already
    // ended.
    decoded.ended = ended();
    return decoded;
}

}  // namespace webSocket
