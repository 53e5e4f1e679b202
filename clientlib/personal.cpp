#include "clientlib/personal.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "common/secret.h"

namespace relay {
namespace {

constexpr std::size_t kNonce = crypto_box_NONCEBYTES;
constexpr std::size_t kTag = crypto_box_MACBYTES;
constexpr std::size_t kSenderAt = 0;
constexpr std::size_t kRecipientAt = 32;
constexpr std::size_t kStampAt = 64;

// The sealed header of each version that has one.
struct Layout {
    unsigned char version;
    bool hasDevice;
    constexpr std::size_t header() const { return kStampAt + (hasDevice ? 16 : 8); }
};
constexpr Layout kCurrent{kPersonalVersion, true};
constexpr Layout kLayouts[] = {kCurrent, {2, false}};
static_assert(kPersonalOverhead == 1 + kNonce + kTag + kCurrent.header());

bool toX25519Public(PublicKey& out, const PublicKey& edKey) {
    return crypto_sign_ed25519_pk_to_curve25519(out.data(), edKey.data()) == 0;
}

void toX25519Secret(SecretKey32& out, const Identity& identity) {
    crypto_sign_ed25519_sk_to_curve25519(out.data(), identity.secretKey.data());
}

std::optional<Bytes> openBox(std::span<const unsigned char> sealed, const Identity& me,
                             const PublicKey& from) {
    if (sealed.size() < kNonce + kTag) return std::nullopt;
    PublicKey sender;
    if (!toX25519Public(sender, from)) return std::nullopt;
    SecretKey32 own;
    toX25519Secret(own, me);
    Bytes plain(sealed.size() - kNonce - kTag);
    if (crypto_box_open_easy(plain.data(), sealed.data() + kNonce, sealed.size() - kNonce,
                             sealed.data(), sender.data(), own.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

std::optional<OpenedPersonal> openWithHeader(std::span<const unsigned char> body,
                                             const Layout& layout, const Identity& me,
                                             const PublicKey& from) {
    auto plain = openBox(body.subspan(1), me, from);
    if (!plain) return std::nullopt;
    if (plain->size() < layout.header()) {
        sodium_memzero(plain->data(), plain->size());
        return std::nullopt;
    }
    const unsigned char* p = plain->data();
    OpenedPersonal opened;
    bool forward = std::equal(from.begin(), from.end(), p + kSenderAt) &&
                   std::equal(me.publicKey.begin(), me.publicKey.end(), p + kRecipientAt);
    opened.verdict = forward ? Verdict::verified : Verdict::reflected;
    if (layout.hasDevice) opened.stamp.device = loadBigEndian64(p + kStampAt);
    opened.stamp.counter = loadBigEndian64(p + layout.header() - 8);
    opened.text.assign(plain->begin() + static_cast<std::ptrdiff_t>(layout.header()), plain->end());
    sodium_memzero(plain->data(), plain->size());
    return opened;
}

}  // namespace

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

Bytes sealPersonal(std::span<const unsigned char> text, const Identity& from, const PublicKey& to,
                   const Stamp& stamp) {
    if (text.size() > kMaxPersonalText) {
        throw ClientError("message too long: a personal message holds at most " +
                          std::to_string(kMaxPersonalText) + " bytes of text");
    }
    PublicKey recipient;
    if (!toX25519Public(recipient, to)) throw ClientError("the recipient key is not a valid key");
    SecretKey32 sender;
    toX25519Secret(sender, from);
    Bytes plain(kCurrent.header() + text.size());
    std::copy(from.publicKey.begin(), from.publicKey.end(), plain.begin() + kSenderAt);
    std::copy(to.begin(), to.end(), plain.begin() + kRecipientAt);
    storeBigEndian64(plain.data() + kStampAt, stamp.device);
    storeBigEndian64(plain.data() + kStampAt + 8, stamp.counter);
    std::copy(text.begin(), text.end(), plain.begin() + kCurrent.header());

    Bytes body(1 + kNonce + kTag + plain.size());
    body[0] = kCurrent.version;
    unsigned char* nonce = body.data() + 1;
    randombytes_buf(nonce, kNonce);
    int sealed = crypto_box_easy(nonce + kNonce, plain.data(), plain.size(), nonce,
                                 recipient.data(), sender.data());
    sodium_memzero(plain.data(), plain.size());
    if (sealed != 0) throw ClientError("cannot seal the message for that recipient");
    return body;
}

std::optional<OpenedPersonal> openPersonal(std::span<const unsigned char> body, const Identity& me,
                                           const PublicKey& from) {
    for (const Layout& layout : kLayouts) {
        if (body.empty() || body[0] != layout.version) continue;
        if (auto opened = openWithHeader(body, layout, me, from)) return opened;
        // One version 1 body in 256 starts with this byte by chance: try it as that too.
    }
    if (auto plain = openBox(body, me, from)) {
        OpenedPersonal opened;
        opened.text = std::move(*plain);
        return opened;
    }
    return std::nullopt;
}

}  // namespace relay
