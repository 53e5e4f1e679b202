// Personal bodies between two accounts: what opens, which way it was sent, and the stamp
// that tells whether it is new (countersTest.cpp judges that).

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "clientlib/personal.h"

using relay::Identity;
using relay::Verdict;

namespace {

std::span<const unsigned char> bytesOf(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string textOf(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A version 1 body, as older clients seal it: nonce, then the box of the bare text.
Bytes sealVersion1(std::string_view text, const Identity& from, const PublicKey& to) {
    PublicKey recipient;
    EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(recipient.data(), to.data()), 0);
    SecretKey32 sender;
    crypto_sign_ed25519_sk_to_curve25519(sender.data(), from.secretKey.data());
    Bytes body(crypto_box_NONCEBYTES + crypto_box_MACBYTES + text.size());
    randombytes_buf(body.data(), crypto_box_NONCEBYTES);
    EXPECT_EQ(crypto_box_easy(body.data() + crypto_box_NONCEBYTES, bytesOf(text).data(),
                              text.size(), body.data(), recipient.data(), sender.data()),
              0);
    return body;
}

// A version 2 body, as the clients before devices seal it: no device in the header.
Bytes sealVersion2(std::string_view text, const Identity& from, const PublicKey& to,
                   std::uint64_t counter) {
    std::string plain(from.publicKey.begin(), from.publicKey.end());
    plain.append(to.begin(), to.end());
    for (int i = 0; i < 8; ++i) plain += static_cast<char>(counter >> (56 - 8 * i));
    plain += text;
    Bytes body{2};
    Bytes sealed = sealVersion1(plain, from, to);
    body.insert(body.end(), sealed.begin(), sealed.end());
    return body;
}

class PersonalTest : public ::testing::Test {
  protected:
    Identity alice = Identity::generate();
    Identity bob = Identity::generate();
    Identity mallory = Identity::generate();
};

}  // namespace

TEST_F(PersonalTest, OpensForItsRecipientWithItsDirectionAndStamp) {
    Bytes body =
        relay::sealPersonal(bytesOf("hello bob"), alice, bob.publicKey, {0x0102030405060708, 42});
    EXPECT_EQ(body.size(), relay::kPersonalOverhead + 9);
    EXPECT_EQ(body[0], relay::kPersonalVersion);
    auto opened = relay::openPersonal(body, bob, alice.publicKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(textOf(opened->text), "hello bob");
    EXPECT_EQ(opened->verdict, Verdict::verified);
    EXPECT_EQ(opened->stamp.device, 0x0102030405060708u);
    EXPECT_EQ(opened->stamp.counter, 42u);
}

TEST_F(PersonalTest, Version2BodiesOpenAsDeviceZero) {
    auto opened = relay::openPersonal(sealVersion2("from before devices", alice, bob.publicKey, 42),
                                      bob, alice.publicKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(textOf(opened->text), "from before devices");
    EXPECT_EQ(opened->verdict, Verdict::verified);
    EXPECT_EQ(opened->stamp.device, 0u);
    EXPECT_EQ(opened->stamp.counter, 42u);
    auto reflected =
        relay::openPersonal(sealVersion2("x", alice, bob.publicKey, 1), alice, bob.publicKey);
    ASSERT_TRUE(reflected);
    EXPECT_EQ(reflected->verdict, Verdict::reflected);
}

TEST_F(PersonalTest, WhatDoesNotOpenIsNotPersonal) {
    Bytes body = relay::sealPersonal(bytesOf("hello bob"), alice, bob.publicKey, {1, 1});
    Bytes tampered = body;
    tampered.back() ^= 1;
    const std::vector<std::pair<const char*, std::optional<relay::OpenedPersonal>>> cases{
        {"someone else's", relay::openPersonal(body, mallory, alice.publicKey)},
        {"named as from another sender", relay::openPersonal(body, bob, mallory.publicKey)},
        {"tampered", relay::openPersonal(tampered, bob, alice.publicKey)},
        {"cut short", relay::openPersonal(std::span(body).first(30), bob, alice.publicKey)},
        {"empty", relay::openPersonal({}, bob, alice.publicKey)},
    };
    for (const auto& [name, opened] : cases) EXPECT_FALSE(opened) << name;
}

// The box alone is the same both ways: a relay could hand Alice her own message as Bob's.
TEST_F(PersonalTest, AMessageSentBackToItsSenderIsRecognised) {
    Bytes toBob = relay::sealPersonal(bytesOf("for bob only"), alice, bob.publicKey, {1, 7});
    auto opened = relay::openPersonal(toBob, alice, bob.publicKey);
    ASSERT_TRUE(opened) << "the static box opens in both directions";
    EXPECT_EQ(opened->verdict, Verdict::reflected);
}

TEST_F(PersonalTest, OlderBodiesOpenWithTheirDirectionUnverified) {
    // Until bodies that start with each version byte by chance have opened too.
    std::set<unsigned char> lookalikes;
    for (int i = 0; i < 20000 && lookalikes.size() < 2; ++i) {
        Bytes body = sealVersion1("from an old client", alice, bob.publicKey);
        auto opened = relay::openPersonal(body, bob, alice.publicKey);
        ASSERT_TRUE(opened) << "body " << i << " starting with " << int(body[0]);
        EXPECT_EQ(textOf(opened->text), "from an old client");
        EXPECT_EQ(opened->verdict, Verdict::unverified);
        if (body[0] == 2 || body[0] == relay::kPersonalVersion) lookalikes.insert(body[0]);
    }
    EXPECT_EQ(lookalikes.size(), 2u);
}
