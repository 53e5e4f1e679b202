#pragma once
// The server's side of the handshake as pure steps over bytes: no I/O, so each can be
// tested and fuzzed on its own.

#include <optional>

#include "common/secret.h"
#include "core/cryptography/records.h"

// Opens the sealed request with the server's X25519 pair; empty when it does not open.
std::optional<InitialSigned> openRequest(const RequestBytes& request, const unsigned char* serverPk,
                                         const unsigned char* serverSk);

// The Ed25519 signature over exactly the 101 bytes of `initial`.
bool verifyRequest(const InitialSigned& request);

struct SessionKeys {
    SecretKey32 rx;
    SecretKey32 tx;
};

// Server side of the key exchange with the client's key for this connection.
bool deriveServerSessionKeys(SessionKeys& keys, const PublicKey& serverEphemeralPk,
                             const unsigned char* serverEphemeralSk, const PublicKey& clientPk);

// The 76-byte reply: a fresh nonce, then the boxed Response from the server's long-term
// X25519 secret key to the client's key for this connection.
bool sealReply(ReplyBytes& reply, const PublicKey& serverEphemeralPk, const PublicKey& clientPk,
               const unsigned char* serverSk);
