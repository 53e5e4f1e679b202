/*
 * Key file bytes are read under a size bound, parsed as TOML, and then zeroed. The hexadecimal
 * [keys] pair is checked by deriving the public key from the private seed. Failed checks leave
 * both outputs zeroed, and identityKeysTable writes the pair back as digits.
 */
#include "common/keyFile.h"

#include <sodium.h>

#include <string>

#include "common/fdio.h"
#include "common/hex.h"

toml::table parseKeyFile(const std::string& path) {
    Bytes bytes;
    std::string failure;
    ReadStatus status = readWholeFile(path, bytes, failure, kMaxKeyFileBytes);
    if (status == ReadStatus::missing) return toml::parse_file(path);  // throws its own words
    if (status == ReadStatus::failed) {
        throw KeyFileUnreadable(failure);
    }
    // The destructor runs after parseKeyText returns or throws, so the raw text is zeroed on both
    // paths.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipe{bytes};
    return parseKeyText({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, path);
}

toml::table parseKeyText(std::string_view text, const std::string& path) {
    return parseTomlText(text, path);
}

KeyFileStatus readIdentityKeys(const toml::table& root, PublicKey& publicKey,
                               IdentitySecret& secretKey) {
    const toml::table* keys = root["keys"].as_table();
    if (keys == nullptr) return KeyFileStatus::missing;
    const auto* publicHex = (*keys)["public"].as_string();
    const auto* privateHex = (*keys)["private"].as_string();
    if (publicHex == nullptr || privateHex == nullptr) return KeyFileStatus::missing;
    // decodeExact takes exactly twice the output size in digits, so any other length lands here;
    // both outputs are zeroed so no half-decoded key stays.
    if (!hex::decodeExact(publicHex->get(), publicKey) ||
        !hex::decodeExact(privateHex->get(), {secretKey.data(), secretKey.size()})) {
        publicKey.fill(0);
        secretKey.wipe();
        return KeyFileStatus::malformed;
    }
    // The private key is the seed followed by a copy of the public key; the pair belongs
    // together only if the seed gives that public key and the copy matches it.
    PublicKey derived;
    IdentitySecret rebuilt;
    // The first 32 bytes of the secret act as the seed, and libsodium rebuilds both keys from it.
    // sodium_memcmp compares without stopping at the first difference.
    crypto_sign_seed_keypair(derived.data(), rebuilt.data(), secretKey.data());
    if (sodium_memcmp(derived.data(), publicKey.data(), publicKey.size()) != 0 ||
        sodium_memcmp(rebuilt.data(), secretKey.data(), secretKey.size()) != 0) {
        publicKey.fill(0);
        secretKey.wipe();
        return KeyFileStatus::mismatched;
    }
    return KeyFileStatus::ok;
}

toml::table identityKeysTable(const PublicKey& publicKey, const IdentitySecret& secretKey) {
    std::string privateHex = hex::plain({secretKey.data(), secretKey.size()});
    toml::table table{
        {"keys", toml::table{{"public", hex::plain(publicKey)}, {"private", privateHex}}}};
    // Only this local string is zeroed; the returned table keeps its own copy of the digits.
    sodium_memzero(privateHex.data(), privateHex.size());
    return table;
}
