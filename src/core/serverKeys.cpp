/*
 * Derives the X25519 exchange pair from the Ed25519 identity with libsodium, returning empty when
 * either conversion fails.
 */
#include "core/serverKeys.h"

#include <sodium.h>

#include <cstring>

std::optional<ServerKeys> ServerKeys::fromIdentity(const PublicKey& identityPublic,
                                                   const IdentitySecret& identitySecret) {
    std::optional<ServerKeys> keys{std::in_place};
    keys->identityPublic = identityPublic;
    // Short-circuiting skips the secret conversion once the public key has failed.
    if (crypto_sign_ed25519_pk_to_curve25519(keys->kxPublic.data(), identityPublic.data()) != 0 ||
        crypto_sign_ed25519_sk_to_curve25519(keys->kxSecret.data(), identitySecret.data()) != 0) {
        return std::nullopt;  // the secret is wiped with the record
    }
    return keys;
}
