#pragma once
// The server's long-term keys: its Ed25519 identity and the X25519 pair converted from it,
// which opens requests and boxes replies. Built in one place, wiped when dropped. The
// Ed25519 secret is not kept: nothing signs after start-up, so it is wiped once converted.

#include <optional>

#include "common/bytes.h"
#include "common/keyFile.h"
#include "common/secret.h"

struct ServerKeys {
    PublicKey identityPublic{};
    PublicKey kxPublic{};
    SecretKey32 kxSecret;

    // Empty when the public key is not a point libsodium can convert.
    static std::optional<ServerKeys> fromIdentity(const PublicKey& identityPublic,
                                                  const IdentitySecret& identitySecret);
};
