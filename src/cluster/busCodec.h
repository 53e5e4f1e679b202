#pragma once
// What relay nodes put on the bus, and where. No I/O: each node seals what it publishes and
// opens what it receives, under keys derived from the cluster key that every node shares.
//
// Subjects: "<prefix>.a.<token>" for the sessions of one account, "<prefix>.b" for
// broadcasts, "<prefix>.k.<token>" for an account's messages kept in the shared stream. A
// token is a keyed BLAKE2b digest of the account key, so the bus never sees account keys or
// who writes to whom.
//
// Payload:
//   version (1) = 1 | origin (8) | sequence (8, big-endian) |
//   XChaCha20-Poly1305( kind (1) | sender account key (32) | [stream sequence (8)] | body ),
//   the stream sequence only in a personal message that is kept in the stream as well,
//   nonce = origin | sequence | 8 zero bytes, associated data = subject | the 17 bytes before
// Whoever can publish on the bus without the cluster key can neither forge a sender nor move
// a message to another subject; a personal message opens only on an account's subject and a
// broadcast only on the broadcast subject. Such a publisher can still put a captured payload
// on its subject again: opening does not tell, the receiver's ReplayWindow does. The origin
// is random per process, so a node knows its own messages (a backstop to the bus's no-echo),
// and with the sequence it keeps nonces unique and numbers what receivers have taken.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/secret.h"

namespace cluster {

using ClusterKey = Secret<32>;

// On the wire a personal message with a stream sequence has a kind of its own (3); opened,
// it is `personal` with `kept` set.
// `joined`: a node has just linked a session of the account whose subject it is sent on;
// `welcome`: a node that holds that account has taken note (on "<prefix>.n.<origin>").
enum class BusKind : unsigned char {
    personal = 1,
    broadcast = 2,
    kept = 4,
    joined = 5,
    welcome = 6
};

constexpr std::size_t kBusHeaderSize = 1 + 8 + 8;
constexpr std::size_t kBusOverhead = kBusHeaderSize + 1 + 32 + 16;

struct BusMessage {
    BusKind kind = BusKind::personal;
    std::uint64_t origin = 0;
    std::uint64_t sequence = 0;
    PublicKey sender{};
    Bytes body;
    std::uint64_t kept = 0;  // a personal message's sequence in the stream, if kept there
};

class BusCodec {
  public:
    BusCodec(const ClusterKey& clusterKey, std::string prefix);

    std::string accountSubject(const PublicKey& account) const;
    std::string accountSubjectOfToken(std::string_view token) const {
        return accountSubjectPrefix_ + std::string(token);
    }
    std::string keptSubject(const PublicKey& account) const;
    const std::string& keptSubjectPrefix() const { return keptSubjectPrefix_; }
    // Where a node hears the answers to what it announced.
    std::string nodeSubject(const std::string& origin) const { return nodeSubjectPrefix_ + origin; }
    const std::string& broadcastSubject() const { return broadcastSubject_; }
    // Sealing records of the shared account registry uses a key of its own.
    const SecretKey32& recordKey() const { return recordKey_; }
    std::string accountToken(const PublicKey& account) const;

    // Appends the sealed payload to `out`.
    // `kept`: for a personal message also kept in the stream, its sequence there.
    void seal(Bytes& out, std::string_view subject, BusKind kind, std::uint64_t origin,
              std::uint64_t sequence, const PublicKey& sender, std::span<const unsigned char> body,
              std::uint64_t kept = 0) const;
    // The message, or nothing when it does not open under this subject or its kind is not
    // the subject's.
    std::optional<BusMessage> open(std::string_view subject,
                                   std::span<const unsigned char> payload) const;
    // The origin of a payload without opening it; nothing when too short.
    static std::optional<std::uint64_t> originOf(std::span<const unsigned char> payload);

    // A value of the presence or the nodes bucket: the clear header of a payload and a tag
    // over it and `where` (which bucket, which key), under a key of their own. Only a node
    // with the cluster key can put one, and it holds only for the key it was put under.
    //   version (1) = 1 | origin (8) | sequence (8, big-endian) | tag (16)
    Bytes sealPresence(std::string_view where, std::uint64_t origin, std::uint64_t sequence) const;
    // Its sequence, when `value` was sealed for `where` by `origin`.
    std::optional<std::uint64_t> openPresence(std::string_view where, std::uint64_t origin,
                                              std::span<const unsigned char> value) const;

  private:
    SecretKey32 tokenKey_;
    SecretKey32 sealKey_;
    SecretKey32 recordKey_;
    SecretKey32 presenceKey_;
    std::string accountSubjectPrefix_;
    std::string broadcastSubject_;
    std::string keptSubjectPrefix_;
    std::string nodeSubjectPrefix_;
};

}  // namespace cluster
