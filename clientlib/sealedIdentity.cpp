/*
 * Writes and opens identity files whose private key is encrypted under a passphrase.
 * sealedIdentityText draws a random salt and nonce and derives a 32-byte key with Argon2id through
 * crypto_pwhash. It then encrypts the 64-byte secret with XChaCha20-Poly1305, using the public key
 * as additional data, and renders the TOML text. openSealedIdentity reverses this: readSealed
 * turns every field into a Sealed value before the passphrase is requested, then the key is
 * derived, the secret decrypted and checked against the public key. Any exception clears both
 * outputs before it is rethrown.
 */
#include "clientlib/sealedIdentity.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "common/hex.h"
#include "common/secret.h"

namespace relay {
namespace {

constexpr std::string_view kKdf = "argon2id13";
constexpr unsigned long long kMinOps = 1;
constexpr unsigned long long kMaxOps = 16;
// These bounds (8 KiB to 1 GiB, with 1 to 16 passes) cap the work a file can ask of crypto_pwhash;
// parseBounded refuses any value outside them.
constexpr std::uint64_t kMinMem = 8 * 1024;
constexpr std::uint64_t kMaxMem = 1024 * 1024 * 1024;

constexpr std::size_t kSaltSize = crypto_pwhash_argon2id_SALTBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kSealedSize = kIdentitySecretSize + crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
// These sizes fix the hex lengths in the error messages: a 16-byte salt is 32 digits, a 24-byte
// nonce 48, and the 64-byte secret plus its 16-byte tag is 80 bytes, or 160 digits.
static_assert(kSaltSize == 16 && kNonceSize == 24 && kSealedSize == 80);

struct Sealed {
    SealingLimits limits;
    std::array<unsigned char, kSaltSize> salt{};
    std::array<unsigned char, kNonceSize> nonce{};
    std::array<unsigned char, kSealedSize> sealed{};
};

// The passphrase's bytes are wiped whatever happens to the derivation.
class PassphraseBytes {
  public:
    explicit PassphraseBytes(std::string text) : text_(std::move(text)) {}
    // Zeroes the string's buffer before it is freed; copying is deleted so that the class never
    // makes a second copy it would not wipe.
    ~PassphraseBytes() { sodium_memzero(text_.data(), text_.size()); }
    PassphraseBytes(const PassphraseBytes&) = delete;
    PassphraseBytes& operator=(const PassphraseBytes&) = delete;
    std::string_view view() const { return text_; }

  private:
    std::string text_;
};

// False when libsodium cannot (memory, mostly).
bool deriveKey(SecretKey32& key, std::string_view passphrase,
               const std::array<unsigned char, kSaltSize>& salt, const SealingLimits& limits) {
    // crypto_pwhash returns 0 on success; Argon2id 1.3 is named explicitly so that the derivation
    // matches the kdf string the file stores.
    return crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(),
                         limits.ops, limits.mem, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// A decimal number as the file writes it: digits only, within [low, high].
bool parseBounded(std::string_view text, std::uint64_t low, std::uint64_t high,
                  std::uint64_t& out) {
    // A limit of 10 digits keeps the value inside uint64 and still admits kMaxMem, which has 10
    // digits; the digits-only rule refuses empty text, signs and spaces, such as '+2' or ' 2'.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The bounds turn in-range syntax with an out-of-range value into a refusal, for example '0'
    // for ops or '8191' for mem.
    return error == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

const std::string* stringField(const toml::table& table, std::string_view name) {
    // With toml++, indexing a missing key gives an empty node, so a missing field and a non-string
    // field both yield nullptr.
    const auto* value = table[name].as_string();
    return value == nullptr ? nullptr : &value->get();
}

Sealed readSealed(const toml::table& root, const std::string& path, PublicKey& publicKey) {
    // Each error is prefixed with the path, giving one-line messages such as "<path>: [sealed]
    // must be a table".
    auto fail = [&](const std::string& why) { return ClientError(path + ": " + why); };
    const toml::table* keys = root["keys"].as_table();
    const std::string* publicHex = keys ? stringField(*keys, "public") : nullptr;
    if (publicHex == nullptr) throw fail("needs [keys] with a string public");
    // A file holding a private key in the clear as well as a sealed one is refused rather than one
    // of them being chosen.
    if (keys->contains("private")) {
        throw fail("holds both a private key in the clear and a sealed one");
    }
    if (!hex::decodeExact(*publicHex, publicKey)) {
        throw fail("public must be 64 hexadecimal digits");
    }
    const toml::table* sealedTable = root["sealed"].as_table();
    if (sealedTable == nullptr) throw fail("[sealed] must be a table");
    const toml::table& table = *sealedTable;
    // All six fields are checked to be strings first, so the stringField dereferences below never
    // meet nullptr.
    for (const char* name : {"kdf", "ops", "mem", "salt", "nonce", "private"}) {
        if (stringField(table, name) == nullptr) {
            throw fail(std::string("[sealed] needs a string ") + name);
        }
    }
    Sealed sealed;
    if (*stringField(table, "kdf") != kKdf) {
        throw fail("sealed.kdf must be '" + std::string(kKdf) + "'");
    }
    std::uint64_t number = 0;
    if (!parseBounded(*stringField(table, "ops"), kMinOps, kMaxOps, number)) {
        throw fail("sealed.ops must be a whole number from 1 to 16");
    }
    sealed.limits.ops = number;
    if (!parseBounded(*stringField(table, "mem"), kMinMem, kMaxMem, number)) {
        throw fail("sealed.mem must be a whole number of bytes from 8192 to 1073741824");
    }
    // number is at most kMaxMem here, which fits size_t even where it is 32 bits.
    sealed.limits.mem = static_cast<std::size_t>(number);
    if (!hex::decodeExact(*stringField(table, "salt"), sealed.salt)) {
        throw fail("sealed.salt must be 32 hexadecimal digits");
    }
    if (!hex::decodeExact(*stringField(table, "nonce"), sealed.nonce)) {
        throw fail("sealed.nonce must be 48 hexadecimal digits");
    }
    if (!hex::decodeExact(*stringField(table, "private"), sealed.sealed)) {
        throw fail("sealed.private must be 160 hexadecimal digits");
    }
    return sealed;
}

// The private key is the seed followed by the public key: it belongs to the public key only
// if the seed gives that key and the copy matches it.
bool belongsTogether(const PublicKey& publicKey, const IdentitySecret& secretKey) {
    PublicKey derived;
    IdentitySecret rebuilt;
    // Regenerating from the first 32 bytes, the seed, yields both the public key and the full
    // 64-byte secret; comparing both catches a secret whose seed or whose trailing public-key copy
    // disagrees.
    crypto_sign_seed_keypair(derived.data(), rebuilt.data(), secretKey.data());
    return sodium_memcmp(derived.data(), publicKey.data(), publicKey.size()) == 0 &&
           sodium_memcmp(rebuilt.data(), secretKey.data(), secretKey.size()) == 0;
}

// Pads a line to the column where the file's comments start.
std::string commented(const std::string& line, const char* comment) {
    constexpr std::size_t kCommentColumn = 30;
    std::string text = line;
    // A line shorter than 30 columns is padded to 30; a longer one gets a single space, so a
    // 35-character line becomes 36 before the comment.
    text.resize(std::max(kCommentColumn, line.size() + 1), ' ');
    return text + comment + "\n";
}

}  // namespace

bool isSealedIdentity(const toml::table& root) {
    return root.contains("sealed");
}

std::string sealedIdentityText(const PublicKey& publicKey, const IdentitySecret& secretKey,
                               std::string_view passphrase, const SealingLimits& limits) {
    Sealed sealed;
    sealed.limits = limits;
    // A fresh salt and nonce on each call mean that sealing the same secret twice gives different
    // text.
    randombytes_buf(sealed.salt.data(), sealed.salt.size());
    randombytes_buf(sealed.nonce.data(), sealed.nonce.size());
    SecretKey32 key;
    if (!deriveKey(key, passphrase, sealed.salt, limits)) {
        throw ClientError("cannot derive a key from the passphrase: out of memory");
    }
    // The public key is authenticated but not encrypted, so decryption fails if the file's public
    // key is changed; the output is exactly kSealedSize bytes, ciphertext followed by the tag.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.sealed.data(), nullptr, secretKey.data(),
                                               secretKey.size(), publicKey.data(), publicKey.size(),
                                               nullptr, sealed.nonce.data(), key.data());
    return "# relay identity: the private key is sealed under a passphrase\n"
           "[keys]\n"
           "public = '" +
           hex::plain(publicKey) +
           "'\n"
           "\n"
           "[sealed]\n"
           "kdf = '" +
           std::string(kKdf) + "'\n" +
           commented("ops = '" + std::to_string(limits.ops) + "'",
                     "# crypto_pwhash opslimit, 1 to 16") +
           commented("mem = '" + std::to_string(limits.mem) + "'",
                     "# memlimit in bytes, 8 KiB to 1 GiB") +
           "salt = '" + hex::plain(sealed.salt) + "'\nnonce = '" + hex::plain(sealed.nonce) +
           "'\nprivate = '" + hex::plain(sealed.sealed) + "'\n";
}

void openSealedIdentity(const toml::table& root, const std::string& path,
                        const PassphrasePrompt& ask, PublicKey& publicKey,
                        IdentitySecret& secretKey) {
    Sealed sealed;
    try {
        // readSealed throws on any malformed field before the prompt runs, so the user is never
        // asked for a passphrase to a file that cannot open.
        sealed = readSealed(root, path, publicKey);
        // An empty prompt function means no passphrase can be obtained, which is reported as an
        // error naming the file.
        if (!ask) throw ClientError(path + " is sealed under a passphrase");
        SecretKey32 key;
        {
            // The passphrase lives only in this block; its destructor wipes it as soon as
            // derivation ends, including when deriveKey fails and the throw leaves the block.
            PassphraseBytes passphrase(ask());
            if (!deriveKey(key, passphrase.view(), sealed.salt, sealed.limits)) {
                throw ClientError("cannot derive the key of " + path +
                                  " from its passphrase: out of memory for sealed.mem = " +
                                  std::to_string(sealed.limits.mem));
            }
        }
        // Decryption writes straight into secretKey; any tag failure is reported as a wrong
        // passphrase, though a changed salt, nonce, ciphertext or public key gives the same
        // result.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                secretKey.data(), nullptr, nullptr, sealed.sealed.data(), sealed.sealed.size(),
                publicKey.data(), publicKey.size(), sealed.nonce.data(), key.data()) != 0) {
            throw ClientError("wrong passphrase for " + path);
        }
        if (!belongsTogether(publicKey, secretKey)) {
            throw ClientError(path + ": the private key does not belong to the public key");
        }
    } catch (...) {
        // Clearing both outputs on every exception, including those from readSealed or the prompt,
        // means a caller never keeps a partly filled public key or a decrypted secret that failed
        // the check.
        publicKey.fill(0);
        secretKey.wipe();
        throw;
    }
}

}  // namespace relay
