/*
 * Derives a 60-digit number from two public keys. digitsOf first hashes the key followed by
 * kLabel, then runs kRounds minus one further SHA-512 rounds, each hashing the previous digest
 * followed by the key. It turns the first 30 bytes of the final digest into six five-digit groups.
 * safetyNumber orders the two keys bytewise so that both parties get the same string;
 * groupedSafetyNumber only inserts spaces for display.
 */
#include "clientlib/safetyNumber.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace relay {
namespace {

constexpr int kRounds = 5200;
constexpr std::string_view kLabel = "relay safety number";

std::string digitsOf(const PublicKey& key) {
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, key.data(), key.size());
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(kLabel.data()),
                              kLabel.size());
    crypto_hash_sha512_final(&state, hash);
    for (int round = 1; round < kRounds; ++round) {
        crypto_hash_sha512_init(&state);
        crypto_hash_sha512_update(&state, hash, sizeof hash);
        crypto_hash_sha512_update(&state, key.data(), key.size());
        crypto_hash_sha512_final(&state, hash);
    }
    std::string digits;
    for (int piece = 0; piece < 6; ++piece) {
        std::uint64_t value = 0;
        // Each group reads 5 digest bytes as a 40-bit big-endian integer and keeps its value mod
        // 100000, zero-padded (a value of 42 gives "00042"); the six pieces use bytes 0 to 29 of
        // the 64.
        for (int i = 0; i < 5; ++i) value = (value << 8) | hash[piece * 5 + i];
        char group[8];
        std::snprintf(group, sizeof group, "%05u", static_cast<unsigned>(value % 100000));
        digits += group;
    }
    return digits;
}

}  // namespace

std::string safetyNumber(const PublicKey& one, const PublicKey& other) {
    // The key that compares lower bytewise goes first, so a key starting 0x01 precedes one
    // starting 0x02; equal keys give the same string either way.
    bool oneFirst =
        std::lexicographical_compare(one.begin(), one.end(), other.begin(), other.end());
    return oneFirst ? digitsOf(one) + digitsOf(other) : digitsOf(other) + digitsOf(one);
}

std::string groupedSafetyNumber(const std::string& digits) {
    std::string grouped;
    // Steps of 5 split the 60 digits into 12 groups; a length that is not a multiple of 5 leaves a
    // shorter last group.
    for (std::size_t i = 0; i < digits.size(); i += 5) {
        if (i > 0) grouped += ' ';
        grouped += digits.substr(i, 5);
    }
    return grouped;
}

}  // namespace relay
