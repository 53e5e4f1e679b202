/*
 * Encodes and decodes the packet header followed by its body. The header is the type byte, the key
 * at offset 1 and the big-endian body length at offset 33. Decoding checks both the header and the
 * announced length before copying anything, and otherwise leaves the default packet. Encoding goes
 * through appendPacket, which writes into the caller's buffer.
 */
#include "network/client/packet.h"

#include <arpa/inet.h>

#include <cstring>

Packet::Packet(typeOfMessage t, const unsigned char* pubKey, Bytes dataVec)
    : type(t), size(htonl(static_cast<std::uint32_t>(dataVec.size()))), data(std::move(dataVec)) {
    std::memcpy(publicKey.data(), pubKey, publicKey.size());
}

Packet::Packet(const Bytes& bytes) : Packet(bytes.data(), bytes.size()) {}

Packet::Packet(const unsigned char* bytes, std::size_t length) {
    if (length < kPacketHeaderSize) return;
    std::size_t bodyLength = loadBigEndian32(bytes + 33);
    // Subtracting first avoids overflow. A length claiming more bytes than follow leaves the
    // default packet, with type 0.
    if (length - kPacketHeaderSize < bodyLength) return;
    type = static_cast<typeOfMessage>(bytes[0]);
    std::memcpy(publicKey.data(), bytes + 1, publicKey.size());
    std::memcpy(&size, bytes + 33, sizeof size);
    data.assign(bytes + kPacketHeaderSize, bytes + kPacketHeaderSize + bodyLength);
}

Bytes Packet::serialize() const {
    Bytes out;
    out.reserve(kPacketHeaderSize + data.size());
    serializeInto(out);
    return out;
}

void Packet::serializeInto(Bytes& out) const {
    appendPacket(out, type, publicKey.data(), data.data(), data.size());
}

void appendPacket(Bytes& out, typeOfMessage type, const unsigned char* publicKey,
                  const unsigned char* body, std::size_t bodyLength) {
    std::size_t at = out.size();
    // Resizes once and writes in place, so several packets can be batched into one buffer. For
    // example, 100 bytes already held plus a 10-byte body grows the buffer to 147.
    out.resize(at + kPacketHeaderSize + bodyLength);
    unsigned char* p = out.data() + at;
    p[0] = static_cast<unsigned char>(type);
    std::memcpy(p + 1, publicKey, kPublicKeySize);
    storeBigEndian32(p + 33, static_cast<std::uint32_t>(bodyLength));
    if (bodyLength > 0) std::memcpy(p + kPacketHeaderSize, body, bodyLength);
}
