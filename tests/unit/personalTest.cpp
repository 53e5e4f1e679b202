// Personal bodies between two accounts: what opens, which way it was sent, and the stamp
// that tells whether it is new (countersTest.cpp judges that).

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "clientlib/personal.h"
#include "support/personalBodies.h"

using relay::Identity;
using relay::Verdict;

namespace {

// Views the text's characters as unsigned bytes without copying, so the span is good only while
// the text it views lives.
std::span<const unsigned char> bytesOf(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string textOf(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Each test gets fresh identities: alice and bob exchange bodies, and mallory is a third account
// that no body is sealed for.
class PersonalTest : public ::testing::Test {
  protected:
    Identity alice = Identity::generate();
    Identity bob = Identity::generate();
    Identity mallory = Identity::generate();
};

}  // namespace

TEST_F(PersonalTest, OpensForItsRecipientWithItsDirectionAndStamp) {
    // The stamp is the device followed by the counter, and opening gives both back unchanged.
    Bytes body =
        relay::sealText(bytesOf("hello bob"), alice, bob.publicKey, {0x0102030405060708, 42});
    // The body is the text plus kPersonalOverhead, and its first byte, which lies outside the
    // seal, is the format version.
    EXPECT_EQ(body.size(), relay::kPersonalOverhead + 9);
    EXPECT_EQ(body[0], relay::kPersonalVersion);
    // Opened by its recipient naming its sender, so the direction sealed inside matches and the
    // verdict is verified.
    auto opened = relay::openPersonal(body, bob, alice.publicKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(textOf(opened->text), "hello bob");
    EXPECT_EQ(opened->verdict, Verdict::verified);
    EXPECT_EQ(opened->stamp.device, 0x0102030405060708u);
    EXPECT_EQ(opened->stamp.counter, 42u);
}

TEST_F(PersonalTest, Version2BodiesOpenAsDeviceZero) {
    // sealVersion2 is given only a counter, and the opened stamp has device 0.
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
    Bytes body = relay::sealText(bytesOf("hello bob"), alice, bob.publicKey, {1, 1});
    Bytes tampered = body;
    // Flipping one bit of the last byte breaks the seal's authentication.
    tampered.back() ^= 1;
    // Each of these opens to nothing at all, unlike a refused body, which opens with its reason in
    // refused.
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
    // Alice opens bob's body naming bob as the sender. This uses the same two keys as bob opening
    // it from alice, so only the direction sealed inside can tell the two apart.
    Bytes toBob = relay::sealText(bytesOf("for bob only"), alice, bob.publicKey, {1, 7});
    auto opened = relay::openPersonal(toBob, alice, bob.publicKey);
    ASSERT_TRUE(opened) << "the static box opens in both directions";
    EXPECT_EQ(opened->verdict, Verdict::reflected);
}

TEST_F(PersonalTest, OlderBodiesOpenWithTheirDirectionUnverified) {
    // Until bodies that start with each version byte by chance have opened too.
    std::set<unsigned char> lookalikes;
    // Stops after 40000 bodies, or once the first bytes 2 to kPersonalVersion have all turned up,
    // which are the 3 lookalike versions the check at the end expects.
    for (int i = 0; i < 40000 && lookalikes.size() < 3; ++i) {
        Bytes body = sealVersion1("from an old client", alice, bob.publicKey);
        auto opened = relay::openPersonal(body, bob, alice.publicKey);
        ASSERT_TRUE(opened) << "body " << i << " starting with " << int(body[0]);
        EXPECT_EQ(textOf(opened->text), "from an old client");
        EXPECT_EQ(opened->verdict, Verdict::unverified);
        // An old body that starts, by chance, with a newer version byte must still open as old
        // text, unverified, and must not be taken for that version.
        if (body[0] >= 2 && body[0] <= relay::kPersonalVersion) lookalikes.insert(body[0]);
    }
    EXPECT_EQ(lookalikes.size(), 3u);
}

TEST_F(PersonalTest, EveryKindOpensAsWhatItCarries) {
    // The counter is far beyond 32 bits, so it must survive as a full 64-bit value.
    const relay::Stamp stamp{0xa1, 1'700'000'000'000'000};
    const std::vector<relay::Stamp> pairs{{1, 2}, {3, 4}};
    Bytes text = relay::sealText(bytesOf("hello"), alice, bob.publicKey, stamp);
    Bytes copy = relay::sealCopy(bytesOf("hello"), alice, bob.publicKey, stamp);
    Bytes delivered =
        relay::sealReceipt(relay::BodyKind::delivered, pairs, bob, alice.publicKey, stamp);
    Bytes read = relay::sealReceipt(relay::BodyKind::read, pairs, bob, alice.publicKey, stamp);
    // A text adds kPersonalOverhead to its 5 bytes. A copy adds 32 more bytes for the key it
    // names, and a receipt of two stamps carries 32 bytes, 16 per stamp.
    EXPECT_EQ(text.size(), relay::kPersonalOverhead + 5);
    EXPECT_EQ(copy.size(), relay::kPersonalOverhead + 32 + 5);
    EXPECT_EQ(delivered.size(), relay::kPersonalOverhead + 32);

    auto openedText = relay::openPersonal(text, bob, alice.publicKey);
    ASSERT_TRUE(openedText);
    EXPECT_EQ(openedText->version, 4);
    EXPECT_EQ(openedText->kind, relay::BodyKind::text);
    EXPECT_EQ(textOf(openedText->text), "hello");
    EXPECT_EQ(openedText->stamp, stamp);
    EXPECT_TRUE(openedText->refused.empty());

    // A copy goes from an account to itself, and names whom the text went to.
    auto openedCopy = relay::openPersonal(copy, alice, alice.publicKey);
    ASSERT_TRUE(openedCopy);
    EXPECT_EQ(openedCopy->kind, relay::BodyKind::copy);
    EXPECT_EQ(openedCopy->verdict, Verdict::verified);
    EXPECT_EQ(openedCopy->copyTo, bob.publicKey);
    EXPECT_EQ(textOf(openedCopy->text), "hello");
    EXPECT_EQ(openedCopy->stamp, stamp) << "a copy carries its text's stamp";

    // Receipts are sealed by bob and opened by alice. They give back their stamps in order, with
    // no refusal.
    for (const auto& [body, kind] :
         {std::pair{delivered, relay::BodyKind::delivered}, {read, relay::BodyKind::read}}) {
        auto opened = relay::openPersonal(body, alice, bob.publicKey);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->kind, kind);
        EXPECT_EQ(opened->pairs, pairs);
        EXPECT_TRUE(opened->refused.empty());
    }

    // Sealing refuses a receipt with no stamps and a text one byte over kMaxPersonalText. A copy
    // of the longest text still seals, its 32 extra bytes included.
    EXPECT_THROW(relay::sealReceipt(relay::BodyKind::read, {}, bob, alice.publicKey, stamp),
                 relay::ClientError);
    EXPECT_THROW(
        relay::sealText(Bytes(relay::kMaxPersonalText + 1, 'x'), alice, bob.publicKey, stamp),
        relay::ClientError);
    EXPECT_NO_THROW(
        relay::sealCopy(Bytes(relay::kMaxPersonalText, 'x'), alice, bob.publicKey, stamp))
        << "the longest text's copy fits a frame too";
}

// Bodies that open but break the format: each is refused, saying why.
TEST_F(PersonalTest, ABodyThatBreaksTheFormatIsRefused) {
    const relay::Stamp stamp{1, 2};
    const std::string pair(16, '\1');
    // me opens the body and from is the sender it names; why is a part that the refusal text must
    // contain.
    struct Case {
        const char* name;
        Bytes body;
        const Identity& me;
        const PublicKey& from;
        const char* why;
    };
    // The outer version byte can be rewritten without breaking the seal, so these bodies open, but
    // the version sealed inside no longer matches the outer one.
    Bytes toVersion3 = relay::sealText(bytesOf("hi"), alice, bob.publicKey, stamp);
    toVersion3[0] = 3;
    Bytes toVersion2 = toVersion3;
    toVersion2[0] = 2;
    // As the cases show, plainV4's first number is the sealed version and its second is the kind:
    // 2 and 3 are receipts, 4 is a copy and 5 is unknown. Its next two arguments are the inner
    // sender and recipient keys, which for the copies differ from the box they are sealed in. A
    // 40-byte plain part is too short for a format 4 header.
    const std::vector<Case> cases{
        {"format 4 rewritten as version 3", toVersion3, bob, alice.publicKey,
         "sealed version (4) differs from its outer one (3)"},
        {"format 4 rewritten as version 2, handed back to its sender", toVersion2, alice,
         bob.publicKey, "sealed version (4) differs from its outer one (2)"},
        {"the sealed version differs from the outer one",
         sealRaw(4, plainV4(3, 1, alice.publicKey, bob.publicKey, stamp, "hi"), alice,
                 bob.publicKey),
         bob, alice.publicKey, "differs from its outer one"},
        {"a kind not known yet",
         sealRaw(4, plainV4(4, 5, alice.publicKey, bob.publicKey, stamp, "ratchet"), alice,
                 bob.publicKey),
         bob, alice.publicKey, "unknown kind"},
        {"a receipt naming nothing",
         sealRaw(4, plainV4(4, 2, alice.publicKey, bob.publicKey, stamp, ""), alice, bob.publicKey),
         bob, alice.publicKey, "malformed length"},
        {"a receipt cut inside a pair",
         sealRaw(4, plainV4(4, 3, alice.publicKey, bob.publicKey, stamp, pair + "x"), alice,
                 bob.publicKey),
         bob, alice.publicKey, "malformed length"},
        {"a receipt naming 65 texts",
         sealRaw(4,
                 plainV4(4, 2, alice.publicKey, bob.publicKey, stamp, std::string(65 * 16, '\1')),
                 alice, bob.publicKey),
         bob, alice.publicKey, "malformed length"},
        {"a copy from another account",
         sealRaw(4,
                 plainV4(4, 4, alice.publicKey, bob.publicKey, stamp,
                         std::string(bob.publicKey.begin(), bob.publicKey.end())),
                 alice, bob.publicKey),
         bob, alice.publicKey, "copy from another account"},
        {"a copy of mine sealed to someone else",
         sealRaw(4,
                 plainV4(4, 4, alice.publicKey, bob.publicKey, stamp,
                         std::string(bob.publicKey.begin(), bob.publicKey.end())),
                 alice, alice.publicKey),
         alice, alice.publicKey, "copy from another account"},
        {"shorter than the header", sealRaw(4, std::string(40, '\4'), alice, bob.publicKey), bob,
         alice.publicKey, "shorter than its header"},
    };
    // Every case must open, unlike those in WhatDoesNotOpenIsNotPersonal, and must carry its
    // reason in refused.
    for (const auto& c : cases) {
        auto opened = relay::openPersonal(c.body, c.me, c.from);
        ASSERT_TRUE(opened) << c.name;
        EXPECT_NE(opened->refused.find(c.why), std::string::npos)
            << c.name << ": " << opened->refused;
    }
}

TEST_F(PersonalTest, Version3BodiesStillOpen) {
    // sealVersion3 takes a stamp with both a device and a counter, and the opened stamp keeps
    // both.
    auto opened =
        relay::openPersonal(sealVersion3("from a version 3 client", alice, bob.publicKey, {9, 42}),
                            bob, alice.publicKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->version, 3);
    EXPECT_EQ(opened->kind, relay::BodyKind::text);
    EXPECT_EQ(opened->verdict, Verdict::verified);
    EXPECT_EQ(opened->stamp, (relay::Stamp{9, 42}));
    EXPECT_EQ(textOf(opened->text), "from a version 3 client");
}

// What format 4 costs over version 3 per message, sealing and opening 200 bytes of text.
// A measurement, not a check: --gtest_also_run_disabled_tests --gtest_filter=*Cost*.
TEST_F(PersonalTest, DISABLED_CostOfFormat4AgainstVersion3) {
    // Each round seals with counter i + 1 and opens as bob, adding a failure if a body does not
    // open; the result is the time in microseconds for one seal and one open.
    const std::string text(200, 'x');
    constexpr int kRounds = 20000;
    auto perMessage = [&](auto seal) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            Bytes body = seal(static_cast<std::uint64_t>(i));
            if (!relay::openPersonal(body, bob, alice.publicKey)) ADD_FAILURE() << "round " << i;
        }
        // The total elapsed microseconds divided by kRounds, the mean per message.
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                   .count() /
               kRounds;
    };
    double v3 = perMessage([&](std::uint64_t i) {
        return sealVersion3(text, alice, bob.publicKey, {1, i + 1});
    });
    double v4 = perMessage([&](std::uint64_t i) {
        return relay::sealText(bytesOf(text), alice, bob.publicKey, {1, i + 1});
    });
    std::printf("seal + open, 200 bytes: version 3 %.1f us, format 4 %.1f us\n", v3, v4);
}
