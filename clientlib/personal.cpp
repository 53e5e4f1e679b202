#include "clientlib/personal.h"

#include <sodium.h>

namespace relay {
namespace {

bool toX25519Public(PublicKey& out, const PublicKey& edKey) {
    return crypto_sign_ed25519_pk_to_curve25519(out.data(), edKey.data()) == 0;
}

}  // namespace

Bytes sealPersonal(std::span<const unsigned char> text, const Identity& from, const PublicKey& to) {
    PublicKey recipient;
    if (!toX25519Public(recipient, to)) throw ClientError("the recipient key is not a valid key");
    SecretKey32 sender;
    crypto_sign_ed25519_sk_to_curve25519(sender.data(), from.secretKey.data());
    Bytes body(crypto_box_NONCEBYTES + crypto_box_MACBYTES + text.size());
    randombytes_buf(body.data(), crypto_box_NONCEBYTES);
    if (crypto_box_easy(body.data() + crypto_box_NONCEBYTES, text.data(), text.size(), body.data(),
                        recipient.data(), sender.data()) != 0) {
        throw ClientError("cannot seal the message for that recipient");
    }
    return body;
}

std::optional<Bytes> openPersonal(std::span<const unsigned char> body, const Identity& me,
                                  const PublicKey& from) {
    if (body.size() < kPersonalOverhead) return std::nullopt;
    PublicKey sender;
    if (!toX25519Public(sender, from)) return std::nullopt;
    SecretKey32 own;
    crypto_sign_ed25519_sk_to_curve25519(own.data(), me.secretKey.data());
    Bytes text(body.size() - kPersonalOverhead);
    if (crypto_box_open_easy(text.data(), body.data() + crypto_box_NONCEBYTES,
                             body.size() - crypto_box_NONCEBYTES, body.data(), sender.data(),
                             own.data()) != 0) {
        return std::nullopt;
    }
    return text;
}

}  // namespace relay
