#pragma once
// An identity file whose private key is sealed under a passphrase:
//
//   # relay identity: the private key is sealed under a passphrase
//   [keys]
//   public = '<64 hexadecimal digits>'
//
//   [sealed]
//   kdf = 'argon2id13'
//   ops = '2'             crypto_pwhash opslimit, 1 to 16
//   mem = '67108864'      memlimit in bytes, 8 KiB to 1 GiB
//   salt = '<32 hexadecimal digits>'
//   nonce = '<48 hexadecimal digits>'
//   private = '<160 hexadecimal digits>'
//
// key = crypto_pwhash(32 bytes, the passphrase's bytes, salt, ops, mem, Argon2id 1.3)
// private = crypto_aead_xchacha20poly1305_ietf_encrypt(64-byte secret key, additional data:
//           the 32-byte public key, nonce, key)
//
// Binding the public key as additional data means a file whose public key was swapped does
// not open at all. The limits are read from the file within bounds, so a file cannot make
// the client spend more than 16 passes over 1 GiB.

#include <cstddef>
#include <string>
#include <string_view>

#include "clientlib/identity.h"
#include "common/bytes.h"
#include "common/keyFile.h"

namespace relay {

struct SealingLimits {
    unsigned long long ops = 2;   // passes
    std::size_t mem = 64u << 20;  // bytes
};
// What files are written with: libsodium's interactive limits for Argon2id.
constexpr SealingLimits kInteractiveLimits{2, 64u << 20};

// Whether the parsed file holds a [sealed] table (and so no private key in the clear).
bool isSealedIdentity(const toml::table& root);

// The whole file, sealed under `passphrase` with a fresh salt and nonce.
std::string sealedIdentityText(const PublicKey& publicKey, const IdentitySecret& secretKey,
                               std::string_view passphrase,
                               const SealingLimits& limits = kInteractiveLimits);

// Checks every field first, then asks for the passphrase (wiping it after use) and opens
// the private key. Throws ClientError, one line naming `path`; on failure the outputs hold
// nothing of the file.
void openSealedIdentity(const toml::table& root, const std::string& path,
                        const PassphrasePrompt& ask, PublicKey& publicKey,
                        IdentitySecret& secretKey);

}  // namespace relay
