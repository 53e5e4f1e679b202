#include "core/cryptography/transport.h"

int crypto_chacha(unsigned char* ciphertext, unsigned long long& chipertextLen,
                  const unsigned char* message, unsigned long long messageLen, unsigned char* nonce,
                  const unsigned char* key) {
    return crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext, &chipertextLen, message,
                                                      messageLen, nullptr, 0, nullptr, nonce, key);
}

int crypto_chacha_open(unsigned char* message, unsigned long long& messageLen,
                       const unsigned char* ciphertext, unsigned long long ciphertextLen,
                       const unsigned char* nonce, const unsigned char* key) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt(message, &messageLen, nullptr, ciphertext,
                                                      ciphertextLen, nullptr, 0, nonce, key);
}

Bytes encrypt(const Bytes& data, const unsigned char* txKey, unsigned char* nonce) {
    Bytes encryptedData(data.size() + kTagSize);
    unsigned long long encryptedSize = 0;
    if (crypto_chacha(encryptedData.data(), encryptedSize, data.data(), data.size(), nonce,
                      txKey) != 0) {
        return {};
    }
    encryptedData.resize(encryptedSize);
    return encryptedData;
}

Bytes decrypt(const Bytes& encryptedData, const unsigned char* rxKey, unsigned char* nonce) {
    if (encryptedData.size() < kTagSize) return {};
    Bytes decryptedData(encryptedData.size() - kTagSize);
    unsigned long long decryptedSize = 0;
    if (crypto_chacha_open(decryptedData.data(), decryptedSize, encryptedData.data(),
                           encryptedData.size(), nonce, rxKey) != 0) {
        return {};
    }
    decryptedData.resize(decryptedSize);
    return decryptedData;
}

bool sealInto(unsigned char* out, const unsigned char* message, std::size_t messageLen,
              const unsigned char* nonce, const unsigned char* key) {
    return crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, message, messageLen, nullptr, 0,
                                                      nullptr, nonce, key) == 0;
}

bool openInto(unsigned char* out, const unsigned char* ciphertext, std::size_t ciphertextLen,
              const unsigned char* nonce, const unsigned char* key) {
    if (ciphertextLen < kTagSize) return false;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, ciphertext,
                                                      ciphertextLen, nullptr, 0, nonce, key) == 0;
}
