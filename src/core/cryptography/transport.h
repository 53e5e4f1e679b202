#pragma once
// Frame bodies sealed with XChaCha20-Poly1305 (IETF, combined); the nonce is a per-direction
// counter, advanced by the caller once per frame.

#include <sodium.h>

#include <cstddef>

#include "common/bytes.h"

constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;  // 16
static_assert(kTagSize == 16);

int crypto_chacha(unsigned char* ciphertext, unsigned long long& chipertextLen,
                  const unsigned char* message, unsigned long long messageLen,
                  const unsigned char* nonce, const unsigned char* key);
int crypto_chacha_open(unsigned char* message, unsigned long long& messageLen,
                       const unsigned char* ciphertext, unsigned long long ciphertextLen,
                       const unsigned char* nonce, const unsigned char* key);

// What the session loops call: seals into caller storage of messageLen + kTagSize bytes;
// false on failure.
bool sealInto(unsigned char* out, const unsigned char* message, std::size_t messageLen,
              const unsigned char* nonce, const unsigned char* key);
// Opens into caller storage of ciphertextLen - kTagSize bytes; false when it does not verify.
bool openInto(unsigned char* out, const unsigned char* ciphertext, std::size_t ciphertextLen,
              const unsigned char* nonce, const unsigned char* key);

// The same two over owned vectors, allocating the result; empty on failure.
Bytes encrypt(const Bytes& data, const unsigned char* txKey, unsigned char* nonce);
Bytes decrypt(const Bytes& encryptedData, const unsigned char* rxKey, unsigned char* nonce);

inline void advanceCounter(unsigned char* counter) {
    sodium_increment(counter, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
}
