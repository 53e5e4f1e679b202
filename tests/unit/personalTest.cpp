// Personal bodies between two accounts: what opens, which way it was sent, and whether it
// is new; and the counters that outlast a process.

#include <gtest/gtest.h>
#include <sodium.h>

#include "clientlib/counters.h"
#include "clientlib/personal.h"
#include "support/tempDir.h"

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

class PersonalTest : public ::testing::Test {
  protected:
    Identity alice = Identity::generate();
    Identity bob = Identity::generate();
    Identity mallory = Identity::generate();
};

}  // namespace

TEST_F(PersonalTest, OpensForItsRecipientWithItsDirectionAndCounter) {
    Bytes body = relay::sealPersonal(bytesOf("hello bob"), alice, bob.publicKey, 42);
    EXPECT_EQ(body.size(), relay::kPersonalOverhead + 9);
    EXPECT_EQ(body[0], relay::kPersonalVersion);
    auto opened = relay::openPersonal(body, bob, alice.publicKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(textOf(opened->text), "hello bob");
    EXPECT_EQ(opened->verdict, Verdict::verified);
    EXPECT_EQ(opened->counter, 42u);
}

TEST_F(PersonalTest, WhatDoesNotOpenIsNotPersonal) {
    Bytes body = relay::sealPersonal(bytesOf("hello bob"), alice, bob.publicKey, 1);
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
    Bytes toBob = relay::sealPersonal(bytesOf("for bob only"), alice, bob.publicKey, 7);
    auto opened = relay::openPersonal(toBob, alice, bob.publicKey);
    ASSERT_TRUE(opened) << "the static box opens in both directions";
    EXPECT_EQ(opened->verdict, Verdict::reflected);
}

TEST_F(PersonalTest, OlderBodiesOpenWithTheirDirectionUnverified) {
    // Enough bodies that some start with the version byte by chance.
    for (int i = 0; i < 600; ++i) {
        Bytes body = sealVersion1("from an old client", alice, bob.publicKey);
        auto opened = relay::openPersonal(body, bob, alice.publicKey);
        ASSERT_TRUE(opened) << "body " << i << " starting with " << int(body[0]);
        EXPECT_EQ(textOf(opened->text), "from an old client");
        EXPECT_EQ(opened->verdict, Verdict::unverified);
    }
}

TEST(MessageCountersTest, CountersGrowAndReplaysAreRefusedAcrossProcesses) {
    TempDir dir;
    std::string path = dir.file("alice.counters");
    PublicKey bob{};
    bob.fill(1);
    PublicKey carol{};
    carol.fill(2);
    {
        relay::MessageCounters counters(path);
        std::uint64_t first = counters.next(bob);
        std::uint64_t second = counters.next(bob);
        EXPECT_GT(second, first);
        EXPECT_TRUE(counters.accept(carol, 100));
        EXPECT_FALSE(counters.accept(carol, 100)) << "the same message twice";
        EXPECT_FALSE(counters.accept(carol, 99)) << "an older one";
        EXPECT_TRUE(counters.accept(carol, 101));
        EXPECT_TRUE(counters.accept(bob, 5)) << "each sender has its own counter";
    }
    // A later process refuses what an earlier one received, and keeps counting up.
    relay::MessageCounters later(path);
    EXPECT_FALSE(later.accept(carol, 101));
    EXPECT_TRUE(later.accept(carol, 102));
    dir.write("alice.counters", dir.read("alice.counters") + "sent " + std::string(64, 'f') +
                                    " 18446744073709551614\n");
    PublicKey far{};
    far.fill(0xff);
    EXPECT_EQ(later.next(far), 18446744073709551615u) << "one more than the last, not the clock";
}

TEST(MessageCountersTest, DamagedFileIsAClearError) {
    TempDir dir;
    for (const char* content :
         {"sent xyz 1\n",
          "seen "
          "00"
          " 1\n",
          "kept 0000 1\n",
          "sent 0101010101010101010101010101010101010101010101010101010101010101\n"}) {
        dir.write("c", content);
        EXPECT_THROW(relay::MessageCounters counters(dir.file("c")), relay::ClientError) << content;
    }
}
