// The sealed history file: what comes back after a reopen, marks, bounds and compaction,
// records that do not open, and processes of one identity sharing the file.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "clientlib/history.h"
#include "common/hex.h"
#include "support/tempDir.h"

using relay::Direction;
using relay::History;
using relay::HistoryEntry;
using relay::Identity;
using relay::Mark;
using relay::Stamp;

namespace {

// Passed as a limit, this asks for every kept entry.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Each n gives its own key: n big-endian in the first four bytes and 0x5a after, so keyOf(1)
// begins 00 00 00 01 5a.
PublicKey keyOf(unsigned n) {
    PublicKey key{};
    key.fill(0x5a);
    for (int i = 0; i < 4; ++i)
        key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n >> (24 - 8 * i));
    return key;
}

struct Warnings {
    std::vector<std::string> lines;
    History::Warn sink() {
        // The lambda captures this, so the Warnings must outlive any History given this sink.
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Gives 0 when the file cannot be stat'ed, for example when it does not exist.
std::uint64_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::vector<std::string> textsOf(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> texts;
    for (const auto& entry : entries) texts.push_back(entry.text);
    return texts;
}

// The counter is used as both time and stamp counter, and the device is 7, so tests look these
// entries up with sentTo(peer, {7, counter}).
HistoryEntry sentEntry(const PublicKey& peer, std::uint64_t counter, const std::string& text) {
    HistoryEntry entry;
    entry.time = counter;
    entry.direction = Direction::sent;
    entry.peer = peer;
    entry.stamp = {7, counter};
    entry.text = text;
    return entry;
}

class HistoryTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("alice.history");
    Identity alice = Identity::generate();
    PublicKey bob = keyOf(1);
    PublicKey carol = keyOf(2);

    // Seals an entry under `under`'s history key, so a test can build a file by hand, including
    // records sealed under another identity.
    Bytes sealed(const HistoryEntry& entry, const Identity& under) {
        relay::HistoryKey key;
        relay::deriveHistoryKey(under, key);
        return relay::sealHistoryRecord(entry, key);
    }
};

}  // namespace

TEST_F(HistoryTest, ComesBackAfterReopeningAndHoldsNoPlaintext) {
    {
        History history(path, alice);
        history.recordSent(bob, {11, 100}, "see you at six");
        history.recordReceived(bob, {22, 200}, "six is fine");
        history.recordReceived(carol, {33, 300}, "lunch tomorrow?");
        history.recordSent(bob, {44, 400}, "from my laptop", true);
        history.recordMark(bob, {11, 100}, Mark::delivered);
        // Another process of this identity received the same text: it is kept once.
        history.recordReceived(bob, {22, 200}, "six is fine");
    }
    // The file is created readable and writable by its owner only.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string bytes = dir.read("alice.history");
    for (const char* text : {"see you at six", "six is fine", "lunch", "laptop"}) {
        EXPECT_EQ(bytes.find(text), std::string::npos) << text;
    }
    // The peer's raw key does not appear in the file either.
    EXPECT_EQ(bytes.find(std::string(bob.begin(), bob.end())), std::string::npos);

    Warnings warnings;
    History history(path, alice, warnings.sink());
    std::vector<HistoryEntry> withBob = history.conversation(bob, kAll);
    // Three entries with bob: the second copy of the received text is not added, and carol's entry
    // stays in its own conversation.
    ASSERT_EQ(withBob.size(), 3u);
    EXPECT_EQ(withBob[0].direction, Direction::sent);
    EXPECT_EQ(withBob[0].stamp.device, 11u);
    EXPECT_EQ(withBob[0].stamp.counter, 100u);
    EXPECT_EQ(withBob[0].mark, Mark::delivered);
    EXPECT_FALSE(withBob[0].otherDevice);
    EXPECT_EQ(withBob[1].direction, Direction::received);
    EXPECT_EQ(withBob[1].text, "six is fine");
    EXPECT_EQ(withBob[1].mark, Mark::none);
    EXPECT_TRUE(withBob[2].otherDevice);
    EXPECT_GT(withBob[0].time, 1'600'000'000'000'000u);  // microseconds, recorded now
    // A limit of 1 gives only the newest entry.
    EXPECT_EQ(textsOf(history.conversation(bob, 1)), std::vector<std::string>{"from my laptop"});
    // all() returns entries from every conversation in the order they were recorded, and a limit
    // keeps the newest.
    EXPECT_EQ(textsOf(history.all(kAll)),
              (std::vector<std::string>{"see you at six", "six is fine", "lunch tomorrow?",
                                        "from my laptop"}));
    EXPECT_EQ(textsOf(history.all(2)),
              (std::vector<std::string>{"lunch tomorrow?", "from my laptop"}));
    EXPECT_TRUE(warnings.lines.empty());
}

TEST_F(HistoryTest, MarksMoveOnAndNeverBack) {
    struct Case {
        std::vector<Mark> learnt;
        Mark shown;
    };
    // Each case lists marks learnt in order and the one that stays. live and stored give way to
    // delivered, and delivered to read. notDelivered replaces live or stored but not delivered or
    // read, and delivered still replaces notDelivered.
    const std::vector<Case> cases{
        {{Mark::live}, Mark::live},
        {{Mark::stored, Mark::delivered}, Mark::delivered},
        {{Mark::delivered, Mark::live}, Mark::delivered},
        {{Mark::delivered, Mark::stored}, Mark::delivered},
        {{Mark::read, Mark::delivered}, Mark::read},
        {{Mark::delivered, Mark::read}, Mark::read},
        {{Mark::notDelivered}, Mark::notDelivered},
        {{Mark::live, Mark::notDelivered}, Mark::notDelivered},
        {{Mark::stored, Mark::notDelivered}, Mark::notDelivered},
        {{Mark::delivered, Mark::notDelivered}, Mark::delivered},
        {{Mark::read, Mark::notDelivered}, Mark::read},
        {{Mark::notDelivered, Mark::delivered}, Mark::delivered},
    };
    {
        History history(path, alice);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Each case has its own peer, keyOf(100 + i), so marks from different cases never
            // meet.
            PublicKey peer = keyOf(static_cast<unsigned>(100 + i));
            history.recordSent(peer, {1, i + 1}, "text");
            for (Mark mark : cases[i].learnt) history.recordMark(peer, {1, i + 1}, mark);
            EXPECT_EQ(history.conversation(peer, 1).at(0).mark, cases[i].shown) << i;
        }
        // A mark names a sent text: one received, or one never sent, is left alone.
        history.recordReceived(bob, {1, 1}, "from bob");
        // Stamp {1, 1} names a received text and {1, 2} names nothing recorded, so neither mark
        // changes anything.
        history.recordMark(bob, {1, 1}, Mark::read);
        history.recordMark(bob, {1, 2}, Mark::read);
        ASSERT_EQ(history.conversation(bob, kAll).size(), 1u);
        EXPECT_EQ(history.conversation(bob, kAll)[0].mark, Mark::none);
    }
    // The marks come back the same from the file.
    History reopened(path, alice);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(reopened.conversation(keyOf(static_cast<unsigned>(100 + i)), 1).at(0).mark,
                  cases[i].shown)
            << "reopened " << i;
    }
}

TEST_F(HistoryTest, KeepsTheNewestOfEachConversationAndCompacts) {
    // 2500 texts to bob: afterwards only the newest remain, texts 1500 to 2499, which the checks
    // tie to kPerConversation.
    constexpr std::size_t kSent = 2500;
    History history(path, alice);
    // Carol's single entry and its read mark must survive bob's flood.
    history.recordSent(carol, {1, 1}, "to carol");
    history.recordMark(carol, {1, 1}, Mark::read);
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < kSent; ++i) {
        history.recordSent(bob, {1, 1000 + i}, "text " + std::to_string(i));
        // Keeps the largest size the file reaches while appending, to bound how far it grows
        // between rewrites.
        largest = std::max(largest, sizeOf(path));
    }
    // A mark on the newest text must survive trimming and rewriting.
    history.recordMark(bob, {1, 1000 + kSent - 1}, Mark::delivered);
    auto check = [&](History& h, const char* when) {
        std::vector<HistoryEntry> withBob = h.conversation(bob, kAll);
        ASSERT_EQ(withBob.size(), relay::HistoryLog::kPerConversation) << when;
        EXPECT_EQ(withBob.front().text, "text " + std::to_string(kSent - 1000)) << when;
        EXPECT_EQ(withBob.back().text, "text " + std::to_string(kSent - 1)) << when;
        EXPECT_EQ(withBob.back().mark, Mark::delivered) << when;
        std::vector<HistoryEntry> withCarol = h.conversation(carol, kAll);
        ASSERT_EQ(withCarol.size(), 1u) << when;
        EXPECT_EQ(withCarol[0].mark, Mark::read) << when;
        // Stamp {1, 1000} is bob's first text, so it is no longer kept.
        EXPECT_FALSE(h.sentTo(bob, {1, 1000})) << when;  // pushed out
    };
    check(history, "as written");
    // Rewritten along the way: never more than twice what is kept (and one record).
    std::uint64_t kept = 0;
    // The sealed size of everything kept: bob's trimmed conversation plus carol's entry.
    for (const HistoryEntry& entry : history.all(kAll)) kept += relay::sealedEntrySize(entry);
    EXPECT_LE(largest, 2 * kept + relay::kSealedMarkSize);
    EXPECT_LE(sizeOf(path), 2 * kept + relay::kSealedMarkSize);
    History reopened(path, alice);
    check(reopened, "reopened");
}

TEST_F(HistoryTest, RecordsThatDoNotOpenAreSkippedWithOneWarning) {
    Identity mallory = Identity::generate();
    Bytes good1 = sealed(sentEntry(bob, 1, "first"), alice);
    Bytes good2 = sealed(sentEntry(bob, 2, "second"), alice);
    Bytes good3 = sealed(sentEntry(bob, 3, "third"), alice);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // Three damaged records: one with a byte flipped near the end of its ciphertext, one with a
    // bit flipped in byte 2, its length, and one cut to half its size.
    Bytes flipped = sealed(sentEntry(bob, 9, "flipped"), alice);
    flipped[flipped.size() - 3] ^= 1;
    Bytes badLength = sealed(sentEntry(bob, 9, "bad length"), alice);
    badLength[2] ^= 0x40;
    Bytes cut = sealed(sentEntry(bob, 9, "cut short"), alice);
    cut.resize(cut.size() / 2);
    struct Case {
        const char* what;
        Bytes file;
    };
    std::vector<Case> cases{
        {"under another identity's key",
         join({good1, sealed(sentEntry(bob, 9, "not alice's"), mallory), good2, good3})},
        {"a byte of its ciphertext flipped", join({good1, flipped, good2, good3})},
        {"its length damaged", join({good1, badLength, good2, good3})},
        {"bytes that are no record", join({good1, Bytes(100, 0), good2, Bytes(37, 0xff), good3})},
        {"cut short at the end", join({good1, good2, good3, cut})},
    };
    for (const Case& c : cases) {
        // Each case replaces the file and opens it afresh.
        dir.writeBytes("alice.history", c.file);
        Warnings warnings;
        {
            History history(path, alice, warnings.sink());
            // Every bad stretch is skipped and the three good records remain.
            EXPECT_EQ(textsOf(history.conversation(bob, kAll)),
                      (std::vector<std::string>{"first", "second", "third"}))
                << c.what;
            // Appending after damage loses nothing, however the damage left the file's end.
            history.recordSent(bob, {7, 4}, "fourth");
        }
        // One warning, naming the path, even where two bad stretches are skipped.
        ASSERT_EQ(warnings.lines.size(), 1u) << c.what;
        EXPECT_NE(warnings.lines[0].find(path + ": "), std::string::npos) << warnings.lines[0];
        // The reopened file has the text appended after the damage, in order.
        History reopened(path, alice);
        EXPECT_EQ(textsOf(reopened.conversation(bob, kAll)),
                  (std::vector<std::string>{"first", "second", "third", "fourth"}))
            << c.what;
    }

    // A file none of whose records opens is someone else's: read, but never written over.
    Bytes theirs =
        join({sealed(sentEntry(bob, 1, "a"), mallory), sealed(sentEntry(bob, 2, "b"), mallory)});
    dir.writeBytes("alice.history", theirs);
    Warnings warnings;
    History history(path, alice, warnings.sink());
    // With no record of the file opening under alice's key, this text is kept in memory only and
    // the file's bytes are left as they were.
    history.recordSent(bob, {7, 5}, "not saved");
    EXPECT_EQ(dir.readBytes("alice.history"), theirs);
    EXPECT_EQ(warnings.lines.size(), 1u);
    // None of the other identity's records opened, so only the new text shows.
    EXPECT_EQ(textsOf(history.conversation(bob, kAll)), std::vector<std::string>{"not saved"});
}

TEST_F(HistoryTest, AFileOver16MiBIsReadFromItsEnd) {
    Bytes file;
    std::uint64_t counter = 0;
    // Fills past 17 MiB with records spread over 5000 peers, with counter rising by one for each
    // record.
    while (file.size() < 17u * 1024 * 1024) {
        ++counter;
        Bytes record = sealed(sentEntry(keyOf(static_cast<unsigned>(counter % 5000)), counter,
                                        "text " + std::to_string(counter)),
                              alice);
        file.insert(file.end(), record.begin(), record.end());
    }
    dir.writeBytes("alice.history", file);
    Warnings warnings;
    History history(path, alice, warnings.sink());
    // One warning says the file was larger than 16 MiB.
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_NE(warnings.lines[0].find("larger than 16 MiB"), std::string::npos);
    // The last record written is found, while the first, to keyOf(1) with counter 1, is not, since
    // reading started from the end.
    EXPECT_TRUE(history.sentTo(keyOf(static_cast<unsigned>(counter % 5000)), {7, counter}));
    EXPECT_FALSE(history.sentTo(keyOf(1), {7, 1}));
    // After the read, the file has been rewritten below 16 MiB.
    EXPECT_LT(sizeOf(path), 16u * 1024 * 1024);  // compacted to what is kept
}

TEST_F(HistoryTest, ProcessesOfOneIdentitySeeWhatTheOthersAppended) {
    History first(path, alice);
    History second(path, alice);
    first.recordSent(bob, {5, 50}, "from the first");
    // The second process sees the first's append without being reopened, and only for that peer
    // and stamp.
    EXPECT_TRUE(second.sentTo(bob, {5, 50}));
    EXPECT_FALSE(second.sentTo(bob, {5, 51}));
    EXPECT_FALSE(second.sentTo(carol, {5, 50}));
    second.recordReceived(bob, {6, 60}, "to both");
    // The same received text recorded by both processes is kept once: bob's conversation holds two
    // entries.
    first.recordReceived(bob, {6, 60}, "to both");  // each process receives every message
    second.recordMark(bob, {5, 50}, Mark::read);
    EXPECT_FALSE(first.sentTo(bob, {6, 60}));  // received, not sent
    std::vector<HistoryEntry> seen = first.conversation(bob, kAll);
    ASSERT_EQ(seen.size(), 2u);
    // The read mark set by the second process shows in the first.
    EXPECT_EQ(seen[0].mark, Mark::read);

    // One process rewrites the file; the other reads the new file whole.
    for (std::uint64_t i = 0; i < 2100; ++i) second.recordSent(carol, {5, 100 + i}, "filler");
    first.recordSent(bob, {5, 5000}, "after the rewrite");
    EXPECT_TRUE(second.sentTo(bob, {5, 5000}));
    // The first process sees carol's conversation already trimmed.
    EXPECT_EQ(first.conversation(carol, kAll).size(), relay::HistoryLog::kPerConversation);
    // The second process, reading the rewritten file, still has bob's three entries in order.
    EXPECT_EQ(textsOf(second.conversation(bob, kAll)),
              (std::vector<std::string>{"from the first", "to both", "after the rewrite"}));
}

// Strangers, however many, give way before a contact's conversation does.
TEST(HistoryLogTest, StrangersCannotWearAwayAContactsConversation) {
    const PublicKey bob = keyOf(1);
    const std::string text(1000, 'x');
    // A budget of 50 entries of this size.
    const std::uint64_t budget = 50 * relay::sealedEntrySize(sentEntry(bob, 1, text));
    // Bob is the only contact; each conversation keeps at most kPerConversation entries and all of
    // them together at most `budget` bytes.
    relay::HistoryLog log({bob}, relay::HistoryLog::kPerConversation, budget);
    // 10 entries for bob, then one each from 100 strangers: 110 entries for a budget of 50.
    for (std::uint64_t i = 1; i <= 10; ++i) log.apply(sentEntry(bob, i, text));
    for (unsigned stranger = 100; stranger < 200; ++stranger) {
        log.apply(sentEntry(keyOf(stranger), 1, text));
    }
    // Every one of bob's 10 survives, including the oldest.
    EXPECT_EQ(log.conversation(bob, 100).size(), 10u);
    EXPECT_TRUE(log.sentTo(bob, {7, 1}));
    EXPECT_LE(log.keptBytes(), budget);
    // Strangers are dropped oldest first: keyOf(100) is gone while keyOf(199), the last, remains.
    EXPECT_TRUE(log.conversation(keyOf(100), 1).empty()) << "the oldest stranger went first";
    EXPECT_EQ(log.conversation(keyOf(199), 1).size(), 1u);
}
