/*
 * Fixes the handshake's wire layout. The client's Initial (101 bytes) is signed into InitialSigned
 * (165) and sealed into a 213-byte request. The Response (36) is boxed with a nonce and tag into a
 * 76-byte reply. The static_asserts pin each size and offset so the structs can be copied to and
 * from raw bytes directly.
 */
#pragma once
// The handshake's records and the exact sizes of its two messages.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

// One byte at offset 100 of Initial. Of these values, consumeRequest treats only REGISTER
// specially.
enum class actions : std::uint8_t {
    LOGIN = 0,
    REGISTER = 1,
    IRCCSERVER = 2,
    FEDERATION = 3,
    ERROR = 255,
};

struct Initial {
    PublicKey signPublicKey{};  // client's Ed25519 identity
    PublicKey pubkey{};         // client's X25519 key for this connection
    std::array<unsigned char, 32> proofOfWork{};
    std::array<unsigned char, 4> version{};  // never read by the server
    actions action = actions::ERROR;
};

struct InitialSigned {
    Initial initial;
    std::array<unsigned char, crypto_sign_BYTES> sign{};
};

struct Response {
    PublicKey pubkey{};
    std::array<unsigned char, 4> acceptVersion{};  // big-endian
};

constexpr std::size_t kInitialSize = 101;
constexpr std::size_t kInitialSignedSize = 165;
constexpr std::size_t kResponseSize = 36;
// The sealed box adds the sender's ephemeral public key and a tag: 165 + 48 = 213.
constexpr std::size_t kRequestSize = kInitialSignedSize + crypto_box_SEALBYTES;  // 213
constexpr std::size_t kReplyNonceSize = crypto_box_NONCEBYTES;
// Nonce, tag and Response: 24 + 16 + 36 = 76.
constexpr std::size_t kReplySize = kReplyNonceSize + crypto_box_MACBYTES + kResponseSize;  // 76
constexpr std::uint32_t kAcceptedVersion = 1;

static_assert(sizeof(Initial) == kInitialSize);
static_assert(offsetof(Initial, pubkey) == 32 && offsetof(Initial, proofOfWork) == 64 &&
              offsetof(Initial, version) == 96 && offsetof(Initial, action) == 100);
static_assert(sizeof(InitialSigned) == kInitialSignedSize);
static_assert(offsetof(InitialSigned, sign) == kInitialSize);
static_assert(sizeof(Response) == kResponseSize);
static_assert(kRequestSize == 213 && kReplySize == 76);

using RequestBytes = std::array<unsigned char, kRequestSize>;
using ReplyBytes = std::array<unsigned char, kReplySize>;
