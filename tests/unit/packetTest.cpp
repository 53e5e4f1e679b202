/*
 * Checks the packet wire form and its decoding: one type byte, a 32-byte public key, a four-byte
 * big-endian body length and then the body, 37 header bytes in all. appendPacket and
 * Packet::serialize give the same bytes, and a decode keeps every field. Input too short for its
 * header or for its declared body decodes to a default packet.
 */
#include <gtest/gtest.h>

#include "network/client/packet.h"

namespace {

PublicKey keyOf(unsigned char fill) {
    PublicKey key;
    key.fill(fill);
    return key;
}

}  // namespace

TEST(Packet, EncodesTypeKeyBigEndianLengthAndBody) {
    Bytes body(258, 0x55);
    Bytes wire{0xee};  // appends after what is there
    appendPacket(wire, typeOfMessage::PERSONAL, keyOf(7).data(), body.data(), body.size());
    // Dropping the leading 0xee leaves only what appendPacket wrote.
    wire.erase(wire.begin());
    ASSERT_EQ(wire.size(), 37u + 258u);
    EXPECT_EQ(wire, Packet(typeOfMessage::PERSONAL, keyOf(7).data(), body).serialize());
    EXPECT_EQ(wire[0], 1);
    EXPECT_EQ(wire[1], 7);
    EXPECT_EQ(wire[32], 7);
    // The body length 258 is 0x0102, so the four length bytes are 0, 0, 1, 2.
    EXPECT_EQ((Bytes{wire[33], wire[34], wire[35], wire[36]}), (Bytes{0, 0, 1, 2}));
    EXPECT_EQ(wire[37], 0x55);
}

TEST(Packet, RoundTripKeepsEveryField) {
    for (std::size_t size : {0u, 1u, 1995u}) {
        Packet original(typeOfMessage::RECIVED, keyOf(9).data(), Bytes(size, 0xab));
        Packet decoded(original.serialize());
        EXPECT_EQ(decoded.type, original.type);
        EXPECT_EQ(decoded.publicKey, original.publicKey);
        EXPECT_EQ(decoded.size, original.size);
        EXPECT_EQ(decoded.data, original.data);
    }
}

TEST(Packet, MalformedInputDecodesToTheDefaultPacket) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // 37 header bytes and 9 body bytes; byte 36 is the low byte of the length field.
    Bytes shortBody(37 + 9, 0x11);
    shortBody[0] = 2;
    shortBody[36] = 10;  // announces 10 body bytes, 9 follow
    std::vector<Case> cases{{"empty", {}}, {"36 bytes", Bytes(36, 1)}, {"short body", shortBody}};
    for (const auto& c : cases) {
        Packet packet(c.bytes);
        EXPECT_EQ(packet.type, typeOfMessage{0}) << c.name;
        EXPECT_EQ(packet.publicKey, PublicKey{}) << c.name;
        EXPECT_EQ(packet.size, 0u) << c.name;
        EXPECT_TRUE(packet.data.empty()) << c.name;
    }
}

// Type 7 is kept as the number it is, and serialize writes back only the header and the one
// declared body byte, 38 bytes in all.
TEST(Packet, UnknownTypesAndTrailingBytes) {
    Bytes bytes(37, 0);
    bytes[0] = 7;
    bytes[36] = 1;
    bytes.push_back(0xee);
    bytes.push_back(0xff);  // after the declared body: ignored
    Packet packet(bytes);
    EXPECT_EQ(static_cast<int>(packet.type), 7);
    EXPECT_EQ(packet.data, Bytes{0xee});
    EXPECT_EQ(packet.serialize().size(), 38u);
}
