// What relay-client shows of a message: when one that waited was sent, and nothing for a
// personal message delivered again.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "common/hex.h"
#include "relay-client/display.h"
#include "support/tempDir.h"

using namespace std::chrono;

namespace {

// The local time zone for the life of the object: the line shows local time, JSON UTC.
class Zone {
  public:
    explicit Zone(const char* zone) {
        if (const char* was = std::getenv("TZ")) previous_ = was;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~Zone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

  private:
    std::optional<std::string> previous_;
};

std::uint64_t microsOf(SentTime time) {
    return static_cast<std::uint64_t>(time.time_since_epoch().count());
}

// Alice receives from Bob, a contact, with her counters in a file as the tool keeps them.
class DisplayTest : public ::testing::Test {
  protected:
    TempDir dir;
    relay::Identity alice = relay::Identity::generate();
    relay::Identity bob = relay::Identity::generate();
    relay::Contacts contacts;
    std::string countersPath = dir.file("alice.counters");
    // Noon, 13 December 2026, UTC: when the messages arrive.
    system_clock::time_point now = sys_days{2026y / December / 13} + 12h;
    SentTime nowMicros = floor<microseconds>(now);

    void SetUp() override { contacts.add("bob", bob.publicKey); }

    Packet fromBob(const relay::Stamp& stamp) const {
        std::string text = "hi";
        Bytes body =
            relay::sealText({reinterpret_cast<const unsigned char*>(text.data()), text.size()}, bob,
                            alice.publicKey, stamp);
        return Packet(typeOfMessage::RECIVED, bob.publicKey.data(), body);
    }
    // `stamp` is empty for a broadcast.
    std::string json(const std::string& kind, const std::string& verified, const std::string& sent,
                     std::optional<relay::Stamp> stamp) const {
        char place[96] = ",\"version\":null,\"device\":null,\"counter\":null";
        if (stamp) {
            std::snprintf(place, sizeof place,
                          ",\"version\":4,\"device\":\"%016llx\",\"counter\":\"%llu\"",
                          static_cast<unsigned long long>(stamp->device),
                          static_cast<unsigned long long>(stamp->counter));
        }
        return "{\"time\":\"12:00:00\",\"from\":\"" + hex::plain(bob.publicKey) + "\",\"kind\":\"" +
               kind + "\",\"text\":\"hi\",\"name\":\"bob\",\"verified\":" + verified +
               ",\"sent\":" + sent + place + "}";
    }
};

}  // namespace

TEST_F(DisplayTest, AMessageThatWaitedSaysWhenItWasSent) {
    struct Case {
        const char* name;
        relay::Stamp stamp;
        const char* line;  // after "12:00:00 bob "
        const char* sent;  // in JSON
    };
    const std::uint64_t early =
        microsOf(sys_days{2026y / December / 10} + 23h + 5min + 59s) + 999'999;
    const std::vector<Case> cases{
        {"live", {1, microsOf(nowMicros - 2s)}, "[personal] hi", "\"2026-12-13T11:59:58.000Z\""},
        {"a minute on the way is still live",
         {2, microsOf(nowMicros - 60s)},
         "[personal] hi",
         "\"2026-12-13T11:59:00.000Z\""},
        {"waited since the morning",
         {3, microsOf(nowMicros - 7h - 28min - 54'877'000us)},
         "[personal, sent 04:31] hi",
         "\"2026-12-13T04:31:05.123Z\""},
        {"waited since an earlier day",
         {4, early},
         "[personal, sent 2026-12-10 23:05] hi",
         "\"2026-12-10T23:05:59.999Z\""},
        {"the sender's clock is ahead",
         {5, microsOf(nowMicros + 1h)},
         "[personal] hi",
         "\"2026-12-13T13:00:00.000Z\""},
        {"no device: a version 2 counter only counts",
         {0, microsOf(nowMicros - 24h)},
         "[personal] hi",
         "null"},
        {"a clock never set", {6, 5}, "[personal] hi", "null"},
        {"past year 9999", {7, std::numeric_limits<std::uint64_t>::max()}, "[personal] hi", "null"},
    };
    Zone utc("UTC");
    relay::MessageCounters counters(countersPath);
    Receiver receiver{alice, contacts, counters};
    for (const auto& c : cases) {
        Packet packet = fromBob(c.stamp);
        std::optional<Shown> shown = interpret(packet, receiver);
        ASSERT_TRUE(shown) << c.name;
        EXPECT_EQ(formatLine(packet, *shown, false, now), std::string("12:00:00 bob ") + c.line)
            << c.name;
        EXPECT_EQ(formatJson(packet, *shown, now),
                  json("personal", "\"verified\"", c.sent, c.stamp))
            << c.name;
    }

    std::string text = "hi";
    Packet broadcast(typeOfMessage::RECIVED, bob.publicKey.data(), Bytes(text.begin(), text.end()));
    std::optional<Shown> shown = interpret(broadcast, receiver);
    ASSERT_TRUE(shown);
    EXPECT_EQ(formatJson(broadcast, *shown, now), json("broadcast", "null", "null", {}))
        << "a broadcast carries no time";
}

// The line is in local time, as its own time is; JSON stays in UTC.
TEST_F(DisplayTest, TheLineSaysWhenInLocalTime) {
    Zone eastOfUtc("<+0530>-5:30");
    relay::MessageCounters counters(countersPath);
    Receiver receiver{alice, contacts, counters};
    Packet packet = fromBob({1, microsOf(nowMicros - 7h - 28min - 54'877'000us)});
    std::optional<Shown> shown = interpret(packet, receiver);
    ASSERT_TRUE(shown);
    EXPECT_EQ(formatLine(packet, *shown, false, now), "17:30:00 bob [personal, sent 10:01] hi");
    EXPECT_NE(formatJson(packet, *shown, now).find("\"sent\":\"2026-12-13T04:31:05.123Z\""),
              std::string::npos);
}

// The server delivers a stored message again when the connection broke before it learnt of
// the first delivery: whether the process that got it goes on or a new one starts, the copy
// shows nothing at all.
TEST_F(DisplayTest, AMessageDeliveredAgainIsShownOnce) {
    struct Case {
        const char* name;
        bool restarted;  // the copy reaches a new process, reading the counters file
    };
    const std::vector<Case> cases{{"in the same process", false}, {"after a restart", true}};
    std::uint64_t device = 1;
    for (const auto& c : cases) {
        Packet packet = fromBob({device++, microsOf(nowMicros - 1h)});
        relay::MessageCounters first(countersPath);
        Receiver receiver{alice, contacts, first};
        EXPECT_TRUE(interpret(packet, receiver)) << c.name;
        if (c.restarted) {
            relay::MessageCounters second(countersPath);
            Receiver restarted{alice, contacts, second};
            EXPECT_FALSE(interpret(packet, restarted)) << c.name;
        } else {
            EXPECT_FALSE(interpret(packet, receiver)) << c.name;
        }
    }
}

// A text of several lines, from the web page say, reads as lines under its header.
TEST_F(DisplayTest, SeveralLinesAreShownAsLines) {
    Zone utc("UTC");
    relay::MessageCounters counters(countersPath);
    Receiver receiver{alice, contacts, counters};
    std::string text = "first\nsecond \x1b[2J";
    Packet packet(
        typeOfMessage::RECIVED, bob.publicKey.data(),
        relay::sealText({reinterpret_cast<const unsigned char*>(text.data()), text.size()}, bob,
                        alice.publicKey, {1, microsOf(nowMicros)}));
    std::optional<Shown> shown = interpret(packet, receiver);
    ASSERT_TRUE(shown);
    EXPECT_EQ(formatLine(packet, *shown, false, now),
              "12:00:00 bob [personal] first\n    second \\x1b[2J");
    EXPECT_NE(formatJson(packet, *shown, now).find("\"text\":\"first\\nsecond \\u001b[2J\""),
              std::string::npos);
}
