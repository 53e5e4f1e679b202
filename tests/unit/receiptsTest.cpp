// How receipts are gathered: one a second to each account, read before delivered, and never
// more than a receipt holds.

#include <gtest/gtest.h>

#include "clientlib/receipts.h"

using relay::BodyKind;
using relay::ReceiptBatcher;
using relay::Stamp;
using namespace std::chrono_literals;

TEST(ReceiptBatcherTest, OneReceiptASecondToEachAccount) {
    ReceiptBatcher batcher;
    PublicKey bob{};
    bob[0] = 1;
    PublicKey carol{};
    carol[0] = 2;
    auto start = ReceiptBatcher::Clock::now();
    EXPECT_FALSE(batcher.due());
    // 70 stamps for bob exceed the kMaxReceiptPairs that one receipt holds, so his first receipt
    // takes 64 and leaves 6.
    for (std::uint64_t i = 1; i <= 70; ++i) batcher.accepted(bob, {1, i}, start);
    batcher.accepted(carol, {2, 1}, start);
    // Because carol's stamp is shown after it is accepted, it goes out once, in a read receipt,
    // with no delivered receipt beside it.
    batcher.shown(carol, {2, 1}, start);

    auto first = batcher.take(start);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].pairs.size(), relay::kMaxReceiptPairs) << "bob's first 64";
    EXPECT_EQ(first[0].pairs.front(), (Stamp{1, 1}));
    EXPECT_EQ(first[1].kind, BodyKind::read) << "read says delivered too";
    EXPECT_EQ(first[1].pairs, (std::vector<Stamp>{{2, 1}}));

    batcher.accepted(carol, {2, 2}, start + 100ms);
    // The last receipts went out at start, so this one is due at start + 1s even though it arrived
    // at 100ms, and a take at 999ms gets nothing.
    EXPECT_EQ(batcher.due(), start + 1s);
    EXPECT_TRUE(batcher.take(start + 999ms).empty());
    auto second = batcher.take(start + 1s);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].pairs.size(), 6u) << "bob's other 6";
    EXPECT_EQ(second[1].pairs, (std::vector<Stamp>{{2, 2}}));
    EXPECT_FALSE(batcher.due());

    // After a quiet second, a text is receipted at once.
    batcher.accepted(bob, {1, 71}, start + 3s);
    EXPECT_EQ(batcher.due(), start + 3s);
}

// kMaxAccounts + 10 senders send kMaxWaitingPerAccount + 5 stamps each. What comes out is exactly
// the two caps multiplied, so stamps past either cap are dropped rather than kept for later.
TEST(ReceiptBatcherTest, WhatWaitsIsBounded) {
    ReceiptBatcher batcher;
    auto now = ReceiptBatcher::Clock::now();
    PublicKey sender{};
    for (std::size_t i = 0; i < ReceiptBatcher::kMaxAccounts + 10; ++i) {
        storeBigEndian64(sender.data(), i);
        for (std::uint64_t c = 0; c < ReceiptBatcher::kMaxWaitingPerAccount + 5; ++c) {
            batcher.accepted(sender, {1, c}, now);
        }
    }
    std::size_t accounts = 0;
    std::size_t pairs = 0;
    // Each turn moves the clock on by one second, the pacing gap, and the loop ends once nothing
    // is due.
    for (int turn = 0; batcher.due(); ++turn) {
        for (const auto& receipt : batcher.take(now + turn * 1s)) {
            ++accounts;
            pairs += receipt.pairs.size();
        }
    }
    EXPECT_EQ(pairs, ReceiptBatcher::kMaxAccounts * ReceiptBatcher::kMaxWaitingPerAccount);
    EXPECT_GE(accounts, ReceiptBatcher::kMaxAccounts);
}

TEST(ReceiptBatcherTest, LeavingSendsEverythingOwed) {
    ReceiptBatcher batcher;
    PublicKey bob{};
    auto now = ReceiptBatcher::Clock::now();
    for (std::uint64_t i = 1; i <= 70; ++i) batcher.accepted(bob, {1, i}, now);
    batcher.shown(bob, {1, 70}, now);
    // The take sends the read receipt for stamp 70 and keeps the 69 delivered stamps for later;
    // the ten new stamps join them.
    ASSERT_EQ(batcher.take(now).size(), 1u) << "paced: bob's read receipt now, the rest later";
    for (std::uint64_t i = 71; i <= 80; ++i) batcher.accepted(bob, {1, i}, now);
    std::size_t pairs = 0;
    // takeAll ignores pacing and empties everything owed, all of it as delivered receipts here.
    for (const auto& receipt : batcher.takeAll()) {
        EXPECT_EQ(receipt.kind, BodyKind::delivered);
        pairs += receipt.pairs.size();
    }
    EXPECT_EQ(pairs, 79u) << "69 paced out, 10 new; none lost, the read one not twice";
    EXPECT_FALSE(batcher.due());
}
