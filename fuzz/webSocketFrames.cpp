// The frame parser over arbitrary bytes and chunking, from either side: the first byte of
// each step says how much of the rest arrives in that read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "network/web/webSocketFrames.h"

namespace {

void decodeAll(const std::uint8_t* data, std::size_t size, webSocket::ClientFrames::From from) {
    webSocket::ClientFrames frames(from);
    std::vector<unsigned char> input(data, data + size);
    std::span<unsigned char> rest(input);
    while (!rest.empty()) {
        std::size_t take = std::min<std::size_t>(rest.size() - 1, rest[0] * 16u + 1);
        std::span<unsigned char> chunk = rest.subspan(1, take);
        rest = rest.subspan(1 + take);
        const bool endedBefore = frames.ended();
        auto decoded = frames.decode(chunk);
        if (decoded.payload > chunk.size()) __builtin_trap();
        if (endedBefore && (decoded.payload != 0 || decoded.pinged)) __builtin_trap();
        if (decoded.ended != frames.ended()) __builtin_trap();
        if (frames.pong().size() > webSocket::kMaxControlPayload) __builtin_trap();
    }
    unsigned char out[webSocket::kMaxControlFrameBytes];
    if (frames.ended() && webSocket::writeClose(out, frames.replyCode()) > 4) __builtin_trap();
}

}  // namespace

// Both sides' decoders: the server's (masked frames) and a client's (unmasked).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decodeAll(data, size, webSocket::ClientFrames::From::client);
    decodeAll(data, size, webSocket::ClientFrames::From::server);
    return 0;
}
