#pragma once
// The number two people compare to know that each holds the other's real key: 60 digits,
// the same whichever of them computes it. Each key gives 30 digits through 5,200 rounds of
// SHA-512, which makes finding a key whose digits collide with a given one's slow; the key
// that sorts first gives the first 30.

#include <string>

#include "common/bytes.h"

namespace relay {

constexpr std::size_t kSafetyDigits = 60;

std::string safetyNumber(const PublicKey& one, const PublicKey& other);
// "12345 67890 …": 12 groups of 5.
std::string groupedSafetyNumber(const std::string& digits);

}  // namespace relay
