/*
 * Loads and saves an identity's Ed25519 key pair as a TOML key file, holding either plain hex keys
 * or a passphrase-sealed form that isSealedIdentity detects. It also turns configured server keys
 * into the key-exchange form the client uses. Parse and key errors become a ClientError that
 * starts with the file's path. Saving builds the whole text first, in a FileText that wipes it
 * when destroyed, then either replaces the file atomically or creates a new one that must not
 * already exist.
 */
#include "clientlib/identity.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "clientlib/sealedIdentity.h"
#include "common/atomicFile.h"
#include "common/fdio.h"
#include "common/hex.h"
#include "common/keyFile.h"

namespace relay {
namespace {

toml::table parseFile(const std::string& path) {
    try {
        return parseKeyFile(path);
    } catch (const toml::parse_error& error) {
        // TOML syntax errors are rethrown as ClientError, the one error type callers see.
        throw ClientError(path + ": " + std::string(error.description()));
    }
}

void readPlainKeys(const toml::table& root, const std::string& path, PublicKey& publicKey,
                   IdentitySecret& secretKey) {
    // Returns only on ok; every other status throws with a message naming what the file lacks.
    switch (readIdentityKeys(root, publicKey, secretKey)) {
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

void readKeys(const std::string& path, PublicKey& publicKey, IdentitySecret& secretKey) {
    readPlainKeys(parseFile(path), path, publicKey, secretKey);
}

// The bytes of the file, wiped when done with.
struct FileText {
    std::string text;
    // Runs on every exit, including when replaceFile fails and ClientError is thrown, so the key
    // text does not outlive the call.
    ~FileText() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

Identity Identity::generate() {
    Identity identity;
    crypto_sign_keypair(identity.publicKey.data(), identity.secretKey.data());
    return identity;
}

Identity Identity::load(const std::string& path, const PassphrasePrompt& ask) {
    Identity identity;
    toml::table root = parseFile(path);
    if (isSealedIdentity(root)) {
        // A sealed file asks for the passphrase through `ask`; a plain file is read without it.
        openSealedIdentity(root, path, ask, identity.publicKey, identity.secretKey);
    } else {
        readPlainKeys(root, path, identity.publicKey, identity.secretKey);
    }
    return identity;
}

void Identity::save(const std::string& path, bool overwrite,
                    std::optional<std::string_view> passphrase) const {
    FileText file;
    if (passphrase) {
        file.text = sealedIdentityText(publicKey, secretKey, *passphrase);
    } else {
        std::ostringstream text;
        text << identityKeysTable(publicKey, secretKey) << '\n';
        file.text = text.str();
    }
    const std::string& content = file.text;
    if (overwrite) {
        // Replaced whole: a crash or a full disk leaves the old identity, never half of either.
        std::string failure;
        if (!replaceFile(path,
                         {reinterpret_cast<const unsigned char*>(content.data()), content.size()},
                         failure, 0600)) {
            throw ClientError(failure);
        }
        return;
    }
    // O_EXCL makes creation fail on an existing file, which is reported as EEXIST; the new file is
    // readable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            throw ClientError(path + " already exists (use --force to replace it)");
        throw ClientError("cannot create " + path + ": " + std::strerror(errno));
    }
    bool ok = writeAll(fd, content);
    // fsync runs even after a failed write, and ok stays true only when both succeeded.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) throw ClientError("cannot write " + path);
}

PublicKey serverKeyFromConfig(const std::string& path) {
    PublicKey edKey;
    IdentitySecret unused;
    readKeys(path, edKey, unused);
    PublicKey kxKey;
    // The file holds an Ed25519 key, converted here to its Curve25519 form. A key that is not a
    // valid point fails the conversion, and the secret read with it is discarded.
    if (crypto_sign_ed25519_pk_to_curve25519(kxKey.data(), edKey.data()) != 0) {
        throw ClientError(path + ": keys.public is not a valid Ed25519 key");
    }
    return kxKey;
}

PublicKey serverKeyFromHex(const std::string& text) {
    PublicKey key;
    // The hex text is taken as the key itself, with no conversion, unlike a key read from a config
    // file.
    if (!hex::decodeExact(text, key)) {
        throw ClientError("server key must be 64 hexadecimal digits (the \"server pubkey\" line)");
    }
    return key;
}

}  // namespace relay
