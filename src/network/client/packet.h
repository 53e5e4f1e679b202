#pragma once
// The application packet inside each frame, and the frame that carries it.

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

enum class typeOfMessage : std::uint8_t {
    PERSONAL = 1,
    BROADCAST = 2,
    // Client to server: how many RECIVED packets the client has handled on this session.
    ACKNOWLEDGE = 3,
    RECIVED = 161,
    // Server to client, only to sessions that acknowledge: what became of their PERSONALs.
    STATUS = 162,
};

constexpr std::size_t kPacketHeaderSize = 37;  // type, key, big-endian body length
constexpr std::size_t kFrameLengthSize = 4;
// Largest sealed body a client may announce; bounds what one frame can make us allocate.
constexpr std::size_t kMaxFrameBodySize = 2048;

struct Packet {
    Packet() = default;
    Packet(typeOfMessage t, const unsigned char* pubKey, Bytes dataVec);
    // Decodes; anything malformed gives the default packet.
    explicit Packet(const Bytes& bytes);
    Packet(const unsigned char* bytes, std::size_t length);

    Bytes serialize() const;
    // Appends the encoding to `out`.
    void serializeInto(Bytes& out) const;

    typeOfMessage type = typeOfMessage{0};
    PublicKey publicKey{};
    std::uint32_t size = 0;  // the four wire bytes as held: network byte order
    Bytes data;
};

// Appends a packet encoding built from its parts, without a Packet in between.
void appendPacket(Bytes& out, typeOfMessage type, const unsigned char* publicKey,
                  const unsigned char* body, std::size_t bodyLength);
