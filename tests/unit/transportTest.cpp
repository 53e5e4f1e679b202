#include <gtest/gtest.h>

#include "core/Session.h"
#include "core/cryptography/transport.h"

namespace {

struct Keys {
    std::array<unsigned char, 32> key{};
    NonceCounter nonce{};
    Keys() { randombytes_buf(key.data(), key.size()); }
};

}  // namespace

TEST(Transport, SealAddsATagAndOpensBack) {
    Keys k;
    for (std::size_t size : {0u, 1u, 37u, 2032u}) {
        Bytes plain(size, 0x42);
        Bytes sealed = encrypt(plain, k.key.data(), k.nonce.data());
        ASSERT_EQ(sealed.size(), size + 16);
        EXPECT_EQ(decrypt(sealed, k.key.data(), k.nonce.data()), plain);
    }
}

TEST(Transport, SameCounterSameBytesNextCounterDifferent) {
    Keys k;
    Bytes plain{1, 2, 3};
    Bytes a = encrypt(plain, k.key.data(), k.nonce.data());
    EXPECT_EQ(a, encrypt(plain, k.key.data(), k.nonce.data()));
    advanceCounter(k.nonce.data());
    EXPECT_NE(a, encrypt(plain, k.key.data(), k.nonce.data()));
}

TEST(Transport, AnythingAlteredDoesNotOpen) {
    Keys k;
    Bytes sealed = encrypt(Bytes(40, 7), k.key.data(), k.nonce.data());
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes altered = sealed;
        altered[i] ^= 1;
        EXPECT_TRUE(decrypt(altered, k.key.data(), k.nonce.data()).empty()) << i;
    }
    NonceCounter ahead = k.nonce;
    advanceCounter(ahead.data());
    EXPECT_TRUE(decrypt(sealed, k.key.data(), ahead.data()).empty());
    for (std::size_t n = 0; n < 16; ++n) {
        EXPECT_TRUE(decrypt(Bytes(n, 0), k.key.data(), k.nonce.data()).empty());
    }
}

TEST(Transport, CounterIsLittleEndianAcross192Bits) {
    NonceCounter counter{};
    for (int i = 0; i < 256; ++i) advanceCounter(counter.data());
    EXPECT_EQ(counter[0], 0);
    EXPECT_EQ(counter[1], 1);
    for (int i = 256; i < 65536; ++i) advanceCounter(counter.data());
    EXPECT_EQ(counter[0], 0);
    EXPECT_EQ(counter[1], 0);
    EXPECT_EQ(counter[2], 1);
}
