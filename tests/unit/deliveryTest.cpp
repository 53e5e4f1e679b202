// ACKNOWLEDGE and STATUS bodies as they travel, and when a receiving client owes the server
// its count.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "clientlib/delivery.h"
#include "common/hex.h"

using namespace std::chrono_literals;
using relay::Outcome;

namespace {

// The largest uint64, used as both the highest ordinal and the highest count.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// A digit string that fails to decode records a test failure and yields empty Bytes, so the case
// still runs.
Bytes bytesOf(const std::string& digits) {
    std::optional<Bytes> bytes = hex::decode(digits);
    EXPECT_TRUE(bytes) << digits;
    return bytes.value_or(Bytes{});
}

}  // namespace

// Each count encodes to its eight big-endian bytes and parses back. Bodies of 7 or 9 bytes are
// refused.
TEST(DeliveryCodec, AcknowledgeIsTheCountInEightBigEndianBytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0000000000000000"},
        {64, "0000000000000040"},
        {0x0102030405060708, "0102030405060708"},
        {kLast, "ffffffffffffffff"},
    };
    for (const auto& [count, wire] : cases) {
        EXPECT_EQ(hex::plain(relay::acknowledgeBody(count)), wire);
        EXPECT_EQ(relay::parseAcknowledge(bytesOf(wire)), count) << wire;
    }
    EXPECT_FALSE(relay::parseAcknowledge(Bytes(7, 0)));
    EXPECT_FALSE(relay::parseAcknowledge(Bytes(9, 0)));
}

// A STATUS body is 13 bytes: the first ordinal, the count, then the outcome, written here as hex
// and joined.
TEST(DeliveryCodec, StatusBodiesAndTheMalformed) {
    struct Case {
        const char* name;
        std::string first, count, outcome;  // as they travel: 8, 4 and 1 bytes
        std::optional<relay::DeliveryStatus> expected;
    };
    PublicKey bob;
    bob.fill(0xb0);
    auto says = [&](std::uint64_t first, std::uint32_t count, Outcome outcome) {
        return relay::DeliveryStatus{bob, first, count, outcome};
    };
    const std::string one = "0000000000000001", two = "0000000000000002";
    const Case cases[] = {
        {"the first, stored", one, "00000001", "02", says(1, 1, Outcome::stored)},
        {"a run, big-endian", "0102030405060708", "00010203", "03",
         says(0x0102030405060708, 0x00010203, Outcome::unknown)},
        {"live", two, "00000001", "01", says(2, 1, Outcome::live)},
        {"full", two, "00000001", "04", says(2, 1, Outcome::full)},
        {"unavailable", two, "00000001", "05", says(2, 1, Outcome::unavailable)},
        {"not kept", two, "00000001", "06", says(2, 1, Outcome::notKept)},
        {"up to the last ordinal", "fffffffffffffffe", "00000002", "01",
         says(kLast - 1, 2, Outcome::live)},
        {"empty", "", "", "", std::nullopt},
        {"12 bytes", one, "00000001", "", std::nullopt},
        {"14 bytes", one, "00000001", "0200", std::nullopt},
        {"count 0", one, "00000000", "01", std::nullopt},
        {"ordinal 0", "0000000000000000", "00000001", "01", std::nullopt},
        {"outcome 0", one, "00000001", "00", std::nullopt},
        {"outcome 7", one, "00000001", "07", std::nullopt},
        {"outcome 255", one, "00000001", "ff", std::nullopt},
        {"past the last ordinal", "ffffffffffffffff", "00000002", "01", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string wire = c.first + c.count + c.outcome;
        // The recipient is passed in apart from the body, so the parsed recipient must be bob.
        auto parsed = relay::parseStatus(bob, bytesOf(wire));
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->recipient, bob) << c.name;
        EXPECT_EQ(parsed->first, c.expected->first) << c.name;
        EXPECT_EQ(parsed->count, c.expected->count) << c.name;
        EXPECT_EQ(parsed->outcome, c.expected->outcome) << c.name;
        // Each accepted body encodes back to exactly the bytes it was parsed from.
        EXPECT_EQ(hex::plain(relay::statusBody(*parsed)), wire) << c.name;
    }
}

TEST(DeliveryCodec, AStatusCoversItsRunOfOrdinalsOnly) {
    // First 5 with count 3 covers 5, 6 and 7, and nothing on either side.
    relay::DeliveryStatus run{{}, 5, 3, Outcome::live};
    for (std::uint64_t ordinal : {5u, 6u, 7u}) EXPECT_TRUE(run.covers(ordinal)) << ordinal;
    for (std::uint64_t ordinal : {0u, 4u, 8u}) EXPECT_FALSE(run.covers(ordinal)) << ordinal;
    // A run of one at kLast covers kLast itself, so the end of the run must not wrap to 0.
    relay::DeliveryStatus last{{}, kLast, 1, Outcome::stored};
    EXPECT_TRUE(last.covers(kLast));
    EXPECT_FALSE(last.covers(kLast - 1));
    // Only live and stored count as reached; the other four outcomes do not.
    EXPECT_TRUE(relay::reached(Outcome::live));
    EXPECT_TRUE(relay::reached(Outcome::stored));
    for (Outcome dropped :
         {Outcome::unknown, Outcome::full, Outcome::unavailable, Outcome::notKept})
        EXPECT_FALSE(relay::reached(dropped));
}

// The count is owed 100 ms after the oldest message it does not cover, or at once when 64
// are uncovered; a count that covers everything owes nothing until the next message.
TEST(AcknowledgePacer, OwesTheCountAfterADelayOrABurst) {
    using Clock = relay::AcknowledgePacer::Clock;
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    relay::AcknowledgePacer pacer;
    EXPECT_FALSE(pacer.due()) << "nothing received";

    // 63 messages arrive from t0 to t0 + 62 ms. That is below 64, so the count is owed
    // kAcknowledgeDelay after the oldest.
    pacer.received(t0);
    for (int i = 1; i < 63; ++i) pacer.received(t0 + 1ms * i);
    EXPECT_EQ(pacer.received(), 63u);
    EXPECT_EQ(pacer.due(), t0 + relay::kAcknowledgeDelay) << "timed from the oldest";
    // The 64th uncovered message makes the count owed at t0, a time already past.
    pacer.received(t0 + 70ms);
    EXPECT_EQ(pacer.due(), t0) << "64 uncovered: owed at once";

    // A count of 64 covers all that arrived, so nothing is owed until the next message.
    pacer.sent(64);
    EXPECT_FALSE(pacer.due());
    pacer.received(t0 + 500ms);
    EXPECT_EQ(pacer.due(), t0 + 500ms + relay::kAcknowledgeDelay);

    // A count short of what arrived leaves the rest owed, from when it was first owed.
    pacer.received(t0 + 550ms);
    // 65 covers the message at 500 ms but not the one at 550 ms. The debt still dates from 500 ms,
    // not 550 ms.
    pacer.sent(65);
    EXPECT_EQ(pacer.due(), t0 + 500ms + relay::kAcknowledgeDelay);
    // 66 covers both, so nothing is owed.
    pacer.sent(66);
    EXPECT_FALSE(pacer.due());
}
