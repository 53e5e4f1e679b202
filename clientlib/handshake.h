#pragma once
// The client's side of the handshake, as pure steps: build, prove, sign and seal the
// request; open the reply; derive the two session keys.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "clientlib/identity.h"
#include "common/secret.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/cryptography/records.h"

namespace relay {

// The key-exchange pair a client makes for one connection.
struct KeyExchange {
    PublicKey publicKey{};
    SecretKey32 secretKey;
    static KeyExchange generate();
};

Initial makeInitial(const Identity& identity, const PublicKey& kxPublic, actions action);

// Called now and then with the hashes tried so far.
using ProofProgress = std::function<void(std::uint64_t hashes)>;

// Varies proofOfWork until the record's digest starts with the required zero bytes,
// on `threads` threads (0: every core). False only when `cancel` was set.
bool findProofOfWork(Initial& initial, unsigned threads = 0, const ProofProgress& progress = {},
                     const std::atomic<bool>* cancel = nullptr);

InitialSigned signInitial(const Initial& initial, const Identity& identity);
RequestBytes sealRequest(const InitialSigned& request, const PublicKey& serverKey);

// The Response inside a 76-byte reply; empty when it does not open.
std::optional<Response> openReply(const ReplyBytes& reply, const PublicKey& serverKey,
                                  const KeyExchange& kx);

// Client side of the key exchange: keys.rx opens what the server sends, keys.tx seals ours.
bool deriveClientSessionKeys(SessionKeys& keys, const KeyExchange& kx,
                             const PublicKey& serverEphemeralKey);

}  // namespace relay
