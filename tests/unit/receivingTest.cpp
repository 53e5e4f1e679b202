// What a receiving client makes of format 4 bodies: the refusals that protect it from a
// relay that rewrites or invents bodies, copies of its own texts, receipts, and the receipts
// it owes in turn.

#include <gtest/gtest.h>
#include <sodium.h>

#include "clientlib/history.h"
#include "clientlib/receipts.h"
#include "relay-client/display.h"
#include "support/personalBodies.h"
#include "support/tempDir.h"

namespace {

std::span<const unsigned char> bytesOf(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Alice's device receives, with her counters and history in files as the tool keeps them.
class ReceivingTest : public ::testing::Test {
  protected:
    TempDir dir;
    relay::Identity alice = relay::Identity::generate();
    relay::Identity bob = relay::Identity::generate();
    relay::Contacts contacts;
    std::string countersPath = dir.file("alice.counters");
    std::string historyPath = dir.file("alice.history");
    relay::MessageCounters counters{countersPath};
    relay::History history{historyPath, alice};
    relay::ReceiptBatcher receipts;
    Receiver receiver{alice, contacts, counters, &history, &receipts};

    void SetUp() override { contacts.add("bob", bob.publicKey); }

    static Packet from(const relay::Identity& sender, Bytes body) {
        return Packet(typeOfMessage::RECIVED, sender.publicKey.data(), std::move(body));
    }
    Packet textFromBob(std::string_view text, const relay::Stamp& stamp) const {
        return from(bob, relay::sealText(bytesOf(text), bob, alice.publicKey, stamp));
    }
};

}  // namespace

// A relay that keeps a body can rewrite its outer version byte: a version 3 body rewritten to
// 2 opens as a verified version 2 with another counter, and without its first byte as
// version 1, which is never checked for freshness. Once the sender has spoken format 4, no
// older body from it is taken, in this process or the next.
TEST_F(ReceivingTest, OlderBodiesFromAFormat4SenderAreRefusedAcrossRestarts) {
    Bytes captured = sealVersion3("pay 100 to mallory", bob, alice.publicKey, {7, 1000});
    Bytes rewritten = captured;
    rewritten[0] = 2;
    Bytes stripped(captured.begin() + 1, captured.end());
    ASSERT_TRUE(interpret(from(bob, captured), receiver));
    ASSERT_TRUE(interpret(from(bob, rewritten), receiver))
        << "the attack this guards against: before format 4, the rewritten body is taken";

    ASSERT_TRUE(interpret(textFromBob("now in format 4", {7, 2000}), receiver));
    relay::MessageCounters restartedCounters(countersPath);
    relay::History restartedHistory(historyPath, alice);
    Receiver restarted{alice, contacts, restartedCounters, &restartedHistory};
    for (Receiver* judge : {&receiver, &restarted}) {
        for (const Bytes& body : {captured, rewritten, stripped}) {
            auto shown = interpret(from(bob, body), *judge);
            ASSERT_TRUE(shown);
            EXPECT_NE(shown->refused.find("they have sent version 4 before"), std::string::npos)
                << shown->refused;
        }
    }
    EXPECT_EQ(receiver.refused, 3u);
    EXPECT_EQ(restarted.refused, 3u);
}

// A receipt marks the texts of mine it names that this device knows; one that names none of
// them (a copy this device never got, say) is dropped without a word.
TEST_F(ReceivingTest, AReceiptMarksOnlyTextsSentToItsSender) {
    relay::Stamp sent{0x51, 5000};
    relay::Stamp unknown{0x51, 5001};
    history.recordSent(bob.publicKey, sent, "see you at six");
    auto receiptFromBob = [&](std::vector<relay::Stamp> pairs, std::uint64_t counter) {
        return from(bob, relay::sealReceipt(relay::BodyKind::delivered, pairs, bob, alice.publicKey,
                                            {9, counter}));
    };
    EXPECT_FALSE(interpret(receiptFromBob({unknown}, 1), receiver));
    EXPECT_EQ(receiver.refused, 0u) << "nothing hostile in it";
    relay::Identity carol = relay::Identity::generate();
    EXPECT_FALSE(interpret(from(carol, relay::sealReceipt(relay::BodyKind::read, {&sent, 1}, carol,
                                                          alice.publicKey, {9, 3})),
                           receiver))
        << "the text went to bob, not to carol";

    auto known = interpret(receiptFromBob({unknown, sent}, 2), receiver);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->kind, Kind::delivered);
    EXPECT_EQ(known->covers, std::vector<relay::Stamp>{sent});
    auto entries = history.conversation(bob.publicKey, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mark, relay::Mark::delivered);
    EXPECT_FALSE(receipts.due()) << "a receipt earns no receipt";
}

TEST_F(ReceivingTest, CopiesShowWhatMyOtherDevicesSentAndMineAreDropped) {
    relay::Stamp mine = counters.next();
    relay::Stamp otherDevice{mine.device + 1, mine.counter};
    auto copy = [&](const relay::Stamp& stamp) {
        return from(alice, relay::sealCopy(bytesOf("on my way"), alice, bob.publicKey, stamp));
    };
    EXPECT_FALSE(interpret(copy(mine), receiver)) << "this device made it";

    auto shown = interpret(copy(otherDevice), receiver);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, Kind::copy);
    EXPECT_EQ(shown->to, bob.publicKey);
    EXPECT_EQ(shown->toName, "bob");
    EXPECT_TRUE(history.sentTo(bob.publicKey, otherDevice))
        << "bob's receipt for it will be recognised here";
    EXPECT_FALSE(interpret(copy(otherDevice), receiver)) << "delivered again";
    EXPECT_FALSE(receipts.due()) << "a copy earns no receipt";

    Packet forged = from(bob, sealRaw(4,
                                      plainV4(4, 4, bob.publicKey, alice.publicKey, {3, 3},
                                              std::string(32, '\0') + "x"),
                                      bob, alice.publicKey));
    auto refused = interpret(forged, receiver);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->refused, "a copy from another account");
}

TEST_F(ReceivingTest, AcceptedTextsInFormat4EarnOneDeliveredReceipt) {
    ASSERT_TRUE(interpret(textFromBob("one", {7, 1}), receiver));
    ASSERT_TRUE(interpret(textFromBob("two", {7, 2}), receiver));
    EXPECT_FALSE(interpret(textFromBob("two", {7, 2}), receiver)) << "a repeat";
    relay::Identity carol = relay::Identity::generate();
    ASSERT_TRUE(
        interpret(from(carol, sealVersion3("old", carol, alice.publicKey, {8, 1})), receiver))
        << "a version 3 client could not read a receipt: it gets none";
    auto due = receipts.take(relay::ReceiptBatcher::Clock::now());
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].to, bob.publicKey);
    EXPECT_EQ(due[0].kind, relay::BodyKind::delivered);
    EXPECT_EQ(due[0].pairs, (std::vector<relay::Stamp>{{7, 1}, {7, 2}}));
    auto received = history.conversation(bob.publicKey, 10);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].text, "two");
}
