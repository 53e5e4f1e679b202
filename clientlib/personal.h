#pragma once
// End-to-end sealing of personal message bodies between two accounts: the relay sees
// only ciphertext. The box is libsodium's, from the sender's key to the recipient's (both
// Ed25519 keys converted to X25519).
//
// Version 3, what this library sends:
//   0x03 | nonce (24) | box( sender key (32) | recipient key (32) | device (8) | counter (8) |
//   text )   (device and counter big-endian)
// A box between two static keys is the same in both directions and says nothing of order,
// so whoever runs a relay could hand Alice's own message back to her as Bob's, or deliver
// an old one again. The sealed sender and recipient show the direction. The counter grows
// with every message one device sends; the device id is random, so one identity on two
// machines, whose clocks and counters differ, is two independent sequences to a receiver.
//
// Version 2, from older clients: the same without the device (counted as device 0).
// Version 1, older still: nonce (24) | box( text ). It still opens, but who sent it to whom,
// and whether it is new, cannot be checked.

#include <cstdint>
#include <optional>
#include <span>

#include "clientlib/identity.h"
#include "core/cryptography/transport.h"
#include "network/client/packet.h"

namespace relay {

constexpr unsigned char kPersonalVersion = 3;
// Bytes a version 3 body adds to its text.
constexpr std::size_t kPersonalOverhead = 1 + 24 + 16 + 32 + 32 + 8 + 8;
// The most text one frame can carry as a personal message.
constexpr std::size_t kMaxPersonalText =
    kMaxFrameBodySize - kPacketHeaderSize - kTagSize - kPersonalOverhead;

// Where a message stands among those its sender sent.
struct Stamp {
    std::uint64_t device = 0;   // the sending device's random id; 0 for version 2 bodies
    std::uint64_t counter = 0;  // the sender's clock in microseconds, or one more than the
                                // device's last counter when the clock has not moved on
};

// What a receiver can say about a personal message beyond its having opened.
enum class Verdict {
    verified,    // version 2 or 3, from `from` to me, not received before
    reflected,   // version 2 or 3, but sealed for the other direction: my own message sent back
    replayed,    // version 2 or 3, but its device and counter were received already
    unverified,  // version 1: direction and freshness unknown
};

const char* verdictName(Verdict verdict);

struct OpenedPersonal {
    Bytes text;
    Verdict verdict = Verdict::unverified;  // verified, reflected or unverified; replays are
                                            // decided with the receiver's counters
    Stamp stamp;                            // versions 2 and 3 only
};

// Throws ClientError when the text is longer than kMaxPersonalText or the recipient key is
// not a valid Ed25519 key.
Bytes sealPersonal(std::span<const unsigned char> text, const Identity& from, const PublicKey& to,
                   const Stamp& stamp);
// The body opened as one between `from` and `me`, or nothing when it does not open.
std::optional<OpenedPersonal> openPersonal(std::span<const unsigned char> body, const Identity& me,
                                           const PublicKey& from);

}  // namespace relay
