#pragma once
// The [keys] table that holds an Ed25519 identity as hexadecimal: the server's
// configuration.toml and a client's identity file share it, so one reader and one writer
// serve both.

#include "common/bytes.h"
#include "common/secret.h"
#include "common/tomlText.h"

constexpr std::size_t kIdentitySecretSize = 64;  // libsodium's form: seed, then public key
using IdentitySecret = Secret<kIdentitySecretSize>;

enum class KeyFileStatus {
    ok,
    missing,     // no [keys] table, or public/private absent or not strings
    malformed,   // present, but not 64 and 128 hexadecimal digits
    mismatched,  // well formed, but the public key is not the private key's
};

// The largest key file read; a configuration is a few hundred bytes.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// A key file that exists but cannot be read (no permission, a directory, an I/O error, over
// kMaxKeyFileBytes): unlike text that does not parse, it says nothing about the keys inside,
// so nothing may replace it.
class KeyFileUnreadable : public toml::parse_error {
  public:
    explicit KeyFileUnreadable(const std::string& why)
        : toml::parse_error(why.c_str(), toml::source_position{}) {}
};

// Parses a key file as TOML (parseTomlText). The bytes are read here (at most
// kMaxKeyFileBytes) and wiped afterwards, as they hold a private key. Throws
// toml::parse_error: KeyFileUnreadable for a file that exists and cannot be read, the
// parser's own description for a missing one.
toml::table parseKeyFile(const std::string& path);
// The same over bytes already read; `path` names them in errors.
toml::table parseKeyText(std::string_view text, const std::string& path);

// Decodes keys.public and keys.private; on failure the outputs hold nothing of the file.
KeyFileStatus readIdentityKeys(const toml::table& root, PublicKey& publicKey,
                               IdentitySecret& secretKey);

toml::table identityKeysTable(const PublicKey& publicKey, const IdentitySecret& secretKey);
