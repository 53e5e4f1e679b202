/*
 * Tests the hand-off queue that collects bus messages from another thread and gives them to a loop
 * in batches. `add` queues a message and returns true only when the queue was empty, so the loop
 * is woken once per batch. `drain` gives each waiting message, oldest first, to a callback and
 * returns how many were dropped for exceeding `kMaxWaitingBytes`. The tests cover order, the byte
 * cap, a writer thread racing the drains, and a callback that throws partway through.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/busArrivals.h"

using cluster::BusArrivals;

namespace {

// Owned copies, because the callback receives views whose data is not guaranteed past the call.
struct Seen {
    std::uintptr_t generation;
    std::string subject;
    Bytes payload;
};

// Drains once and collects every message handed out. When `dropped` is given, it also stores the
// count that `drain` returned.
std::vector<Seen> drainAll(BusArrivals& arrivals, std::uint64_t* dropped = nullptr) {
    std::vector<Seen> seen;
    std::uint64_t d =
        arrivals.drain([&](std::uintptr_t g, std::string_view s, std::span<const unsigned char> p) {
            seen.push_back({g, std::string(s), Bytes(p.begin(), p.end())});
        });
    if (dropped != nullptr) *dropped = d;
    return seen;
}

}  // namespace

TEST(BusArrivals, HandsOverEveryMessageInOrderAndAsksForTheLoopOncePerBatch) {
    BusArrivals arrivals;
    EXPECT_TRUE(arrivals.add(7, "relay.a.x", Bytes{1, 2, 3}));
    // The first message has not been drained yet, so the loop was already told.
    EXPECT_FALSE(arrivals.add(8, "relay.b", Bytes{})) << "the loop is already told";
    auto seen = drainAll(arrivals);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].generation, 7u);
    EXPECT_EQ(seen[0].subject, "relay.a.x");
    EXPECT_EQ(seen[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(seen[1].generation, 8u);
    EXPECT_EQ(seen[1].subject, "relay.b");
    EXPECT_TRUE(seen[1].payload.empty());
    EXPECT_TRUE(drainAll(arrivals).empty());
    // The queue emptied on the drain, so the next add must wake the loop again.
    EXPECT_TRUE(arrivals.add(7, "relay.b", Bytes{4})) << "empty again: the loop must be told";
}

TEST(BusArrivals, BeyondTheCapMessagesAreDroppedAndCounted) {
    BusArrivals arrivals;
    Bytes big(1 << 20, 0x55);
    // One more than the cap holds in 1 MiB payloads, plus three, so at least three adds must
    // overflow.
    std::size_t added = BusArrivals::kMaxWaitingBytes / big.size() + 3;
    for (std::size_t i = 0; i < added; ++i) arrivals.add(1, "relay.b", big);
    std::uint64_t dropped = 0;
    auto seen = drainAll(arrivals, &dropped);
    // Every add is accounted for: either handed out or counted as dropped.
    EXPECT_EQ(seen.size() + dropped, added);
    EXPECT_GE(dropped, 3u);
    for (const Seen& s : seen) EXPECT_EQ(s.payload, big);
    EXPECT_TRUE(arrivals.add(1, "relay.b", big)) << "room again once drained";
}

// One thread adds while the loop drains: nothing lost, nothing out of order.
TEST(BusArrivals, AConcurrentWriterLosesNothing) {
    BusArrivals arrivals;
    constexpr std::uint32_t kCount = 200000;
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < kCount; ++i) {
            // The first 4 bytes hold the index and the length varies as 4 + i % 13, so each
            // drained payload checks both order and size.
            Bytes payload(4 + i % 13, 0);
            std::memcpy(payload.data(), &i, sizeof i);
            arrivals.add(3, "relay.a.t", payload);
        }
    });
    std::uint32_t next = 0;
    bool inOrder = true;
    // Drains repeatedly, since a drain may find nothing while the writer runs, and stops at the
    // first message out of order.
    while (next < kCount && inOrder) {
        arrivals.drain([&](std::uintptr_t, std::string_view, std::span<const unsigned char> p) {
            std::uint32_t i = 0;
            std::memcpy(&i, p.data(), sizeof i);
            inOrder = inOrder && i == next && p.size() == 4 + i % 13;
            ++next;
        });
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next, kCount);
}

// A handler that throws midway: the rest of the batch is still handed out, and nothing is
// handed out a second time by the drains that follow.
TEST(BusArrivals, AThrowMidwayHandsOutEveryMessageOnce) {
    BusArrivals arrivals;
    for (unsigned char i = 1; i <= 3; ++i) arrivals.add(1, "relay.b", Bytes{i});
    std::vector<unsigned char> seen;
    auto each = [&](std::uintptr_t, std::string_view, std::span<const unsigned char> p) {
        seen.push_back(p[0]);
        if (p[0] == 2) throw std::runtime_error("handler failed");
    };
    // The throw at 2 still lets 3 be handed out before `drain` passes the exception on.
    EXPECT_THROW(arrivals.drain(each), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<unsigned char>{1, 2, 3}));

    // The throwing drain left the queue empty, so this add reports that the loop must be told.
    EXPECT_TRUE(arrivals.add(1, "relay.b", Bytes{4})) << "the loop is told again";
    // Nothing was dropped, and 4 is handed out only once, without repeating 1 to 3.
    EXPECT_EQ(arrivals.drain(each), 0u);
    EXPECT_TRUE(arrivals.add(1, "relay.b", Bytes{5})) << "the loop is told again";
    EXPECT_EQ(arrivals.drain(each), 0u);
    EXPECT_EQ(seen, (std::vector<unsigned char>{1, 2, 3, 4, 5}));
}
