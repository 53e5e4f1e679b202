/*
 * Tests the WebSocket frame code. ClientFrames decodes client frames that arrive in reads of any
 * size, the server header and close writers produce exact bytes, frames from appendClientFrame
 * decode back, and a decoder reading from the server side refuses masked frames. clientFrame
 * builds frames by hand with a chosen length form and a fixed masking key. decodeAll feeds input
 * piece by piece and gathers what the decoder reports. decode rewrites each piece in place, so the
 * count it returns names the leading bytes of that piece, which now hold the unmasked payload.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "network/web/webSocketFrames.h"

using namespace webSocket;

namespace {

// These are parts of byte 0 of a frame: 0x80 is the FIN bit that ends a message, and the low four
// bits are the opcode. Below, 0x40 sets a reserved bit.
constexpr unsigned char kFin = 0x80;
constexpr unsigned char kBinary = 0x02;
constexpr unsigned char kText = 0x01;
constexpr unsigned char kClose = 0x08;
constexpr unsigned char kPing = 0x09;
constexpr unsigned char kPong = 0x0A;

// shortest picks the smallest length form the size allows. as16 and as64 force the 2-byte or
// 8-byte extended form, which builds lengths that are not the shortest.
enum class Length { shortest, as16, as64 };

// A client frame: `first` is byte 0 as sent; the payload is masked with a fixed key.
Bytes clientFrame(unsigned char first, const Bytes& payload, Length form = Length::shortest,
                  bool masked = true) {
    Bytes out{first};
    const std::uint64_t size = payload.size();
    const unsigned char maskBit = masked ? 0x80 : 0x00;
    // Sizes 0 to 125 sit in the second byte under the mask bit. For example, 5 masked gives 0x85.
    if (form == Length::shortest && size < 126) {
        out.push_back(static_cast<unsigned char>(maskBit | size));
    } else if (form != Length::as64 && size < 65536) {
        out.insert(out.end(),
                   {static_cast<unsigned char>(maskBit | 126),
                    static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)});
    } else {
        // The value 127 announces a 64-bit length, written from its most significant byte down.
        out.push_back(static_cast<unsigned char>(maskBit | 127));
        for (int k = 7; k >= 0; --k) out.push_back(static_cast<unsigned char>(size >> (8 * k)));
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Payload byte i is XORed with key[i % 4].
        out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
    }
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes pattern(std::size_t size) {
    Bytes b(size);
    // Each byte is (i × 7 + 3) mod 256, so sizes 0, 1 and 2 give 3, 10 and 17. A shifted or
    // still-masked byte therefore shows up as a mismatch.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A close payload is a big-endian status code followed by an optional reason. For example, 1001
// gives 0x03, 0xE9.
Bytes closePayload(std::uint16_t code, const std::string& reason = "") {
    Bytes out(2 + reason.size());
    out[0] = static_cast<unsigned char>(code >> 8);
    out[1] = static_cast<unsigned char>(code);
    std::copy(reason.begin(), reason.end(), out.begin() + 2);
    return out;
}

// payload gathers every delivered byte from every piece, and pinged is set if any piece reported a
// ping. The other fields are read from the decoder after the last piece.
struct Outcome {
    Bytes payload;
    bool pinged = false;
    bool ended = false;
    std::uint16_t code = 0;
    bool peerClosed = false;
    Bytes pong;
};

// Feeds `input` in chunks of `chunk` bytes (0: whole), as reads from a socket would.
Outcome decodeAll(Bytes input, std::size_t chunk) {
    ClientFrames frames;
    Outcome outcome;
    // A chunk of 0 becomes larger than the input, so the whole input goes in one piece. Empty
    // input feeds nothing.
    if (chunk == 0) chunk = input.size() + 1;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        // The span points into decodeAll's own copy of the input, so decode may rewrite those
        // bytes.
        std::span<unsigned char> piece(input.data() + at, std::min(chunk, input.size() - at));
        auto decoded = frames.decode(piece);
        outcome.payload.insert(outcome.payload.end(), piece.begin(),
                               piece.begin() + static_cast<std::ptrdiff_t>(decoded.payload));
        outcome.pinged |= decoded.pinged;
        // The ended flag that decode returns must match the decoder's state after every piece.
        EXPECT_EQ(decoded.ended, frames.ended());
    }
    outcome.ended = frames.ended();
    // replyCode is the code the server answers with: the peer's own code when it echoes a close,
    // or the code of the error it found.
    outcome.code = frames.replyCode();
    outcome.peerClosed = frames.peerClosed();
    outcome.pong.assign(frames.pong().begin(), frames.pong().end());
    return outcome;
}

}  // namespace

// Whatever the reads' sizes, the same payload comes out and the same reply is decided.
TEST(WebSocketFrames, DecodesClientFrames) {
    const Bytes small = pattern(5);
    const Bytes medium = pattern(300);
    // This message is exactly kMaxMessageBytes, the largest size that is accepted.
    const Bytes largest = pattern(kMaxMessageBytes);
    struct Case {
        const char* name;
        Bytes input;
        Bytes payload;
        bool ended;
        std::uint16_t code;
        bool pinged = false;
        bool peerClosed = false;
    };
    // Errors end the exchange with 1002 for protocol errors, 1003 for text, 1007 for a close
    // reason that is not UTF-8 and 1009 for too large a message. Payload delivered before an error
    // still comes out. peerClosed is set only when the client actually sent a close frame,
    // including a malformed one, and not for other errors.
    const std::vector<Case> cases{
        {"binary, 7-bit length", clientFrame(kFin | kBinary, small), small, false, 0},
        {"binary, 16-bit length", clientFrame(kFin | kBinary, medium), medium, false, 0},
        {"largest message, 64-bit length", clientFrame(kFin | kBinary, largest, Length::as64),
         largest, false, 0},
        {"empty binary frames",
         join({clientFrame(kFin | kBinary, {}), clientFrame(kFin | kBinary, small)}), small, false,
         0},
        {"several frames joined",
         join({clientFrame(kFin | kBinary, small), clientFrame(kFin | kBinary, medium)}),
         join({small, medium}), false, 0},
        {"fragments with a ping and a pong between",
         join({clientFrame(kBinary, small), clientFrame(kFin | kPing, text("are you there")),
               clientFrame(kFin | kPong, text("x")), clientFrame(kFin, medium)}),
         join({small, medium}), false, 0, true},
        {"fragments adding up to the limit",
         join({clientFrame(kBinary, pattern(kMaxMessageBytes - 1), Length::as16),
               clientFrame(kFin, pattern(1))}),
         join({pattern(kMaxMessageBytes - 1), pattern(1)}), false, 0},
        {"close with a code and reason: echoed, later bytes ignored",
         join({clientFrame(kFin | kBinary, small),
               clientFrame(kFin | kClose, closePayload(1001, "going")),
               clientFrame(kFin | kBinary, medium)}),
         small, true, 1001, false, true},
        {"close without a code",
         clientFrame(kFin | kClose, {}),
         {},
         true,
         closeCode::none,
         false,
         true},
        {"unmasked", clientFrame(kFin | kBinary, small, Length::shortest, false), {}, true, 1002},
        {"reserved bit", clientFrame(kFin | 0x40 | kBinary, small), {}, true, 1002},
        {"text", clientFrame(kFin | kText, text("hi")), {}, true, 1003},
        {"message over the limit",
         clientFrame(kFin | kBinary, pattern(kMaxMessageBytes + 1)),
         {},
         true,
         1009},
        {"fragments over the limit",
         join({clientFrame(kBinary, pattern(kMaxMessageBytes)), clientFrame(kFin, small)}),
         pattern(kMaxMessageBytes), true, 1009},
        {"continuation without a message", clientFrame(kFin, small), {}, true, 1002},
        {"new message inside another",
         join({clientFrame(kBinary, small), clientFrame(kFin | kBinary, small)}), small, true,
         1002},
        {"text inside a binary message",
         join({clientFrame(kBinary, small), clientFrame(kFin | kText, small)}), small, true, 1002},
        {"unknown opcode", clientFrame(kFin | 0x03, small), {}, true, 1002},
        {"fragmented ping", clientFrame(kPing, small), {}, true, 1002},
        {"control frame over 125 bytes", clientFrame(kFin | kPing, pattern(126)), {}, true, 1002},
        {"16-bit length not the shortest",
         clientFrame(kFin | kBinary, small, Length::as16),
         {},
         true,
         1002},
        {"64-bit length not the shortest",
         clientFrame(kFin | kBinary, medium, Length::as64),
         {},
         true,
         1002},
        {"64-bit length with its top bit",
         Bytes{kFin | kBinary, 0x80 | 127, 0x80, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4},
         {},
         true,
         1002},
        {"close of one byte", clientFrame(kFin | kClose, Bytes{0x03}), {}, true, 1002, false, true},
        {"close with a code nobody may send",
         clientFrame(kFin | kClose, closePayload(1005)),
         {},
         true,
         1002,
         false,
         true},
        {"close with a reason not UTF-8",
         clientFrame(kFin | kClose, join({closePayload(1000), Bytes{0xc3, 0x28}})),
         {},
         true,
         1007,
         false,
         true},
    };
    for (const Case& c : cases) {
        // Each case is decoded whole, a byte at a time, and in reads of 7 and 200 bytes. The
        // results must match, so the decoder keeps partial headers, masks and lengths from one
        // call to the next.
        for (std::size_t chunk : {0u, 1u, 7u, 200u}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            Outcome got = decodeAll(c.input, chunk);
            EXPECT_EQ(got.payload, c.payload);
            EXPECT_EQ(got.ended, c.ended);
            EXPECT_EQ(got.code, c.code);
            EXPECT_EQ(got.pinged, c.pinged);
            EXPECT_EQ(got.peerClosed, c.peerClosed);
            if (c.pinged) {
                EXPECT_EQ(got.pong, text("are you there"));
            }
        }
    }
}

// Server frames are unmasked, and 0x82 is FIN plus binary. Sizes up to 125 fit in the second byte,
// 126 needs the 16-bit form, and 65536 needs the 64-bit form. The returned header length must
// equal serverHeaderBytes.
TEST(WebSocketFrames, WritesServerHeaders) {
    struct Case {
        std::uint64_t size;
        Bytes header;
    };
    const std::vector<Case> cases{
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {65535, {0x82, 126, 0xff, 0xff}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0x0102030405, {0x82, 127, 0, 0, 0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        // Ten bytes is the longest server header: 2 bytes plus an 8-byte length, with no mask.
        unsigned char out[10];
        const std::size_t size = writeServerHeader(out, Opcode::binary, c.size);
        EXPECT_EQ(size, serverHeaderBytes(c.size)) << c.size;
        EXPECT_EQ(Bytes(out, out + size), c.header) << c.size;
    }
    unsigned char close[4];
    // 1009 is 0x03F1, so the close frame is 0x88 (FIN plus close), a length of 2, then 0x03 and
    // 0xF1. closeCode::none writes a close frame with an empty payload.
    ASSERT_EQ(writeClose(close, 1009), 4u);
    EXPECT_EQ(Bytes(close, close + 4), (Bytes{0x88, 2, 0x03, 0xf1}));
    ASSERT_EQ(writeClose(close, closeCode::none), 2u);
    EXPECT_EQ(Bytes(close, close + 2), (Bytes{0x88, 0}));
}

// A client's frames as appendClientFrame makes them reach the server intact; a client
// reading the server's frames refuses masked ones.
TEST(WebSocketFrames, ClientFramesRoundTripAndTheServerSideIsUnmasked) {
    // The sizes sit on each side of the 7-bit to 16-bit boundary (125 and 126) and reach the
    // 64-bit form (65536).
    for (std::size_t size : {0u, 1u, 125u, 126u, 4099u, 65536u}) {
        const Bytes payload = pattern(size);
        Bytes wire;
        appendClientFrame(wire, Opcode::binary, payload, {9, 8, 7, 6});
        for (std::size_t chunk : {0u, 3u}) {
            EXPECT_EQ(decodeAll(wire, chunk).payload, payload) << size << " in reads of " << chunk;
        }

        Bytes fromServer(serverHeaderBytes(size));
        writeServerHeader(fromServer.data(), Opcode::binary, size);
        fromServer.insert(fromServer.end(), payload.begin(), payload.end());
        // A decoder marked From::server accepts the unmasked frames a client reads.
        ClientFrames client(ClientFrames::From::server);
        auto decoded = client.decode(fromServer);
        EXPECT_EQ(Bytes(fromServer.begin(), fromServer.begin() + decoded.payload), payload) << size;
        EXPECT_FALSE(decoded.ended);
        ClientFrames strict(ClientFrames::From::server);
        // The same decoder ends at once on the masked client frames and replies with
        // protocolError.
        EXPECT_TRUE(strict.decode(wire).ended) << "masked, from the server";
        EXPECT_EQ(strict.replyCode(), closeCode::protocolError);
    }
}
