#pragma once
// End-to-end sealing of personal message bodies between two accounts: the relay sees
// only ciphertext. The box is libsodium's, from the sender's key to the recipient's (both
// Ed25519 keys converted to X25519).
//
// Version 4, what this library sends:
//   0x04 | nonce (24) | box( 0x04 | kind (1) | sender key (32) | recipient key (32) |
//   device (8) | counter (8) | payload )   (device and counter big-endian)
// The version is sealed as well as shown: a relay that rewrites the outer byte gets a body
// that no longer opens as the version it claims. The kind says what the payload is: a text;
// a receipt (delivered or read) naming 1 to 64 (device, counter) pairs of the recipient's
// texts; or a copy of a text its sender sent, sealed to its own account for its other
// devices, naming whom it went to (32) before the text.
//
// A box between two static keys is the same in both directions and says nothing of order,
// so whoever runs a relay could hand Alice's own message back to her as Bob's, or deliver
// an old one again. The sealed sender and recipient show the direction. The counter grows
// with every body one device sends; the device id is random, so one identity on two
// machines, whose clocks and counters differ, is two independent sequences to a receiver.
//
// Version 3: 0x03 | nonce | box( sender | recipient | device | counter | text ).
// Version 2, from older clients: the same without the device (counted as device 0).
// Version 1, older still: nonce (24) | box( text ). It still opens, but who sent it to whom,
// and whether it is new, cannot be checked.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clientlib/identity.h"
#include "core/cryptography/transport.h"
#include "network/client/packet.h"

namespace relay {

constexpr unsigned char kPersonalVersion = 4;

enum class BodyKind : std::uint8_t {
    text = 1,
    delivered = 2,  // receipt: the named texts were accepted
    read = 3,       // receipt: the named texts were shown to their reader
    copy = 4,       // a text its sender sent, for the sender's other devices
};

// Bytes a version 4 body adds to what its kind carries.
constexpr std::size_t kPersonalOverhead = 1 + 24 + 16 + 2 + 32 + 32 + 8 + 8;
// The most text one frame can carry as a personal message, with room for its copy's
// naming of the recipient.
constexpr std::size_t kMaxPersonalText =
    kMaxFrameBodySize - kPacketHeaderSize - kTagSize - kPersonalOverhead - 32;
constexpr std::size_t kMaxReceiptPairs = 64;

// Where a message stands among those its sender sent.
struct Stamp {
    std::uint64_t device = 0;   // the sending device's random id; 0 for version 2 bodies
    std::uint64_t counter = 0;  // the sender's clock in microseconds, or one more than the
                                // device's last counter when the clock has not moved on
    auto operator<=>(const Stamp&) const = default;
};

// What a receiver can say about a personal message beyond its having opened.
enum class Verdict {
    verified,    // version 2 or later, from `from` to me, not received before
    reflected,   // version 2 or later, but sealed for the other direction: my own message
                 // sent back
    replayed,    // version 2 or later, but its device and counter were received already
    unverified,  // version 1: direction and freshness unknown
};

const char* verdictName(Verdict verdict);
const char* kindName(BodyKind kind);

struct OpenedPersonal {
    unsigned char version = 1;
    BodyKind kind = BodyKind::text;         // versions 1 to 3 carry texts only
    Bytes text;                             // texts and copies
    Verdict verdict = Verdict::unverified;  // verified, reflected or unverified; replays are
                                            // decided with the receiver's counters
    Stamp stamp;                            // versions 2 and later
    std::vector<Stamp> pairs;               // receipts: the texts they name
    PublicKey copyTo{};                     // copies: whom the text was sent to
    // Not empty when the body opened but breaks its format: why it is refused.
    std::string refused;
};

// ClientError, saying the limit, for a text longer than kMaxPersonalText.
void checkPersonalText(std::size_t size);

// Each throws ClientError when what it carries does not fit one frame, or the recipient key
// is not a valid Ed25519 key.
Bytes sealText(std::span<const unsigned char> text, const Identity& from, const PublicKey& to,
               const Stamp& stamp);
// Sealed from `from` to itself; `stamp` is the text's own.
Bytes sealCopy(std::span<const unsigned char> text, const Identity& from, const PublicKey& sentTo,
               const Stamp& stamp);
Bytes sealReceipt(BodyKind kind, std::span<const Stamp> pairs, const Identity& from,
                  const PublicKey& to, const Stamp& stamp);
// The body opened as one between `from` and `me`, or nothing when it does not open.
std::optional<OpenedPersonal> openPersonal(std::span<const unsigned char> body, const Identity& me,
                                           const PublicKey& from);

}  // namespace relay
