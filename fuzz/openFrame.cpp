// Opening frame bodies under a session key with any counter: the first 24 bytes are the
// counter, the rest the sealed body. Whatever opens must seal back to the same bytes, and
// the counter must step exactly as a little-endian number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cryptography/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kCounter = 24;
    if (size < kCounter) return 0;
    unsigned char key[32];
    std::memset(key, 7, sizeof key);
    unsigned char counter[kCounter];
    std::memcpy(counter, data, kCounter);
    const unsigned char* body = data + kCounter;
    std::size_t bodySize = size - kCounter;

    std::vector<unsigned char> plain(bodySize >= kTagSize ? bodySize - kTagSize : 0);
    if (openInto(plain.data(), body, bodySize, counter, key)) {
        std::vector<unsigned char> sealed(bodySize);
        if (!sealInto(sealed.data(), plain.data(), plain.size(), counter, key)) __builtin_trap();
        if (std::memcmp(sealed.data(), body, bodySize) != 0) __builtin_trap();
    }
    // A fresh seal always opens.
    std::vector<unsigned char> sealed(bodySize + kTagSize), opened(bodySize);
    if (!sealInto(sealed.data(), body, bodySize, counter, key)) __builtin_trap();
    if (!openInto(opened.data(), sealed.data(), sealed.size(), counter, key)) __builtin_trap();

    unsigned char next[kCounter];
    std::memcpy(next, counter, kCounter);
    advanceCounter(next);
    unsigned carry = 1;
    for (std::size_t i = 0; i < kCounter; ++i) {
        unsigned sum = counter[i] + carry;
        if (next[i] != static_cast<unsigned char>(sum)) __builtin_trap();
        carry = sum >> 8;
    }
    return 0;
}
