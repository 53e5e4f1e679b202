#pragma once
// End-to-end sealing of personal message bodies between two accounts: the relay sees
// only ciphertext. A body is a random nonce followed by libsodium's authenticated box
// from the sender's key to the recipient's (both Ed25519 keys converted to X25519).

#include <optional>
#include <span>

#include "clientlib/identity.h"

namespace relay {

// Bytes a sealed body adds to its text.
constexpr std::size_t kPersonalOverhead = 24 + 16;

// Throws ClientError when the recipient key is not a valid Ed25519 key.
Bytes sealPersonal(std::span<const unsigned char> text, const Identity& from, const PublicKey& to);
// The text when the body opens as sent by `from` to `me`; empty otherwise.
std::optional<Bytes> openPersonal(std::span<const unsigned char> body, const Identity& me,
                                  const PublicKey& from);

}  // namespace relay
