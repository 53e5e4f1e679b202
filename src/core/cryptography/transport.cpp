/*
 * Wraps libsodium's XChaCha20-Poly1305 IETF AEAD with no additional data. It offers raw calls,
 * bool-returning forms that write into caller storage, and Bytes-returning forms that size the
 * result themselves. Each sealed message is its plaintext followed by a 16-byte tag, and the nonce
 * is supplied and advanced by the caller.
 */
#include "core/cryptography/transport.h"

int crypto_chacha(unsigned char* ciphertext, unsigned long long& chipertextLen,
                  const unsigned char* message, unsigned long long messageLen,
                  const unsigned char* nonce, const unsigned char* key) {
    return crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext, &chipertextLen, message,
                                                      messageLen, nullptr, 0, nullptr, nonce, key);
}

int crypto_chacha_open(unsigned char* message, unsigned long long& messageLen,
                       const unsigned char* ciphertext, unsigned long long ciphertextLen,
                       const unsigned char* nonce, const unsigned char* key) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt(message, &messageLen, nullptr, ciphertext,
                                                      ciphertextLen, nullptr, 0, nonce, key);
}

bool sealInto(unsigned char* out, const unsigned char* message, std::size_t messageLen,
              const unsigned char* nonce, const unsigned char* key) {
    unsigned long long sealedLen = 0;
    // The sealed length is always messageLen + kTagSize, so the reported length is not needed.
    return crypto_chacha(out, sealedLen, message, messageLen, nonce, key) == 0;
}

bool openInto(unsigned char* out, const unsigned char* ciphertext, std::size_t ciphertextLen,
              const unsigned char* nonce, const unsigned char* key) {
    // Anything shorter than a tag cannot be a ciphertext.
    if (ciphertextLen < kTagSize) return false;
    unsigned long long openedLen = 0;
    return crypto_chacha_open(out, openedLen, ciphertext, ciphertextLen, nonce, key) == 0;
}

Bytes encrypt(const Bytes& data, const unsigned char* txKey, unsigned char* nonce) {
    // Even empty data seals to 16 bytes, so an empty result from encrypt always means failure. For
    // example, 10 bytes seal to 26.
    Bytes sealed(data.size() + kTagSize);
    if (!sealInto(sealed.data(), data.data(), data.size(), nonce, txKey)) return {};
    return sealed;
}

Bytes decrypt(const Bytes& encryptedData, const unsigned char* rxKey, unsigned char* nonce) {
    if (encryptedData.size() < kTagSize) return {};
    // A 16-byte input opens to empty data, so an empty result from decrypt can mean either success
    // or failure.
    Bytes opened(encryptedData.size() - kTagSize);
    if (!openInto(opened.data(), encryptedData.data(), encryptedData.size(), nonce, rxKey)) {
        return {};
    }
    return opened;
}
