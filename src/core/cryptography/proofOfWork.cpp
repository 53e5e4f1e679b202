/*
 * Accepts an Initial when the unkeyed generic hash of all its 101 bytes, proofOfWork included,
 * begins with kProofZeroBytes zero bytes.
 */
#include "core/cryptography/proofOfWork.h"

bool proofOfWortk(const Initial& t) {
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(&t), kInitialSize,
                       nullptr, 0);
    for (std::size_t i = 0; i < kProofZeroBytes; ++i) {
        if (hash[i] != 0) return false;
    }
    return true;
}
