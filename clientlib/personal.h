#pragma once
// End-to-end sealing of personal message bodies between two accounts: the relay sees
// only ciphertext. The box is libsodium's, from the sender's key to the recipient's (both
// Ed25519 keys converted to X25519).
//
// Version 2, what this library sends:
//   0x02 | nonce (24) | box( sender key (32) | recipient key (32) | counter (8, big-endian) | text
//   )
// A box between two static keys is the same in both directions and says nothing of order,
// so whoever runs a relay could hand Alice's own message back to her as Bob's, or deliver
// an old one again. The sealed sender, recipient and counter (which only grows from one
// sender to one recipient) let the receiver recognise both.
//
// Version 1, from older clients: nonce (24) | box( text ). It still opens, but who sent it
// to whom, and whether it is new, cannot be checked.

#include <cstdint>
#include <optional>
#include <span>

#include "clientlib/identity.h"
#include "core/cryptography/transport.h"
#include "network/client/packet.h"

namespace relay {

constexpr unsigned char kPersonalVersion = 2;
// Bytes a version 2 body adds to its text.
constexpr std::size_t kPersonalOverhead = 1 + 24 + 16 + 32 + 32 + 8;
// The most text one frame can carry as a personal message.
constexpr std::size_t kMaxPersonalText =
    kMaxFrameBodySize - kPacketHeaderSize - kTagSize - kPersonalOverhead;

// What a receiver can say about a personal message beyond its having opened.
enum class Verdict {
    verified,    // version 2, from `from` to me, newer than any before it
    reflected,   // version 2, but sealed for the other direction: my own message sent back
    replayed,    // version 2, but its counter is not above one already received
    unverified,  // version 1: direction and freshness unknown
};

const char* verdictName(Verdict verdict);

struct OpenedPersonal {
    Bytes text;
    Verdict verdict = Verdict::unverified;  // verified, reflected or unverified; replays are
                                            // decided with the receiver's counters
    std::uint64_t counter = 0;              // version 2 only
};

// Throws ClientError when the text is longer than kMaxPersonalText or the recipient key is
// not a valid Ed25519 key.
Bytes sealPersonal(std::span<const unsigned char> text, const Identity& from, const PublicKey& to,
                   std::uint64_t counter);
// The body opened as one between `from` and `me`, or nothing when it does not open.
std::optional<OpenedPersonal> openPersonal(std::span<const unsigned char> body, const Identity& me,
                                           const PublicKey& from);

}  // namespace relay
