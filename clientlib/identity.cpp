#include "clientlib/identity.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/fdio.h"
#include "common/hex.h"
#include "common/keyFile.h"

namespace relay {
namespace {

toml::table parseFile(const std::string& path) {
    try {
        return parseKeyFile(path);
    } catch (const toml::parse_error& error) {
        throw ClientError(path + ": " + std::string(error.description()));
    }
}

void readKeys(const std::string& path, PublicKey& publicKey, IdentitySecret& secretKey) {
    switch (readIdentityKeys(parseFile(path), publicKey, secretKey)) {
        case KeyFileStatus::ok:
            return;
        case KeyFileStatus::missing:
            throw ClientError(path + ": needs [keys] with strings public and private");
        case KeyFileStatus::malformed:
            throw ClientError(path + ": public must be 64 and private 128 hexadecimal digits");
        case KeyFileStatus::mismatched:
            throw ClientError(path + ": the private key does not belong to the public key");
    }
}

}  // namespace

Identity Identity::generate() {
    Identity identity;
    crypto_sign_keypair(identity.publicKey.data(), identity.secretKey.data());
    return identity;
}

Identity Identity::load(const std::string& path) {
    Identity identity;
    readKeys(path, identity.publicKey, identity.secretKey);
    return identity;
}

void Identity::save(const std::string& path, bool overwrite) const {
    std::ostringstream text;
    text << identityKeysTable(publicKey, secretKey) << '\n';
    std::string content = text.str();

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            throw ClientError(path + " already exists (use --force to replace it)");
        throw ClientError("cannot create " + path + ": " + std::strerror(errno));
    }
    ::fchmod(fd, 0600);  // an existing file may have had wider permissions
    bool ok = writeAll(fd, content);
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    sodium_memzero(content.data(), content.size());
    if (!ok) throw ClientError("cannot write " + path);
}

PublicKey serverKeyFromConfig(const std::string& path) {
    PublicKey edKey;
    IdentitySecret unused;
    readKeys(path, edKey, unused);
    PublicKey kxKey;
    if (crypto_sign_ed25519_pk_to_curve25519(kxKey.data(), edKey.data()) != 0) {
        throw ClientError(path + ": keys.public is not a valid Ed25519 key");
    }
    return kxKey;
}

PublicKey serverKeyFromHex(const std::string& text) {
    PublicKey key;
    if (!hex::decodeExact(text, key)) {
        throw ClientError("server key must be 64 hexadecimal digits (the \"server pubkey\" line)");
    }
    return key;
}

}  // namespace relay
