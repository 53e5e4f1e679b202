// The frame splitter over arbitrary chunking: the first byte of each step says how much of
// the rest arrives in that read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "network/client/frameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FrameReader reader;
    std::span<const unsigned char> input(data, size);
    std::size_t frames = 0;
    while (!input.empty()) {
        std::size_t take = std::min<std::size_t>(input.size() - 1, input[0] * 16u + 1);
        std::span<const unsigned char> chunk = input.subspan(1, take);
        input = input.subspan(1 + take);
        reader.feed(chunk);
        std::span<const unsigned char> body;
        for (;;) {
            FrameReader::Status status = reader.next(body);
            if (status == FrameReader::Status::tooLarge) return 0;
            if (status == FrameReader::Status::incomplete) break;
            if (body.size() > kMaxFrameBodySize) __builtin_trap();
            ++frames;
        }
        reader.keepRest();
        reader.keepRest();  // idempotent
    }
    return 0;
}
