// Safety numbers: the same 60 digits whichever side computes them, and the same as the web
// client's for the key pairs in the shared fixture.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "clientlib/safetyNumber.h"
#include "common/hex.h"

namespace {

PublicKey keyFromSeed(const std::string& seedHex) {
    std::array<unsigned char, 32> seed{};
    EXPECT_TRUE(hex::decodeExact(seedHex, seed));
    PublicKey key;
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(key.data(), secret, seed.data());
    return key;
}

}  // namespace

TEST(SafetyNumberTest, BothClientsAndBothSidesAgree) {
    std::ifstream file(RELAY_WEB_FIXTURES "/safetyNumbers.json");
    ASSERT_TRUE(file) << "the fixture the web client's tests share";
    std::stringstream text;
    text << file.rdbuf();
    std::string json = text.str();
    // Each pair in the fixture: its two seeds, then its digits.
    std::regex pair(
        R"re("seedA":\s*"([0-9a-f]{64})",\s*"seedB":\s*"([0-9a-f]{64})",[^}]*"digits":\s*"([0-9]{60})")re");
    int pairs = 0;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), pair);
         it != std::sregex_iterator(); ++it, ++pairs) {
        PublicKey a = keyFromSeed((*it)[1]);
        PublicKey b = keyFromSeed((*it)[2]);
        EXPECT_EQ(relay::safetyNumber(a, b), (*it)[3].str());
        EXPECT_EQ(relay::safetyNumber(b, a), (*it)[3].str());
    }
    EXPECT_GE(pairs, 3);
    EXPECT_EQ(relay::groupedSafetyNumber(std::string(60, '7')).size(), 60u + 11u);
}
