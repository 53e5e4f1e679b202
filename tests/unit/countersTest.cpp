// Whether a personal message is new: the window kept per sending device, the bounded state
// of one receiver, and the file that carries both across processes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "clientlib/counters.h"
#include "clientlib/receiveState.h"
#include "common/hex.h"
#include "support/tempDir.h"

using relay::CounterWindow;
using relay::MessageCounters;
using relay::ReceiveState;
using relay::Stamp;

namespace {

// Builds a distinct key per n: every byte starts as the fixed filler 0x5a, then the first four
// bytes take n big-endian, so keyOf(0xb0b) begins 00 00 0b 0b. Any two n below 2^32 give different
// keys.
PublicKey keyOf(unsigned n) {
    PublicKey key{};
    key.fill(0x5a);
    // The shifts run 24, 16, 8, 0, so byte 0 holds the highest byte of n and byte 3 the lowest.
    for (int i = 0; i < 4; ++i)
        key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n >> (24 - 8 * i));
    return key;
}

// Gathers every warning line a MessageCounters reports, so a test can count them and search their
// text.
struct Warnings {
    std::vector<std::string> lines;
    // The lambda keeps only this, so the Warnings must outlive the MessageCounters given the sink.
    // Each test declares it first, so it is destroyed last.
    MessageCounters::Warn sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// A path that cannot be stat'ed, missing for example, counts as size 0. An upper bound on the size
// then holds trivially for it.
std::uint64_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

}  // namespace

// Counters are taken out of order and only once. Zero is never taken. Once kRecent newer counters
// arrive, an old counter that was never taken is refused too.
TEST(CounterWindowTest, EachCounterIsTakenOnceInAnyOrderNearTheNewest) {
    struct Step {
        std::uint64_t counter;
        bool taken;
        const char* what;
    };
    std::vector<Step> steps{
        {10, true, "the first"},         {30, true, "a newer one"},
        {20, true, "a late one"},        {20, false, "the late one twice"},
        {30, false, "the newest twice"}, {0, false, "zero, never sent"},
    };
    // Adds kRecent consecutive counters, 100 up to 100 + kRecent - 1. With a kRecent of 64 the
    // newest would be 163, which leaves 25 far behind.
    for (std::uint64_t c = 100; c < 100 + CounterWindow::kRecent; ++c) {
        steps.push_back({c, true, "a run of newer ones"});
    }
    steps.push_back({25, false, "later than the window, though never taken"});
    steps.push_back({100 + CounterWindow::kRecent - 1, false, "the newest twice"});
    CounterWindow window;
    for (const auto& [counter, taken, what] : steps) {
        EXPECT_EQ(window.accept(counter), taken) << counter << ": " << what;
    }
    EXPECT_EQ(window.highest(), 100 + CounterWindow::kRecent - 1);
    // After the floor is raised to 200, 150 lies below it and is refused, while 201 above it is
    // still taken.
    window.raiseFloor(200);
    EXPECT_FALSE(window.accept(150));
    EXPECT_TRUE(window.accept(201));
}

// Carol is the only contact. She fills her kDevicesPerContact devices at counter 5. Then three
// times kStrangerDevices distinct strangers each send device 1, counter 5.
TEST(ReceiveStateTest, StrangersCannotPushOutContacts) {
    const PublicKey carol = keyOf(1);
    ReceiveState state({carol});
    constexpr std::uint64_t kDevices = ReceiveState::kDevicesPerContact;
    for (std::uint64_t device = 1; device <= kDevices; ++device) {
        EXPECT_TRUE(state.accept({carol, device}, 5));
    }
    constexpr unsigned kStrangers = 3 * ReceiveState::kStrangerDevices;
    for (unsigned i = 0; i < kStrangers; ++i) EXPECT_TRUE(state.accept({keyOf(1000 + i), 1}, 5));
    // Strangers displace only each other. The state holds exactly carol's devices plus
    // kStrangerDevices stranger slots.
    EXPECT_EQ(state.size(), kDevices + ReceiveState::kStrangerDevices);
    for (std::uint64_t device = 1; device <= kDevices; ++device) {
        EXPECT_FALSE(state.accept({carol, device}, 5)) << "carol's device " << device;
    }
    EXPECT_FALSE(state.accept({keyOf(1000 + kStrangers - 1), 1}, 5)) << "the latest stranger";
    // keyOf(1000) was the first stranger, so it was pushed out first. Taking its counter 5 again
    // also stores it anew.
    EXPECT_TRUE(state.accept({keyOf(1000), 1}, 5)) << "the stalest stranger was forgotten";

    // A contact with one device too many forgets the stalest of its own.
    EXPECT_TRUE(state.accept({carol, 99}, 5));
    // Device 99 made carol one device over her bound. Her earliest-touched device, 1, was
    // forgotten, so its counter 5 is taken again. Bringing device 1 back forgets another of hers,
    // yet device kDevices still refuses 5.
    EXPECT_TRUE(state.accept({carol, 1}, 5));
    EXPECT_FALSE(state.accept({carol, kDevices}, 5));
}

// Stamps from next() keep one device with growing counters. accept refuses repeats per sender and
// per device, and both survive opening the same file again.
TEST(MessageCountersTest, StampsGrowAndReplaysAreRefusedAcrossProcesses) {
    TempDir dir;
    const std::string path = dir.file("alice.counters");
    const PublicKey carol = keyOf(2);
    Stamp first, second;
    {
        // The inner scope destroys this instance before `later` opens the path, so everything
        // `later` knows comes from the file.
        MessageCounters counters(path);
        first = counters.next();
        second = counters.next();
        EXPECT_NE(first.device, 0u);
        EXPECT_EQ(second.device, first.device);
        EXPECT_GT(second.counter, first.counter);
        EXPECT_TRUE(counters.accept(carol, {7, 100}));
        EXPECT_FALSE(counters.accept(carol, {7, 100})) << "the same message twice";
        EXPECT_TRUE(counters.accept(carol, {8, 50})) << "each device has its own counters";
        EXPECT_TRUE(counters.accept(carol, {0, 50})) << "version 2 bodies count as device 0";
    }
    // A fresh instance on the same path must refuse every earlier stamp. That includes {7, 99},
    // which was never accepted but lies below device 7's accepted 100.
    MessageCounters later(path);
    for (Stamp old : {Stamp{7, 100}, Stamp{7, 99}, Stamp{8, 50}, Stamp{0, 50}}) {
        EXPECT_FALSE(later.accept(carol, old)) << old.device << " " << old.counter;
    }
    EXPECT_TRUE(later.accept(carol, {7, 101}));
    // Reopening keeps the device and continues counters past those stamped before.
    Stamp third = later.next();
    EXPECT_EQ(third.device, first.device) << "one device, however many processes";
    EXPECT_GT(third.counter, second.counter);
}

TEST(MessageCountersTest, WhatEarlierRunsAndOlderClientsWroteIsTakenUp) {
    TempDir dir;
    const std::string path = dir.file("alice.counters");
    // A short-lived instance creates the file with its device and gives the stamp whose device is
    // compared against later.
    const Stamp mine = MessageCounters(path).next();
    // An appended sent line near 2^64 sets where counting resumes: 18446744073709551000 makes the
    // next counter 18446744073709551001.
    dir.write("alice.counters", dir.read("alice.counters") + "sent 18446744073709551000\n");
    EXPECT_EQ(MessageCounters(path).next().counter, 18446744073709551001u)
        << "one more than the last, not the clock";
    // 18446744073709551615 is UINT64_MAX, so the device has no counter left and next() must choose
    // another device.
    dir.write("alice.counters", dir.read("alice.counters") + "sent 18446744073709551615\n");
    EXPECT_NE(MessageCounters(path).next().device, mine.device) << "spent: a new device";

    // A device line from another machine: the file was copied, and the device is not this one.
    dir.write("copied.counters", "device 00000000000000aa 0000000000000001\nsent 5\n");
    EXPECT_NE(MessageCounters(dir.file("copied.counters")).next().device, 0xaau);

    // Lines of the format before devices: a counter per recipient sent, per sender seen.
    const PublicKey carol = keyOf(3);
    // The older format keys lines by the peer's key with no device. A seen counter of
    // 1700000000000000 becomes device 0's highest: the equal stamp is refused and one more is
    // taken.
    dir.write("older.counters", "sent " + hex::plain(carol) + " 7\nseen " + hex::plain(carol) +
                                    " 1700000000000000\n");
    MessageCounters older(dir.file("older.counters"));
    EXPECT_FALSE(older.accept(carol, {0, 1700000000000000}));
    EXPECT_TRUE(older.accept(carol, {0, 1700000000000001}));
}

// Which accounts spoke format 4 outlasts a restart, and strangers by the thousand cannot
// push a contact's mark out: without it an old body of theirs could be taken again.
TEST(MessageCountersTest, Format4MarksOutlastRestartsAndStrangers) {
    TempDir dir;
    const std::string path = dir.file("alice.counters");
    const PublicKey bob = keyOf(0xb0b);
    {
        // bob is a contact. kMaxMarks strangers fill the bound first, then bob is still marked,
        // while the stranger after them is not.
        MessageCounters counters(path, {bob});
        EXPECT_FALSE(counters.spokeCurrent(bob));
        for (unsigned i = 0; i < MessageCounters::kMaxMarks; ++i) counters.markCurrent(keyOf(i));
        counters.markCurrent(bob);
        EXPECT_TRUE(counters.spokeCurrent(bob)) << "a contact is marked past the bound";
        counters.markCurrent(keyOf(MessageCounters::kMaxMarks));
        EXPECT_FALSE(counters.spokeCurrent(keyOf(MessageCounters::kMaxMarks)))
            << "a stranger past the bound is not";
    }
    // After a restart, bob and the first stranger, keyOf(0), are both still marked.
    MessageCounters restarted(path, {bob});
    EXPECT_TRUE(restarted.spokeCurrent(bob));
    EXPECT_TRUE(restarted.spokeCurrent(keyOf(0)));
    // Allows up to twice the kMaxMarks + 1 marks at 70 bytes a line, plus 256 KiB.
    EXPECT_LE(sizeOf(path), 2 * (MessageCounters::kMaxMarks + 1) * 70 + 256 * 1024);
}

TEST(MessageCountersTest, TheFileStaysSmallWhateverStrangersSend) {
    TempDir dir;
    const std::string path = dir.file("bob.counters");
    const PublicKey carol = keyOf(1);
    constexpr unsigned kStrangers = 5000;
    {
        MessageCounters bob(path, {carol});
        EXPECT_TRUE(bob.accept(carol, {1, 100}));
        // 5000 distinct strangers each send device 1, counter 1. ASSERT stops the test at the
        // first one refused.
        for (unsigned i = 0; i < kStrangers; ++i) ASSERT_TRUE(bob.accept(keyOf(100 + i), {1, 1}));
        // A line each would be about 450 KB.
        EXPECT_LT(sizeOf(path), 300u * 1024);
    }
    // Reopening the file shows that the contact and the most recent stranger were written out, and
    // the first stranger was not.
    MessageCounters later(path, {carol});
    EXPECT_FALSE(later.accept(carol, {1, 100})) << "a contact outlasts thousands of strangers";
    EXPECT_FALSE(later.accept(keyOf(100 + kStrangers - 1), {1, 1})) << "recent strangers";
    EXPECT_TRUE(later.accept(keyOf(100), {1, 1})) << "the stalest strangers are forgotten";
}

TEST(MessageCountersTest, ADamagedFileIsReportedOnceAndTheClientGoesOn) {
    TempDir dir;
    const PublicKey carol = keyOf(1);
    // Carol's device 1 at counter 100. Any case whose file still yields this line must refuse {1,
    // 100}.
    const std::string carolSeen = "seen " + hex::plain(carol) + " 0000000000000001 100\n";
    struct Case {
        const char* name;
        std::string content;
        std::string warning;
    };
    // Each case gives the file content and a fragment of the single warning expected. Empty
    // content stands for a directory at the path.
    const std::vector<Case> cases{
        {"a line of no known kind", carolSeen + "kept 00 1\n",
         "1 damaged line was skipped (the first is line 2)"},
        {"not text", std::string("\0\xff\xfe\n", 4) + carolSeen + "seen xyz 1\n",
         "2 damaged lines were skipped (the first is line 1)"},
        {"a last line cut short", carolSeen + "seen 0101", "1 damaged line was skipped"},
        {"larger than 8 MiB", std::string(9 * 1024 * 1024, '#') + "\n" + carolSeen,
         "is larger than 8 MiB: only its last 8 MiB were read"},
        {"a directory", "", "cannot read"},
    };
    int number = 0;
    for (const auto& c : cases) {
        const std::string name = "c" + std::to_string(number++);
        const std::string path = dir.file(name);
        // A directory at the path makes reading fail, unlike a damaged file.
        if (c.content.empty()) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else {
            dir.write(name, c.content);
        }
        Warnings warnings;
        // Opening must report exactly one warning, however many lines are damaged.
        MessageCounters counters(path, {carol}, warnings.sink());
        ASSERT_EQ(warnings.lines.size(), 1u) << c.name;
        EXPECT_NE(warnings.lines[0].find(c.warning), std::string::npos)
            << c.name << ": " << warnings.lines[0];
        // Even with a damaged or unreadable file, a nonzero device is issued.
        EXPECT_NE(counters.next().device, 0u) << c.name;
        // Only the directory case read nothing, so only there is {1, 100} taken. In the 8 MiB case
        // carol's line lies inside the last 8 MiB read, so it is kept.
        EXPECT_EQ(counters.accept(carol, {1, 100}), c.content.empty())
            << c.name << ": what could be read is kept";
        // The directory case ends here; the checks after this apply only to a file rewritten from
        // what was read.
        if (c.content.empty()) continue;

        // It was rewritten with what could be read, and reads cleanly now.
        EXPECT_LT(sizeOf(path), 4096u) << c.name;
        // A second open of the rewritten file must raise no warning and still know carol's
        // counter.
        Warnings again;
        MessageCounters later(path, {carol}, again.sink());
        EXPECT_TRUE(again.lines.empty()) << c.name << ": " << again.lines.front();
        EXPECT_FALSE(later.accept(carol, {1, 100})) << c.name;
    }
}

// Processes of one identity append to one file and rewrite it now and then: under the lock,
// none loses another's lines, and together they are one device. The senders are contacts,
// so that what the file keeps does not hang on how the two happen to interleave.
TEST(MessageCountersTest, ProcessesSharingTheFileLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("alice.counters");
    constexpr unsigned kEach = 2000;
    // Every sender of both threads is a contact of each instance, so no sender is forgotten for a
    // stranger, whatever the interleaving.
    std::set<PublicKey> senders;
    for (unsigned who = 0; who < 2; ++who)
        for (unsigned i = 0; i < kEach; ++i) senders.insert(keyOf(who * 10000 + i));
    // One stamp every 40 accepts, at i = 0, 40, …, 1960, gives 50 per thread.
    std::vector<Stamp> stamps[2];
    Warnings warnings[2];
    // Each thread opens its own MessageCounters on the shared path, as a separate process would.
    auto run = [&](unsigned who) {
        MessageCounters counters(path, senders, warnings[who].sink());
        for (unsigned i = 0; i < kEach; ++i) {
            counters.accept(keyOf(who * 10000 + i), {1, 1});
            if (i % 40 == 0) stamps[who].push_back(counters.next());
        }
    };
    std::thread first(run, 0), second(run, 1);
    first.join();
    second.join();
    // Pairs of device and counter. A set as large as both lists together means no stamp was issued
    // twice.
    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
    for (const auto& list : stamps) {
        for (const Stamp& stamp : list) {
            // Both threads must share the device of thread 0's first stamp.
            EXPECT_EQ(stamp.device, stamps[0].front().device);
            distinct.emplace(stamp.device, stamp.counter);
        }
    }
    EXPECT_EQ(distinct.size(), stamps[0].size() + stamps[1].size());
    EXPECT_TRUE(warnings[0].lines.empty() && warnings[1].lines.empty());
    Warnings after;
    // This open after both finish sees only what reached the file.
    MessageCounters later(path, senders, after.sink());
    EXPECT_TRUE(after.lines.empty()) << after.lines.front();
    // A rewrite must leave no temporary file behind.
    EXPECT_FALSE(dir.exists("alice.counters.tmp"));
    unsigned taken = 0;
    // Every sender's {1, 1} was accepted by one thread, so each must now be refused. Any taken
    // means a line lost to the other thread's rewrite.
    for (const PublicKey& sender : senders) taken += later.accept(sender, {1, 1}) ? 1 : 0;
    EXPECT_EQ(taken, 0u) << "of " << senders.size() << " senders' messages were taken again";
}
