#pragma once
// The server's side of the handshake as two pure steps over bytes, no I/O: consuming the
// 213-byte request and creating the 76-byte reply. Tests and fuzzers call them directly;
// the coroutine only moves bytes and applies the registries' rules.

#include <optional>
#include <variant>

#include "common/secret.h"
#include "core/cryptography/records.h"
#include "core/serverKeys.h"

struct SessionKeys {
    SecretKey32 rx;
    SecretKey32 tx;
};

// A request that opened under the server's key, carries a valid signature by the key it
// names and, for a registration, the proof of work. Whether its account exists is the
// registry's question, not this step's.
struct AcceptedRequest {
    Initial initial;
};

enum class RequestRejection {
    corrupted,     // not sealed to this server's key, or not a sealed box at all
    badSignature,  // the signature is not over the 101 bytes of `initial` by signPublicKey
    badProof,      // a registration without its proof of work
};

std::variant<AcceptedRequest, RequestRejection> consumeRequest(const RequestBytes& request,
                                                               const ServerKeys& keys);

// The reply to an accepted request and the session keys agreed with it: a fresh
// key-exchange pair for this connection (its secret wiped before returning), the server's
// side of the exchange, and the boxed Response under a fresh nonce.
struct CreatedReply {
    ReplyBytes bytes{};
    SessionKeys keys;
    bool boxed = false;  // false: boxing failed and `bytes` holds the nonce and zeros
};

// Empty when the key exchange refuses the client's key for this connection.
std::optional<CreatedReply> createReply(const Initial& initial, const ServerKeys& keys);
