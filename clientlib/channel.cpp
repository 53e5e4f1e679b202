/*
 * Holds one session's two keys and two nonce counters, turning packets into sealed,
 * length-prefixed frames and sealed frame bodies back into packets. Each frame sealed uses the
 * send counter once and each frame opened uses the receive counter once, so both ends must handle
 * frames in the same order; every call reuses scratch_, so calls must not overlap.
 */
#include "clientlib/channel.h"

#include <cstring>

#include "core/cryptography/transport.h"

namespace relay {

// Copies both keys in, then wipes the caller's copies in `keys`.
Channel::Channel(SessionKeys& keys) {
    std::memcpy(rx_.data(), keys.rx.data(), rx_.size());
    std::memcpy(tx_.data(), keys.tx.data(), tx_.size());
    keys.rx.wipe();
    keys.tx.wipe();
}

Bytes Channel::sealFrame(typeOfMessage type, const PublicKey& key,
                         std::span<const unsigned char> body) {
    Bytes out;
    appendFrame(out, type, key, body);
    return out;
}

void Channel::appendFrame(Bytes& out, typeOfMessage type, const PublicKey& key,
                          std::span<const unsigned char> body) {
    scratch_.clear();
    appendPacket(scratch_, type, key.data(), body.data(), body.size());
    // The prefix counts the sealed bytes (packet plus kTagSize), not itself: a 10-byte packet gets
    // a prefix of 10 + kTagSize.
    std::size_t sealedSize = scratch_.size() + kTagSize;
    std::size_t at = out.size();
    out.resize(at + kFrameLengthSize + sealedSize);
    storeBigEndian32(out.data() + at, static_cast<std::uint32_t>(sealedSize));
    sealInto(out.data() + at + kFrameLengthSize, scratch_.data(), scratch_.size(),
             txCounter_.data(), tx_.data());
    advanceCounter(txCounter_.data());
}

std::optional<Packet> Channel::openFrame(std::span<const unsigned char> sealed) {
    // Sized to the plaintext the body would hold; a body shorter than the tag leaves zero bytes.
    scratch_.resize(sealed.size() >= kTagSize ? sealed.size() - kTagSize : 0);
    bool opened =
        openInto(scratch_.data(), sealed.data(), sealed.size(), rxCounter_.data(), rx_.data());
    // Advanced before the result is checked, so the receive counter stays in step with the frames
    // the server sent.
    advanceCounter(rxCounter_.data());
    if (!opened) return std::nullopt;
    Packet packet(scratch_.data(), scratch_.size());
    // Plaintext too short for a packet header, or carrying type 0, is refused like a frame that
    // did not open.
    if (scratch_.size() < kPacketHeaderSize || packet.type == typeOfMessage{0}) return std::nullopt;
    return packet;
}

}  // namespace relay
