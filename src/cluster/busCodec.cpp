/*
 * Seals and opens relay bus payloads and presence values with XChaCha20-Poly1305, under subkeys
 * derived from the shared cluster key. The constructor derives four subkeys and builds the subject
 * prefixes. seal writes a clear 17-byte header and then encrypts kind, sender and body in place;
 * the header's origin and sequence form the nonce, and the subject plus header are the associated
 * data. open undoes this, then rejects a message whose decrypted kind does not belong to the
 * subject it arrived on. Presence values carry no ciphertext, only a tag over the header and their
 * `where` string.
 */
#include "cluster/busCodec.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "common/hex.h"

namespace cluster {
namespace {

constexpr unsigned char kVersion = 1;
constexpr char kContext[crypto_kdf_CONTEXTBYTES] = {'r', 'e', 'l', 'a', 'y', 'b', 'u', 's'};
constexpr std::size_t kTokenBytes = 16;
// The value 3 is no BusKind value, so open can tell it from a plain personal message (1) and turn
// it back into personal with `kept` set.
constexpr unsigned char kPersonalKept = 3;  // personal, with its stream sequence

// Each id under the fixed eight-byte context gives a separate 32-byte subkey of the same cluster
// key.
void derive(SecretKey32& out, std::uint64_t id, const ClusterKey& key) {
    static_assert(crypto_kdf_KEYBYTES == 32 && crypto_kdf_BYTES_MAX >= 32);
    crypto_kdf_derive_from_key(out.data(), out.size(), id, kContext, key.data());
}

// Writes the most significant byte first: 0x0102 ends as out[6] = 1, out[7] = 2, with out[0..5]
// zero.
void putBigEndian(unsigned char* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<unsigned char>(value);
}

std::uint64_t getBigEndian(const unsigned char* in) {
    std::uint64_t value = 0;
    // Reverses putBigEndian over exactly eight bytes; the caller must ensure they exist.
    for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
    return value;
}

// Associated data: the subject, then the payload's clear header.
Bytes associated(std::string_view subject, const unsigned char* header) {
    // Binding the subject means a payload moved to another subject fails its tag. Binding the
    // header means origin and sequence cannot be altered.
    Bytes data(subject.begin(), subject.end());
    data.insert(data.end(), header, header + kBusHeaderSize);
    return data;
}

std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonceOf(
    const unsigned char* header) {
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
    // Header bytes 1..16 (origin, then sequence) fill the first 16 of the 24 nonce bytes, and the
    // last 8 stay zero. A nonce repeats only if a node reuses an origin and sequence pair under
    // one key.
    std::copy(header + 1, header + kBusHeaderSize, nonce.begin());
    return nonce;
}

}  // namespace

BusCodec::BusCodec(const ClusterKey& clusterKey, std::string prefix)
    : accountSubjectPrefix_(prefix + ".a."),
      broadcastSubject_(prefix + ".b"),
      keptSubjectPrefix_(prefix + ".k."),
      nodeSubjectPrefix_(prefix + ".n.") {
    // Ids 1 to 4 keep the token, message, record and presence keys apart, so a value made under
    // one key never checks under another.
    derive(tokenKey_, 1, clusterKey);
    derive(sealKey_, 2, clusterKey);
    derive(recordKey_, 3, clusterKey);
    derive(presenceKey_, 4, clusterKey);
}

Bytes BusCodec::sealPresence(std::string_view where, std::uint64_t origin,
                             std::uint64_t sequence) const {
    // The 17-byte header plus the 16-byte tag gives 33 bytes.
    Bytes value(kBusHeaderSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    value[0] = kVersion;
    putBigEndian(value.data() + 1, origin);
    putBigEndian(value.data() + 9, sequence);
    Bytes ad = associated(where, value.data());
    auto nonce = nonceOf(value.data());
    unsigned long long tagLength = 0;
    const unsigned char nothing[1] = {0};  // the plaintext is empty
    // An empty plaintext yields only the tag, written right after the header. The tag still covers
    // `where` and the header through the associated data.
    crypto_aead_xchacha20poly1305_ietf_encrypt(value.data() + kBusHeaderSize, &tagLength, nothing,
                                               0, ad.data(), ad.size(), nullptr, nonce.data(),
                                               presenceKey_.data());
    return value;
}

std::optional<std::uint64_t> BusCodec::openPresence(std::string_view where, std::uint64_t origin,
                                                    std::span<const unsigned char> value) const {
    // These cheap checks come before the tag: the exact size of 33, the version, and an origin
    // equal to the caller's. A value naming a node other than the one in its key is refused here.
    if (value.size() != kBusHeaderSize + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
        value[0] != kVersion || getBigEndian(value.data() + 1) != origin) {
        return std::nullopt;
    }
    Bytes ad = associated(where, value.data());
    auto nonce = nonceOf(value.data());
    unsigned char nothing[1];  // the plaintext is empty
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            nothing, nullptr, nullptr, value.data() + kBusHeaderSize,
            crypto_aead_xchacha20poly1305_ietf_ABYTES, ad.data(), ad.size(), nonce.data(),
            presenceKey_.data()) != 0) {
        return std::nullopt;
    }
    // Read only after the tag has verified, so an unchecked sequence is never returned.
    return getBigEndian(value.data() + 9);
}

std::string BusCodec::accountToken(const PublicKey& account) const {
    std::array<unsigned char, kTokenBytes> token{};
    // A keyed BLAKE2b digest of 16 bytes. The same account gives the same token on every node
    // sharing the cluster key.
    crypto_generichash(token.data(), token.size(), account.data(), account.size(), tokenKey_.data(),
                       tokenKey_.size());
    return hex::plain(token);
}

std::string BusCodec::accountSubject(const PublicKey& account) const {
    return accountSubjectPrefix_ + accountToken(account);
}

std::string BusCodec::keptSubject(const PublicKey& account) const {
    return keptSubjectPrefix_ + accountToken(account);
}

void BusCodec::seal(Bytes& out, std::string_view subject, BusKind kind, std::uint64_t origin,
                    std::uint64_t sequence, const PublicKey& sender,
                    std::span<const unsigned char> body, std::uint64_t kept) const {
    // A `kept` of 0 means not kept, so the wire kind stays the plain kind byte.
    const bool withKept = kind == BusKind::personal && kept != 0;
    // The plaintext front is the kind (1) plus the sender (32), which is 33 bytes. The stream
    // sequence adds 8.
    const std::size_t front = withKept ? 41 : 33;
    std::size_t start = out.size();
    // This appends after any bytes already in `out`. A kept message with a 10-byte body adds 66 +
    // 8 + 10 = 84 bytes: 17 header bytes plus 41 + 10 + 16 sealed bytes. The header pointer is
    // taken after the resize, because resizing may move the buffer.
    out.resize(start + kBusOverhead + (front - 33) + body.size());
    unsigned char* header = out.data() + start;
    header[0] = kVersion;
    putBigEndian(header + 1, origin);
    putBigEndian(header + 9, sequence);
    unsigned char* plain = header + kBusHeaderSize;
    plain[0] = withKept ? kPersonalKept : static_cast<unsigned char>(kind);
    std::copy(sender.begin(), sender.end(), plain + 1);
    if (withKept) putBigEndian(plain + 33, kept);
    std::copy(body.begin(), body.end(), plain + front);
    Bytes ad = associated(subject, header);
    auto nonce = nonceOf(header);
    unsigned long long sealedLength = 0;
    // In place: libsodium allows the message and the ciphertext to share their start.
    crypto_aead_xchacha20poly1305_ietf_encrypt(plain, &sealedLength, plain, front + body.size(),
                                               ad.data(), ad.size(), nullptr, nonce.data(),
                                               sealKey_.data());
}

std::optional<BusMessage> BusCodec::open(std::string_view subject,
                                         std::span<const unsigned char> payload) const {
    // At least kBusOverhead (66) bytes means sealedLength is at least 49. The buffer below then
    // holds at least 33 bytes, so plain[0] is always readable.
    if (payload.size() < kBusOverhead || payload[0] != kVersion) return std::nullopt;
    const unsigned char* header = payload.data();
    Bytes ad = associated(subject, header);
    auto nonce = nonceOf(header);
    std::size_t sealedLength = payload.size() - kBusHeaderSize;
    Bytes plain(sealedLength - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long plainLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLength, nullptr,
                                                   header + kBusHeaderSize, sealedLength, ad.data(),
                                                   ad.size(), nonce.data(), sealKey_.data()) != 0) {
        return std::nullopt;
    }
    plain.resize(plainLength);
    const bool withKept = plain[0] == kPersonalKept;
    auto kind = withKept ? BusKind::personal : static_cast<BusKind>(plain[0]);
    bool fits = false;
    // A kind byte matching no case, such as 7, leaves `fits` false, and the message is rejected.
    switch (kind) {
        case BusKind::broadcast:
            fits = subject == broadcastSubject_;
            break;
        case BusKind::personal:
        case BusKind::joined:
            fits = subject.starts_with(accountSubjectPrefix_);
            break;
        case BusKind::welcome:
            fits = subject.starts_with(nodeSubjectPrefix_);
            break;
        case BusKind::kept:
            fits = subject.starts_with(keptSubjectPrefix_);
            break;
    }
    const std::size_t front = withKept ? 41 : 33;
    // A kept personal message whose plaintext is shorter than 41 bytes is rejected rather than
    // read past its end.
    if (!fits || plain.size() < front) return std::nullopt;
    BusMessage message;
    message.kind = kind;
    message.origin = getBigEndian(header + 1);
    message.sequence = getBigEndian(header + 9);
    std::copy(plain.begin() + 1, plain.begin() + 33, message.sender.begin());
    // A stream sequence never exceeds INT64_MAX (the core's message ids are signed): a larger
    // one is forged, and the message counts as not kept.
    if (withKept) {
        message.kept = getBigEndian(plain.data() + 33);
        if (message.kept > static_cast<std::uint64_t>(INT64_MAX)) message.kept = 0;
    }
    message.body.assign(plain.begin() + static_cast<std::ptrdiff_t>(front), plain.end());
    return message;
}

// Needs no key, and nothing here is checked: anyone can write any origin into these bytes.
std::optional<std::uint64_t> BusCodec::originOf(std::span<const unsigned char> payload) {
    if (payload.size() < kBusHeaderSize) return std::nullopt;
    return getBigEndian(payload.data() + 1);
}

}  // namespace cluster
