#pragma once
// The [keys] table that holds an Ed25519 identity as hexadecimal: the server's
// configuration.toml and a client's identity file share it, so one reader and one writer
// serve both.

#include <toml++/toml.h>

#include "common/bytes.h"
#include "common/secret.h"

constexpr std::size_t kIdentitySecretSize = 64;  // libsodium's form: seed, then public key
using IdentitySecret = Secret<kIdentitySecretSize>;

enum class KeyFileStatus {
    ok,
    missing,    // no [keys] table, or public/private absent or not strings
    malformed,  // present, but not 64 and 128 hexadecimal digits
};

// Decodes keys.public and keys.private; on failure the outputs hold nothing of the file.
KeyFileStatus readIdentityKeys(const toml::table& root, PublicKey& publicKey,
                               IdentitySecret& secretKey);

toml::table identityKeysTable(const PublicKey& publicKey, const IdentitySecret& secretKey);
