/*
 * Seals and opens personal message bodies with libsodium's crypto_box, converting both accounts'
 * Ed25519 keys to X25519 for each call. Sealing writes only the current layout: a plaintext header
 * of version, kind, both public keys and the stamp, held in a buffer that is wiped once boxed.
 * Opening tries the headed layout whose version matches the outer byte, then the headerless
 * version 1 box. A body that opens but breaks its format comes back with `refused` set rather than
 * as nothing. Verdicts here are only verified or reflected, or unverified for version 1, because
 * replays need the receiver's counters.
 */
#include "clientlib/personal.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "common/secret.h"

namespace relay {
namespace {

constexpr std::size_t kNonce = crypto_box_NONCEBYTES;
constexpr std::size_t kTag = crypto_box_MACBYTES;
constexpr std::size_t kPairBytes = 16;

// The sealed header of each version that has one: where its fields start.
struct Layout {
    unsigned char version;
    std::size_t keysAt;  // sender (32), then recipient (32)
    bool hasDevice;
    constexpr std::size_t stampAt() const { return keysAt + 64; }
    // With keysAt 2, the current header is 82 bytes with the stamp at 66; version 3 gives 80 and
    // 64, and version 2, without a device, gives 72 and 64.
    constexpr std::size_t header() const { return stampAt() + (hasDevice ? 16 : 8); }
};
constexpr Layout kCurrent{kPersonalVersion, 2, true};
// Newest first; openPersonal tries only the entry whose version equals the outer byte.
constexpr Layout kLayouts[] = {kCurrent, {3, 0, true}, {2, 0, false}};
// 82 + 1 + 24 + 16 = 123, the same as the header constant's own sum, so the two stay in step.
static_assert(kPersonalOverhead == 1 + kNonce + kTag + kCurrent.header());

// False when libsodium cannot convert the key; seal then throws, and openBox reports the body as
// not opening.
bool toX25519Public(PublicKey& out, const PublicKey& edKey) {
    return crypto_sign_ed25519_pk_to_curve25519(out.data(), edKey.data()) == 0;
}

void toX25519Secret(SecretKey32& out, const Identity& identity) {
    crypto_sign_ed25519_sk_to_curve25519(out.data(), identity.secretKey.data());
}

// Wipes the plaintext it holds when it goes.
class Plain {
  public:
    explicit Plain(std::size_t size) : bytes_(size) {}
    ~Plain() { sodium_memzero(bytes_.data(), bytes_.size()); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

  private:
    Bytes bytes_;
};

// `plain` must be sized to what follows nonce and tag, since the box writes exactly that much.
// Returns false for an unconvertible sender key or for a box that fails authentication.
bool openBox(Plain& plain, std::span<const unsigned char> sealed, const Identity& me,
             const PublicKey& from) {
    PublicKey sender;
    if (!toX25519Public(sender, from)) return false;
    SecretKey32 own;
    toX25519Secret(own, me);
    return crypto_box_open_easy(plain.data(), sealed.data() + kNonce, sealed.size() - kNonce,
                                sealed.data(), sender.data(), own.data()) == 0;
}

// Returns a filled optional on purpose: the body did open, so callers get the reason instead of
// treating it as undecryptable.
std::optional<OpenedPersonal> refuse(OpenedPersonal opened, std::string why) {
    opened.refused = std::move(why);
    return opened;
}

bool keysAre(const unsigned char* at, const PublicKey& sender, const PublicKey& recipient) {
    return std::equal(sender.begin(), sender.end(), at) &&
           std::equal(recipient.begin(), recipient.end(), at + 32);
}

// What the kind carries, checked against its length; the copy's own direction too.
std::optional<OpenedPersonal> readPayload(OpenedPersonal opened, const unsigned char* payload,
                                          std::size_t size, const Identity& me,
                                          const PublicKey& from) {
    switch (opened.kind) {
        case BodyKind::text:
            opened.text.assign(payload, payload + size);
            return opened;
        case BodyKind::delivered:
        case BodyKind::read:
            // Pairs are 16 bytes, device then counter: 32 bytes is two pairs, 24 is refused, and
            // so is anything above 64 pairs (1024 bytes).
            if (size == 0 || size % kPairBytes != 0 || size / kPairBytes > kMaxReceiptPairs) {
                return refuse(std::move(opened), "a receipt of a malformed length");
            }
            for (std::size_t at = 0; at < size; at += kPairBytes) {
                opened.pairs.push_back(
                    {loadBigEndian64(payload + at), loadBigEndian64(payload + at + 8)});
            }
            return opened;
        case BodyKind::copy:
            // Only my own account seals copies, to itself.
            if (from != me.publicKey || opened.verdict != Verdict::verified) {
                return refuse(std::move(opened), "a copy from another account");
            }
            if (size < 32)
                return refuse(std::move(opened), "a copy too short to name its recipient");
            std::copy(payload, payload + 32, opened.copyTo.begin());
            opened.text.assign(payload + 32, payload + size);
            return opened;
    }
    return refuse(std::move(opened), "of an unknown kind");
}

// Nothing means try another reading; a value with `refused` set means the body opened but is
// rejected.
std::optional<OpenedPersonal> openWithHeader(std::span<const unsigned char> body,
                                             const Layout& layout, const Identity& me,
                                             const PublicKey& from) {
    std::span<const unsigned char> sealed = body.subspan(1);
    if (sealed.size() < kNonce + kTag) return std::nullopt;
    Plain plain(sealed.size() - kNonce - kTag);
    if (!openBox(plain, sealed, me, from)) return std::nullopt;
    OpenedPersonal opened;
    opened.version = layout.version;
    if (plain.size() < layout.header()) {
        // An older version's body is only tried as this one when its size allows; a body
        // that claims to be the current version and opens is one, however broken.
        if (layout.version != kPersonalVersion) return std::nullopt;
        return refuse(std::move(opened), "shorter than its header");
    }
    const unsigned char* p = plain.data();
    // A current body whose outer byte was rewritten to an older one opens under that one's
    // layout, its keys shifted: it is the relay's doing, not a message sent back.
    if (layout.version != kPersonalVersion && plain.size() >= kCurrent.header() &&
        p[0] == kPersonalVersion &&
        (keysAre(p + kCurrent.keysAt, from, me.publicKey) ||
         keysAre(p + kCurrent.keysAt, me.publicKey, from))) {
        // A version 4 body relabelled 3 still opens, because the outer byte is outside the box.
        // Read as version 3, its keys would sit two bytes off and look reflected, so it is refused
        // naming 4 and 3 instead.
        return refuse(std::move(opened), "its sealed version (" + std::to_string(p[0]) +
                                             ") differs from its outer one (" +
                                             std::to_string(layout.version) + ")");
    }
    // Only the current layout seals a kind; older ones keep the default, text.
    if (layout.version == kPersonalVersion) {
        if (p[0] != layout.version) {
            return refuse(std::move(opened), "its sealed version (" + std::to_string(p[0]) +
                                                 ") differs from its outer one (" +
                                                 std::to_string(layout.version) + ")");
        }
        if (p[1] < static_cast<unsigned char>(BodyKind::text) ||
            p[1] > static_cast<unsigned char>(BodyKind::copy)) {
            return refuse(std::move(opened), "of an unknown kind (" + std::to_string(p[1]) + ")");
        }
        opened.kind = static_cast<BodyKind>(p[1]);
    }
    const unsigned char* keys = p + layout.keysAt;
    // Anything other than sender `from` and recipient me, whether reversed or naming a third key,
    // is marked reflected.
    bool forward = keysAre(keys, from, me.publicKey);
    opened.verdict = forward ? Verdict::verified : Verdict::reflected;
    if (layout.hasDevice) opened.stamp.device = loadBigEndian64(p + layout.stampAt());
    // The counter is always the header's last 8 bytes: offset 74 in version 4, 72 in version 3,
    // and 64 in version 2, whose device stays 0.
    opened.stamp.counter = loadBigEndian64(p + layout.header() - 8);
    return readPayload(std::move(opened), p + layout.header(), plain.size() - layout.header(), me,
                       from);
}

// The payload is `first` then `second`, so a copy puts the recipient key before the text without
// another buffer. The header keeps the Ed25519 keys as they are; only the box uses their X25519
// forms.
Bytes seal(BodyKind kind, std::span<const unsigned char> first,
           std::span<const unsigned char> second, const Identity& from, const PublicKey& to,
           const Stamp& stamp) {
    PublicKey recipient;
    if (!toX25519Public(recipient, to)) throw ClientError("the recipient key is not a valid key");
    SecretKey32 sender;
    toX25519Secret(sender, from);
    const std::size_t header = kCurrent.header();
    Plain plain(header + first.size() + second.size());
    unsigned char* p = plain.data();
    p[0] = kCurrent.version;
    p[1] = static_cast<unsigned char>(kind);
    std::copy(from.publicKey.begin(), from.publicKey.end(), p + kCurrent.keysAt);
    std::copy(to.begin(), to.end(), p + kCurrent.keysAt + 32);
    storeBigEndian64(p + kCurrent.stampAt(), stamp.device);
    storeBigEndian64(p + kCurrent.stampAt() + 8, stamp.counter);
    std::copy(first.begin(), first.end(), p + header);
    std::copy(second.begin(), second.end(), p + header + first.size());

    // Nonce and ciphertext follow the version byte; an empty payload makes 1 + 24 + 16 + 82 = 123
    // bytes.
    Bytes body(1 + kNonce + kTag + plain.size());
    body[0] = kCurrent.version;
    unsigned char* nonce = body.data() + 1;
    randombytes_buf(nonce, kNonce);
    if (crypto_box_easy(nonce + kNonce, plain.data(), plain.size(), nonce, recipient.data(),
                        sender.data()) != 0) {
        throw ClientError("cannot seal the message for that recipient");
    }
    return body;
}

}  // namespace

void checkPersonalText(std::size_t size) {
    if (size > kMaxPersonalText) {
        throw ClientError("message too long: a personal message holds at most " +
                          std::to_string(kMaxPersonalText) + " bytes of text");
    }
}

const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::verified:
            return "verified";
        case Verdict::reflected:
            return "reflected";
        case Verdict::replayed:
            return "replayed";
        case Verdict::unverified:
            break;
    }
    return "unverified";
}

const char* kindName(BodyKind kind) {
    switch (kind) {
        case BodyKind::text:
            return "text";
        case BodyKind::delivered:
            return "delivered";
        case BodyKind::read:
            return "read";
        case BodyKind::copy:
            break;
    }
    return "copy";
}

Bytes sealText(std::span<const unsigned char> text, const Identity& from, const PublicKey& to,
               const Stamp& stamp) {
    checkPersonalText(text.size());
    return seal(BodyKind::text, text, {}, from, to, stamp);
}

Bytes sealCopy(std::span<const unsigned char> text, const Identity& from, const PublicKey& sentTo,
               const Stamp& stamp) {
    checkPersonalText(text.size());
    // Recipient key first, sealed to the sender's own key: the shape readPayload checks for a
    // copy.
    return seal(BodyKind::copy, sentTo, text, from, from.publicKey, stamp);
}

Bytes sealReceipt(BodyKind kind, std::span<const Stamp> pairs, const Identity& from,
                  const PublicKey& to, const Stamp& stamp) {
    if (kind != BodyKind::delivered && kind != BodyKind::read) {
        throw ClientError("a receipt is delivered or read");
    }
    // Checked on sealing as well as on opening, so a receipt sealed here passes readPayload's
    // length check.
    if (pairs.empty() || pairs.size() > kMaxReceiptPairs) {
        throw ClientError("a receipt names 1 to " + std::to_string(kMaxReceiptPairs) + " messages");
    }
    Bytes payload(pairs.size() * kPairBytes);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        storeBigEndian64(payload.data() + i * kPairBytes, pairs[i].device);
        storeBigEndian64(payload.data() + i * kPairBytes + 8, pairs[i].counter);
    }
    return seal(kind, payload, {}, from, to, stamp);
}

std::optional<OpenedPersonal> openPersonal(std::span<const unsigned char> body, const Identity& me,
                                           const PublicKey& from) {
    for (const Layout& layout : kLayouts) {
        if (body.empty() || body[0] != layout.version) continue;
        if (auto opened = openWithHeader(body, layout, me, from)) return opened;
        // One version 1 body in 256 starts with this byte by chance: try it as that too.
    }
    // Version 1 has no outer byte: the whole body is nonce then box. The result keeps
    // OpenedPersonal's defaults: version 1, text, unverified, no stamp.
    if (body.size() < kNonce + kTag) return std::nullopt;
    Plain plain(body.size() - kNonce - kTag);
    if (!openBox(plain, body, me, from)) return std::nullopt;
    OpenedPersonal opened;
    opened.text.assign(plain.data(), plain.data() + plain.size());
    return opened;
}

}  // namespace relay
