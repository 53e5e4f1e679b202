// A session's ledger of what it wrote, and the STATUS runs told to senders.

#include <gtest/gtest.h>

#include "core/Session.h"
#include "core/deliveryLedger.h"
#include "core/deliveryStatus.h"

namespace {

using Clock = DeliveryLedger::Clock;

PublicKey keyOf(unsigned char fill) {
    PublicKey key;
    key.fill(fill);
    return key;
}

// Counts confirm exactly what they cover; one that goes backwards or beyond what was written
// changes nothing. Stored messages confirmed leave the mailbox; live ones free what they held.
TEST(DeliveryLedger, AcknowledgementsConfirmWhatTheyCoverAndNothingElse) {
    DeliveryLedger ledger;
    const auto now = Clock::now();
    ledger.follow(now);
    DeliveryLedger::Confirmed done;
    ledger.wrote(100, 7, nullptr, done);                        // 1: stored as 7
    ledger.wrote(200, 0, nullptr, done);                        // 2: a broadcast: not followed
    ledger.wrote(300, 0, makeBody(Bytes(10), keyOf(1)), done);  // 3: live, held
    ledger.wrote(400, 8, nullptr, done);                        // 4: stored as 8
    EXPECT_FALSE(ledger.acknowledge(5, now, done)) << "beyond what was written";
    EXPECT_FALSE(done.any);
    EXPECT_TRUE(ledger.acknowledge(0, now, done));
    EXPECT_TRUE(ledger.acknowledging());
    EXPECT_FALSE(done.any);
    EXPECT_TRUE(ledger.acknowledge(3, now, done));
    EXPECT_EQ(done.storedIds, std::vector<std::int64_t>{7});
    EXPECT_EQ(done.heldBytes, 10 + kQueuedMessageOverheadBytes);
    DeliveryLedger::Confirmed again;
    EXPECT_FALSE(ledger.acknowledge(2, now, again)) << "backwards";
    EXPECT_TRUE(ledger.acknowledge(3, now, again)) << "the same count again";
    EXPECT_FALSE(again.any);
    EXPECT_EQ(ledger.nextLook(), Clock::time_point::max()) << "TCP no longer confirms";
    auto left = ledger.takeUnconfirmed();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().storedId, 8);
}

// Without a mailbox or a count, a session follows nothing and only counts its frames.
TEST(DeliveryLedger, AnUnfollowedSessionHoldsNothing) {
    DeliveryLedger ledger;
    DeliveryLedger::Confirmed done;
    EXPECT_FALSE(ledger.wrote(10, 0, makeBody(Bytes(1), keyOf(1)), done));
    EXPECT_FALSE(ledger.unconfirmed());
    EXPECT_EQ(ledger.recivedWritten(), 1u);
    EXPECT_TRUE(ledger.acknowledge(1, Clock::now(), done)) << "a count makes it follow";
    EXPECT_TRUE(ledger.wrote(20, 0, makeBody(Bytes(1), keyOf(1)), done));
    EXPECT_EQ(ledger.takeUnconfirmed().size(), 1u);
}

// A client reads the first frames of a batch before the server's write of it is done, and
// counts them: the count is taken, and settles each frame as the write is recorded.
TEST(DeliveryLedger, ACountMayCoverFramesStillBeingWritten) {
    DeliveryLedger ledger;
    const auto now = Clock::now();
    DeliveryLedger::Confirmed done;
    ASSERT_TRUE(ledger.acknowledge(0, now, done));
    ledger.sealing(3);
    EXPECT_FALSE(ledger.acknowledge(4, now, done)) << "beyond what is being written";
    EXPECT_TRUE(ledger.acknowledge(2, now, done));
    EXPECT_FALSE(ledger.wrote(100, 7, nullptr, done)) << "covered already";
    EXPECT_FALSE(ledger.wrote(200, 0, makeBody(Bytes(1), keyOf(1)), done));
    EXPECT_TRUE(ledger.wrote(300, 8, nullptr, done)) << "the third is not counted yet";
    EXPECT_EQ(done.storedIds, std::vector<std::int64_t>{7});
    EXPECT_TRUE(done.any);
    ASSERT_EQ(ledger.takeUnconfirmed().size(), 1u);
}

// Consecutive ordinals with one recipient and outcome make one run; a run being written is
// not extended, and what follows starts a new one.
TEST(StatusQueue, CoalescesRunsOfOneRecipientAndOutcome) {
    StatusQueue queue;
    const PublicKey bob = keyOf(2), carol = keyOf(3);
    queue.add(bob, 1, DeliveryOutcome::live);
    queue.add(bob, 2, DeliveryOutcome::live);
    queue.add(carol, 3, DeliveryOutcome::live);
    queue.add(carol, 5, DeliveryOutcome::live);  // 4 is not answered yet
    queue.add(carol, 6, DeliveryOutcome::full);
    ASSERT_EQ(queue.runs().size(), 4u);
    EXPECT_EQ(queue.runs()[0].count, 2u);
    queue.sealing(4);
    queue.add(carol, 7, DeliveryOutcome::full);
    queue.taken(4);
    ASSERT_EQ(queue.runs().size(), 1u);
    EXPECT_EQ(queue.runs()[0].first, 7u);

    unsigned char body[kStatusBodySize];
    encodeStatusBody(StatusRun{bob, 0x0102030405060708, 0x0A0B0C0D, DeliveryOutcome::stored}, body);
    const unsigned char expected[kStatusBodySize] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 2};
    EXPECT_TRUE(std::equal(body, body + kStatusBodySize, expected));
}

}  // namespace
