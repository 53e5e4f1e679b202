#include "common/keyFile.h"

#include "common/hex.h"

KeyFileStatus readIdentityKeys(const toml::table& root, PublicKey& publicKey,
                               IdentitySecret& secretKey) {
    const toml::table* keys = root["keys"].as_table();
    if (keys == nullptr) return KeyFileStatus::missing;
    const auto* publicHex = (*keys)["public"].as_string();
    const auto* privateHex = (*keys)["private"].as_string();
    if (publicHex == nullptr || privateHex == nullptr) return KeyFileStatus::missing;
    if (!hex::decodeExact(publicHex->get(), publicKey) ||
        !hex::decodeExact(privateHex->get(), {secretKey.data(), secretKey.size()})) {
        publicKey.fill(0);
        secretKey.wipe();
        return KeyFileStatus::malformed;
    }
    return KeyFileStatus::ok;
}

toml::table identityKeysTable(const PublicKey& publicKey, const IdentitySecret& secretKey) {
    std::string privateHex = hex::plain({secretKey.data(), secretKey.size()});
    toml::table table{
        {"keys", toml::table{{"public", hex::plain(publicKey)}, {"private", privateHex}}}};
    sodium_memzero(privateHex.data(), privateHex.size());
    return table;
}
