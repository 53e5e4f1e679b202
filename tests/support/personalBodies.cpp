/*
 * Seals personal bodies with libsodium public-key boxes, converting both Ed25519 identity keys to
 * Curve25519 first. sealVersion1 is the base seal. sealRaw puts one outer version byte before it.
 * sealVersion2 and sealVersion3 build a plaintext of the two public keys, big-endian counters and
 * the text, then seal it through sealRaw. plainV4 only builds a plaintext and leaves sealing to
 * the caller.
 */
#include "support/personalBodies.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

void putBigEndian(std::string& out, std::uint64_t value) {
    // Writes the most significant byte first: 258 becomes 00 00 00 00 00 00 01 02.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (56 - 8 * i));
}

std::string keysOf(const PublicKey& sender, const PublicKey& recipient) {
    std::string keys(sender.begin(), sender.end());
    keys.append(recipient.begin(), recipient.end());
    return keys;
}

}  // namespace

Bytes sealVersion1(std::string_view plain, const relay::Identity& from, const PublicKey& to) {
    PublicKey recipient;
    // EXPECT_EQ marks the test failed but lets sealing go on.
    EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(recipient.data(), to.data()), 0);
    SecretKey32 sender;
    crypto_sign_ed25519_sk_to_curve25519(sender.data(), from.secretKey.data());
    Bytes body(crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain.size());
    // The nonce is random, so sealing the same plain twice gives different bodies.
    randombytes_buf(body.data(), crypto_box_NONCEBYTES);
    // The MAC and the ciphertext follow the nonce, which is the receiver's only source for it.
    EXPECT_EQ(crypto_box_easy(body.data() + crypto_box_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              body.data(), recipient.data(), sender.data()),
              0);
    return body;
}

Bytes sealRaw(unsigned char outer, std::string_view plain, const relay::Identity& from,
              const PublicKey& to) {
    Bytes body{outer};
    Bytes sealed = sealVersion1(plain, from, to);
    body.insert(body.end(), sealed.begin(), sealed.end());
    return body;
}

Bytes sealVersion2(std::string_view text, const relay::Identity& from, const PublicKey& to,
                   std::uint64_t counter) {
    // The plaintext is the sender key, the recipient key, an 8-byte counter, then the text.
    std::string plain = keysOf(from.publicKey, to);
    putBigEndian(plain, counter);
    plain += text;
    return sealRaw(2, plain, from, to);
}

Bytes sealVersion3(std::string_view text, const relay::Identity& from, const PublicKey& to,
                   const relay::Stamp& stamp) {
    std::string plain = keysOf(from.publicKey, to);
    putBigEndian(plain, stamp.device);
    putBigEndian(plain, stamp.counter);
    plain += text;
    return sealRaw(3, plain, from, to);
}

std::string plainV4(unsigned char version, unsigned char kind, const PublicKey& sender,
                    const PublicKey& recipient, const relay::Stamp& stamp, std::string_view rest) {
    // The version and kind bytes come before the keys, inside the plaintext rather than outside
    // the seal.
    std::string plain{static_cast<char>(version), static_cast<char>(kind)};
    plain += keysOf(sender, recipient);
    putBigEndian(plain, stamp.device);
    putBigEndian(plain, stamp.counter);
    plain += rest;
    return plain;
}
