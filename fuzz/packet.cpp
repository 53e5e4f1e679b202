// The packet decoder: a packet that decodes re-encodes to the bytes it came from (up to its
// declared length); one that does not decode is left empty.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "network/client/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Packet packet(data, size);
    bool whole =
        size >= kPacketHeaderSize && loadBigEndian32(data + 33) <= size - kPacketHeaderSize;
    if (!whole) {
        if (!packet.data.empty() || packet.type != typeOfMessage{0}) __builtin_trap();
        return 0;
    }
    Bytes again;
    appendPacket(again, packet.type, packet.publicKey.data(), packet.data.data(),
                 packet.data.size());
    if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) {
        __builtin_trap();
    }
    return 0;
}
