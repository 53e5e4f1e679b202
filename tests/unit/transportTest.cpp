/*
 * Tests the sealing functions through Keys, which holds a random 32-byte key and a counter that
 * starts at zero and calls sealInto and openInto as the session loops do. The tests check the
 * 16-byte tag overhead and that output depends only on key, counter and bytes. They also check
 * that any altered byte, a wrong counter or too short an input fails, that encrypt and decrypt
 * agree with the raw forms, and that advanceCounter carries from byte to byte.
 */
#include <gtest/gtest.h>

#include "core/Session.h"
#include "core/cryptography/transport.h"

#include <optional>

namespace {

struct Keys {
    std::array<unsigned char, 32> key{};
    NonceCounter nonce{};
    Keys() { randombytes_buf(key.data(), key.size()); }

    // Through the functions the session loops call.
    Bytes seal(const Bytes& plain, const NonceCounter& n) const {
        Bytes sealed(plain.size() + kTagSize);
        EXPECT_TRUE(sealInto(sealed.data(), plain.data(), plain.size(), n.data(), key.data()));
        return sealed;
    }
    Bytes seal(const Bytes& plain) const { return seal(plain, nonce); }
    std::optional<Bytes> open(const Bytes& sealed, const NonceCounter& n) const {
        // Input shorter than the tag gets an empty output buffer, so openInto can refuse it and
        // the size never wraps below zero.
        Bytes plain(sealed.size() >= kTagSize ? sealed.size() - kTagSize : 0);
        if (!openInto(plain.data(), sealed.data(), sealed.size(), n.data(), key.data())) {
            return std::nullopt;
        }
        return plain;
    }
    std::optional<Bytes> open(const Bytes& sealed) const { return open(sealed, nonce); }
};

}  // namespace

TEST(Transport, SealAddsATagAndOpensBack) {
    Keys k;
    for (std::size_t size : {0u, 1u, 37u, 2032u}) {
        Bytes plain(size, 0x42);
        Bytes sealed = k.seal(plain);
        // The sealed form is always the plaintext plus a 16-byte tag, even when the plaintext is
        // empty.
        ASSERT_EQ(sealed.size(), size + 16);
        EXPECT_EQ(k.open(sealed), plain);
    }
}

TEST(Transport, SameCounterSameBytesNextCounterDifferent) {
    Keys k;
    Bytes plain{1, 2, 3};
    Bytes a = k.seal(plain);
    // Sealing is deterministic: the same key, counter and plaintext give the same bytes, so only a
    // new counter changes the output.
    EXPECT_EQ(a, k.seal(plain));
    advanceCounter(k.nonce.data());
    EXPECT_NE(a, k.seal(plain));
}

TEST(Transport, AnythingAlteredDoesNotOpen) {
    Keys k;
    Bytes sealed = k.seal(Bytes(40, 7));
    // Each byte in turn has its low bit flipped, tag bytes included, and every one of these must
    // fail to open.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes altered = sealed;
        altered[i] ^= 1;
        EXPECT_FALSE(k.open(altered)) << i;
    }
    NonceCounter ahead = k.nonce;
    advanceCounter(ahead.data());
    EXPECT_FALSE(k.open(sealed, ahead));
    // Every length from 0 to 15 is shorter than a tag and must be refused.
    for (std::size_t n = 0; n < 16; ++n) EXPECT_FALSE(k.open(Bytes(n, 0))) << n;
}

// The vector forms keep their contract: the same bytes, and empty for every failure.
TEST(Transport, VectorFormsWrapTheSameSealing) {
    Keys k;
    Bytes plain{9, 8, 7};
    Bytes sealed = encrypt(plain, k.key.data(), k.nonce.data());
    EXPECT_EQ(sealed, k.seal(plain));
    EXPECT_EQ(decrypt(sealed, k.key.data(), k.nonce.data()), plain);
    sealed[0] ^= 1;
    EXPECT_TRUE(decrypt(sealed, k.key.data(), k.nonce.data()).empty());
    // Fifteen bytes is one short of a tag. decrypt reports this failure, like a bad tag, by
    // returning an empty vector.
    EXPECT_TRUE(decrypt(Bytes(15, 0), k.key.data(), k.nonce.data()).empty());
}

TEST(Transport, CounterIsLittleEndianAcross192Bits) {
    NonceCounter counter{};
    // The low byte comes first. After 256 steps byte 0 wraps to 0 and carries 1 into byte 1. After
    // 65536 steps in all, bytes 0 and 1 have both wrapped and byte 2 holds 1.
    for (int i = 0; i < 256; ++i) advanceCounter(counter.data());
    EXPECT_EQ(counter[0], 0);
    EXPECT_EQ(counter[1], 1);
    for (int i = 256; i < 65536; ++i) advanceCounter(counter.data());
    EXPECT_EQ(counter[0], 0);
    EXPECT_EQ(counter[1], 0);
    EXPECT_EQ(counter[2], 1);
}
