#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/inbox.h"
#include "mailbox/mailboxStore.h"
#include "support/tempDir.h"

namespace {

PublicKey key(unsigned char fill) {
    PublicKey k;
    k.fill(fill);
    return k;
}

Bytes body(std::size_t size, unsigned char fill = 'x') {
    return Bytes(size, fill);
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The writer's reports reach the test the way they reach the loop: through the inbox.
void settle(MailboxStore& store) {
    store.waitIdle();
    Inbox::instance().runPending();
}

// Runs what the writer has reported, then sleeps a little, leaving the cores to it.
void pollBriefly() {
    Inbox::instance().runPending();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Message i is from key(100 + i) and arrived at `arrived` + i ms (now, by default).
std::vector<StoreResult> storeAll(MailboxStore& store, const PublicKey& recipient,
                                  const std::vector<Bytes>& bodies, std::int64_t arrived = 0) {
    if (arrived == 0) arrived = nowMs();
    auto results = std::make_shared<std::vector<StoreResult>>();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        store.store(recipient, key(static_cast<unsigned char>(100 + i)), bodies[i],
                    arrived + static_cast<std::int64_t>(i),
                    [results](StoreResult result) { results->push_back(result); });
    }
    settle(store);
    return *results;
}

StoreResult storeOne(MailboxStore& store, const PublicKey& recipient, std::size_t size,
                     std::int64_t arrived = 0) {
    auto results = storeAll(store, recipient, {body(size)}, arrived);
    return results.size() == 1 ? results[0] : StoreResult::closed;
}

// Every waiting message, batch after batch.
std::vector<StoredMessage> fetchAll(MailboxStore& store, const PublicKey& recipient,
                                    std::size_t* batches = nullptr) {
    std::vector<StoredMessage> all;
    std::int64_t after = 0;
    for (std::size_t count = 1;; ++count) {
        std::optional<FetchBatch> answer;
        store.fetch(recipient, after, [&](FetchBatch batch) { answer = std::move(batch); });
        settle(store);
        EXPECT_TRUE(answer.has_value());
        if (!answer) return all;
        EXPECT_FALSE(answer->failed);
        for (StoredMessage& message : answer->messages) all.push_back(std::move(message));
        if (!answer->more) {
            if (batches != nullptr) *batches = count;
            return all;
        }
        after = all.back().id;
    }
}

std::vector<std::int64_t> idsOf(const std::vector<StoredMessage>& messages) {
    std::vector<std::int64_t> ids;
    for (const StoredMessage& message : messages) ids.push_back(message.id);
    return ids;
}

MailboxOptions optionsIn(const TempDir& dir) {
    MailboxOptions options;
    options.enabled = true;
    options.path = dir.file("mailbox.db");
    return options;
}

// Runs the store's pending reports with standard error captured.
std::string settleCapturingErrors(MailboxStore& store) {
    store.waitIdle();
    testing::internal::CaptureStderr();
    Inbox::instance().runPending();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// What goes in comes out: in arrival order, whole, per recipient, in bounded batches, and
// again after the store is closed and opened anew.
TEST(MailboxStore, StoredMessagesComeBackInOrderAcrossARestart) {
    TempDir dir;
    PublicKey alice = key(1), bob = key(2);
    std::vector<Bytes> bodies;
    // Enough bytes for three batches; the last body is empty.
    for (std::size_t i = 0; i < 300; ++i)
        bodies.push_back(body(i % 7 == 0 ? 1995 : 1500, i & 0xff));
    bodies.push_back({});
    std::uint64_t bytes = 0;
    for (const Bytes& b : bodies) bytes += b.size();
    std::int64_t arrived = nowMs();
    {
        MailboxStore store(optionsIn(dir));
        store.store(bob, alice, body(10), arrived - 5, [](StoreResult) {});
        EXPECT_EQ(store.stats().queuedBytes, 10u);
        auto results = storeAll(store, alice, bodies, arrived);
        EXPECT_EQ(results, std::vector<StoreResult>(bodies.size(), StoreResult::stored));
        MailboxStats stats = store.stats();
        EXPECT_EQ(stats.stored, bodies.size() + 1);
        EXPECT_EQ(stats.waitingMessages, bodies.size() + 1);
        EXPECT_EQ(stats.waitingBytes, bytes + 10);
        EXPECT_EQ(stats.queuedBytes, 0u);
    }
    MailboxStore store(optionsIn(dir));
    settle(store);
    EXPECT_EQ(store.stats().waitingMessages, bodies.size() + 1);
    EXPECT_EQ(store.stats().waitingBytes, bytes + 10);
    std::size_t batches = 0;
    auto messages = fetchAll(store, alice, &batches);
    ASSERT_EQ(messages.size(), bodies.size());
    EXPECT_GE(batches, 2u);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(messages[i].body, bodies[i]) << i;
        EXPECT_EQ(messages[i].sender, key(static_cast<unsigned char>(100 + i))) << i;
        EXPECT_EQ(messages[i].arrivedUnixMs, arrived + static_cast<std::int64_t>(i)) << i;
        if (i > 0) {
            EXPECT_GT(messages[i].id, messages[i - 1].id) << i;
        }
    }
    auto bobs = fetchAll(store, bob);
    ASSERT_EQ(bobs.size(), 1u);
    EXPECT_EQ(bobs[0].sender, alice);
    EXPECT_EQ(bobs[0].arrivedUnixMs, arrived - 5);
}

// A fetch sees every store made before it; remove() deletes exactly the ids it names, and
// ids are never handed out again, so a cursor past removed messages misses nothing.
TEST(MailboxStore, RemoveDeletesOnlyWhatIsNamed) {
    TempDir dir;
    PublicKey alice = key(1), bob = key(2);
    MailboxStore store(optionsIn(dir));
    storeAll(store, bob, {body(5)});
    std::optional<FetchBatch> early;
    for (int i = 0; i < 4; ++i) store.store(alice, bob, body(10 + i), nowMs(), [](StoreResult) {});
    store.fetch(alice, 0, [&](FetchBatch batch) { early = std::move(batch); });
    settle(store);
    ASSERT_TRUE(early);
    ASSERT_EQ(early->messages.size(), 4u);
    auto ids = idsOf(early->messages);

    store.remove({ids[0], ids[2], ids.back() + 1000});
    settle(store);
    EXPECT_EQ(idsOf(fetchAll(store, alice)), (std::vector<std::int64_t>{ids[1], ids[3]}));
    EXPECT_EQ(fetchAll(store, bob).size(), 1u);
    EXPECT_EQ(store.stats().delivered, 2u);
    EXPECT_EQ(store.stats().waitingMessages, 3u);
    EXPECT_EQ(store.stats().waitingBytes, 5u + 11 + 13);

    // The highest id gone, a new message still gets a higher one.
    store.remove({ids[1], ids[3]});
    storeAll(store, alice, {body(1)});
    auto after = fetchAll(store, alice);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0].id, ids[3]);
}

// Over either limit a new message is refused and what waits stays; the limits hold across
// a restart, since they are counted from the file, and per account.
TEST(MailboxStore, PerAccountLimitsRefuseNewAndKeepOld) {
    struct Case {
        const char* name;
        std::uint64_t messages, bytes;
        std::vector<std::size_t> sizes;
        std::vector<StoreResult> expected;
    };
    using R = StoreResult;
    const Case cases[] = {
        {"count", 3, 1 << 20, {10, 10, 10, 10}, {R::stored, R::stored, R::stored, R::full}},
        {"bytes", 100, 100, {40, 40, 30, 20}, {R::stored, R::stored, R::full, R::stored}},
        {"one body over all", 100, 100, {101, 100}, {R::full, R::stored}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MailboxOptions options = optionsIn(dir);
        options.messagesPerAccount = c.messages;
        options.bytesPerAccount = c.bytes;
        std::vector<Bytes> bodies;
        for (std::size_t size : c.sizes) bodies.push_back(body(size));
        {
            MailboxStore store(options);
            EXPECT_EQ(storeAll(store, key(1), bodies), c.expected);
            std::uint64_t refused = std::count(c.expected.begin(), c.expected.end(), R::full);
            EXPECT_EQ(store.stats().refused[static_cast<int>(R::full)], refused);
            EXPECT_EQ(store.stats().stored, c.expected.size() - refused);
        }
        MailboxStore store(options);
        auto waiting = fetchAll(store, key(1));
        EXPECT_EQ(waiting.size(), static_cast<std::size_t>(
                                      std::count(c.expected.begin(), c.expected.end(), R::stored)));
        // Full for this account after the restart, not for another one.
        EXPECT_EQ(storeOne(store, key(1), c.sizes.back()), R::full);
        EXPECT_EQ(storeOne(store, key(2), c.sizes.back()), R::stored);
        // Room again once one has been delivered.
        store.remove({waiting.front().id});
        EXPECT_EQ(storeOne(store, key(1), std::min<std::size_t>(c.sizes.back(), 40)), R::stored);
    }
}

// Messages older than keep_seconds go, in bounded batches, counted; younger ones stay.
TEST(MailboxStore, ExpiryDeletesOldMessagesOnly) {
    TempDir dir;
    MailboxOptions options = optionsIn(dir);
    options.keepSeconds = 3600;
    options.messagesPerAccount = 10000;
    MailboxStore store(options);
    std::int64_t now = nowMs();
    std::size_t old = 2 * MailboxStore::kExpireBatchRows + 7;
    std::vector<Bytes> bodies(old, body(3));
    storeAll(store, key(1), bodies, now - 3700 * 1000);
    storeAll(store, key(2), {body(3)}, now - 3700 * 1000);
    storeAll(store, key(1), {body(4)}, now - 3500 * 1000);
    storeAll(store, key(2), {body(5)}, now);

    store.expireNow();
    settle(store);
    EXPECT_EQ(store.stats().expired, old + 1);
    EXPECT_EQ(store.stats().waitingMessages, 2u);
    EXPECT_EQ(store.stats().waitingBytes, 9u);
    auto ones = fetchAll(store, key(1));
    ASSERT_EQ(ones.size(), 1u);
    EXPECT_EQ(ones[0].body, body(4));
    EXPECT_EQ(fetchAll(store, key(2)).size(), 1u);
}

// A message reported stored is in the file after a SIGKILL at any instant.
TEST(MailboxStore, EveryReportedStoreSurvivesAKill) {
    TempDir dir;
    MailboxOptions options = optionsIn(dir);
    options.messagesPerAccount = 1u << 30;
    options.bytesPerAccount = 1u << 30;
    std::size_t everReported = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reports[0]);
            MailboxStore store(options);
            // A steady stream, a few hundred in flight, so reports keep coming.
            std::size_t waiting = 0;
            for (std::uint32_t i = 0;; ++i) {
                while (waiting >= 256) pollBriefly();
                Bytes number(4);
                storeLittleEndian32(number.data(), i + (round << 24));
                ++waiting;
                store.store(key(1), key(2), number, nowMs(), [&, i](StoreResult result) {
                    --waiting;
                    std::uint32_t reported = i + (round << 24);
                    if (result == StoreResult::stored) {
                        [[maybe_unused]] auto n = ::write(reports[1], &reported, sizeof reported);
                    }
                });
            }
        }
        ::close(reports[1]);
        ::usleep(50000 + 60000 * round);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::set<std::uint32_t> reported;
        std::uint32_t number;
        while (::read(reports[0], &number, sizeof number) == sizeof number) reported.insert(number);
        ::close(reports[0]);

        MailboxStore store(options);
        std::set<std::uint32_t> kept;
        for (const StoredMessage& message : fetchAll(store, key(1))) {
            ASSERT_EQ(message.body.size(), 4u);
            kept.insert(loadLittleEndian32(message.body.data()));
        }
        for (std::uint32_t n : reported) ASSERT_TRUE(kept.contains(n)) << n;
        everReported += reported.size();
    }
    // Not a test of nothing: a child lived long enough to hear of some.
    EXPECT_GT(everReported, 0u);
}

// The file and its WAL and shared-memory files are the owner's alone, whatever the umask.
TEST(MailboxStore, FilesAreOwnerOnly) {
    TempDir dir;
    mode_t previous = ::umask(0);
    {
        MailboxStore store(optionsIn(dir));
        storeOne(store, key(1), 10);
        for (const char* name : {"mailbox.db", "mailbox.db-wal", "mailbox.db-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
    ::umask(previous);
}

// Commits reach the main file by a checkpoint on another thread, which syncs them: before
// it, the main file holds its header page alone, the tables and the message only the WAL.
TEST(MailboxStore, ACheckpointFollowsACommit) {
    constexpr std::uintmax_t kHeaderPageBytes = 4096;
    TempDir dir;
    MailboxStore store(optionsIn(dir));
    storeOne(store, key(1), 10);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::file_size(dir.file("mailbox.db")) <= kHeaderPageBytes &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(std::filesystem::file_size(dir.file("mailbox.db")), kHeaderPageBytes);
}

// A damaged file is moved aside, byte for byte, and an empty mailbox started; a file this
// server does not know is left alone and the mailbox is disabled. Either way, one line.
TEST(MailboxStore, DamagedOrForeignFilesNeverStopTheRelay) {
    auto sqliteFile = [](const std::string& path, const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> make;
        const char* line;
        StoreResult afterwards;
    };
    const Case cases[] = {
        {"not a database",
         [](const TempDir& dir) { dir.write("mailbox.db", std::string(8192, 'g')); },
         "is damaged (file is not a database); kept as ", StoreResult::stored},
        {"newer schema",
         [&](const TempDir& dir) {
             sqliteFile(dir.file("mailbox.db"), "CREATE TABLE t (x); PRAGMA user_version = 7;");
         },
         "holds schema version 7, this server knows 1; left untouched, mailbox disabled",
         StoreResult::closed},
        {"another program's database",
         [&](const TempDir& dir) { sqliteFile(dir.file("mailbox.db"), "CREATE TABLE t (x);"); },
         "holds no messages table as this server writes it; left untouched", StoreResult::closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        std::string before = dir.read("mailbox.db");
        MailboxStore store(optionsIn(dir));
        std::string err = settleCapturingErrors(store);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(storeOne(store, key(1), 10), c.afterwards);
        if (c.afterwards == StoreResult::stored) {
            EXPECT_EQ(dir.read("mailbox.db.damaged"), before);
            EXPECT_EQ(fetchAll(store, key(1)).size(), 1u);
        } else {
            EXPECT_EQ(dir.read("mailbox.db"), before);
            EXPECT_FALSE(dir.exists("mailbox.db.damaged"));
        }
    }
}

// One sender holds at most its share of an account's mailbox (a quarter by default), so a
// stranger cannot fill it for everyone; others still get in, and other accounts are apart.
TEST(MailboxStore, OneSenderCannotFillAnAccount) {
    TempDir dir;
    MailboxOptions options = optionsIn(dir);
    options.messagesPerAccount = 8;
    MailboxStore store(options);
    std::vector<StoreResult> results;
    const auto from = [&](const PublicKey& recipient, unsigned char sender) {
        store.store(recipient, key(sender), body(10), nowMs(),
                    [&results](StoreResult result) { results.push_back(result); });
    };
    for (int i = 0; i < 3; ++i) from(key(1), 50);
    from(key(1), 51);
    from(key(2), 50);
    settle(store);
    using R = StoreResult;
    EXPECT_EQ(results, (std::vector<R>{R::stored, R::stored, R::full, R::stored, R::stored}));
    EXPECT_EQ(store.stats().refused[static_cast<int>(R::full)], 1u);
}

// A file that cannot be created refuses as `disk` and is tried again; meanwhile a fetch
// answers as empty, so that a login goes on with live messages.
TEST(MailboxStore, AMissingDirectoryRefusesAsDisk) {
    TempDir dir;
    MailboxOptions options = optionsIn(dir);
    options.path = dir.file("missing/mailbox.db");
    MailboxStore store(options);
    std::string err = settleCapturingErrors(store);
    EXPECT_NE(err.find("mailbox: cannot use " + options.path + " (cannot create"),
              std::string::npos)
        << err;
    EXPECT_EQ(storeOne(store, key(1), 10), StoreResult::disk);
    EXPECT_EQ(store.stats().refused[static_cast<int>(StoreResult::disk)], 1u);
    std::optional<FetchBatch> answer;
    store.fetch(key(1), 0, [&](FetchBatch batch) { answer = std::move(batch); });
    settle(store);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->failed);
    EXPECT_TRUE(answer->messages.empty());
    EXPECT_FALSE(answer->more);
}

// A disk that stops taking writes (here: the file size limit) refuses new messages, loses
// none stored, keeps delivered ones to remove, and works again once it can.
TEST(MailboxStore, AFullDiskRefusesNewAndLosesNothing) {
    TempDir dir;
    MailboxStore store(optionsIn(dir));
    EXPECT_EQ(storeAll(store, key(1), {body(100), body(100), body(100)}),
              std::vector<StoreResult>(3, StoreResult::stored));
    auto before = fetchAll(store, key(1));

    // The limit applies to the offset written, so no write past the first byte succeeds,
    // wherever SQLite writes; reads go on. Nothing is written to a file (standard error
    // captured included) until it is lifted: the reports wait in the inbox meanwhile.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    std::vector<StoreResult> refused;
    for (int i = 0; i < 2; ++i) {
        store.store(key(1), key(2), body(5000), nowMs(),
                    [&](StoreResult result) { refused.push_back(result); });
    }
    store.remove({before[0].id});
    // Still readable, everything there: the removal waits for a commit that can be written.
    std::optional<FetchBatch> during;
    store.fetch(key(1), 0, [&](FetchBatch batch) { during = std::move(batch); });
    store.waitIdle();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    std::string failing = settleCapturingErrors(store);

    EXPECT_EQ(refused, std::vector<StoreResult>(2, StoreResult::disk));
    ASSERT_TRUE(during);
    EXPECT_EQ(idsOf(during->messages), idsOf(before));
    EXPECT_NE(failing.find("mailbox: cannot use "), std::string::npos) << failing;
    EXPECT_EQ(std::count(failing.begin(), failing.end(), '\n'), 1) << failing;

    testing::internal::CaptureStderr();
    EXPECT_EQ(storeOne(store, key(1), 7), StoreResult::stored);
    std::string recovered = testing::internal::GetCapturedStderr();
    EXPECT_NE(recovered.find(" works again"), std::string::npos) << recovered;
    auto after = fetchAll(store, key(1));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].id, before[1].id);
    EXPECT_EQ(after[2].body, body(7));
    EXPECT_EQ(store.stats().delivered, 1u);
    EXPECT_EQ(store.stats().refused[static_cast<int>(StoreResult::disk)], 2u);
}

namespace {

struct Latencies {
    std::vector<double> ms;
    std::size_t refused = 0;
    std::string summary() {
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
        auto late = std::count_if(ms.begin(), ms.end(), [](double m) { return m > 50; });
        char text[160];
        std::snprintf(text, sizeof text, "p50 %.2f ms, p99 %.2f ms, max %.2f ms, %.2f%% over 50 ms",
                      at(0.5), at(0.99), ms.back(), 100.0 * late / ms.size());
        return text;
    }
};

// CPU time of every thread but the calling one: here, the writer's.
double otherThreadsCpuSeconds() {
    auto seconds = [](int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    return seconds(RUSAGE_SELF) - seconds(RUSAGE_THREAD);
}

// Bytes this process has handed to write(2) and its kin so far.
double writtenBytes() {
    std::ifstream io("/proc/self/io");
    std::string name;
    double value = 0;
    while (io >> name >> value) {
        if (name == "wchar:") return value;
    }
    return 0;
}

// Stores `count` messages of `size` bytes over 250 accounts, `perSecond` at a time (0: as
// fast as the loop can hand them over), and times each from store() to its report.
Latencies storeTimed(MailboxStore& store, std::size_t count, std::size_t size,
                     std::size_t perSecond, double* seconds) {
    using Clock = std::chrono::steady_clock;
    auto latencies = std::make_shared<Latencies>();
    Bytes payload = body(size);
    auto started = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (perSecond != 0) {
            auto due = started + std::chrono::microseconds(i * 1000000 / perSecond);
            while (Clock::now() < due) pollBriefly();
        } else if (i % 256 == 0) {
            Inbox::instance().runPending();
        }
        auto at = Clock::now();
        store.store(key(static_cast<unsigned char>(i % 250)), key(1), payload, nowMs(),
                    [latencies, at](StoreResult result) {
                        if (result != StoreResult::stored) {
                            ++latencies->refused;
                            return;
                        }
                        latencies->ms.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - at).count());
                    });
    }
    while (latencies->ms.size() + latencies->refused < count) pollBriefly();
    *seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return *latencies;
}

}  // namespace

// Not a check: the numbers for the docs. MAILBOX_BENCH_DIR puts the file on another disk.
TEST(MailboxStore, DISABLED_Throughput) {
    TempDir temp;
    const char* where = std::getenv("MAILBOX_BENCH_DIR");
    MailboxOptions options = optionsIn(temp);
    if (where != nullptr) options.path = std::string(where) + "/mailbox-bench.db";
    std::filesystem::remove(options.path);
    options.messagesPerAccount = 1000000;
    options.bytesPerAccount = 1ull << 32;
    MailboxStore store(options);
    settle(store);
    double seconds = 0;
    for (std::size_t i = 0; i < 200; ++i) storeTimed(store, 1, 256, 0, &seconds);
    Latencies idle;
    for (std::size_t i = 0; i < 200; ++i)
        idle.ms.push_back(storeTimed(store, 1, 256, 0, &seconds).ms[0]);
    std::printf("one message at a time: %s\n", idle.summary().c_str());
    for (std::size_t rate : {2000, 20000}) {
        double written = writtenBytes();
        auto paced = storeTimed(store, rate * 3, 256, rate, &seconds);
        written = writtenBytes() - written;
        std::printf("%zu/s for 3 s: %s, %.1f KiB written per message\n", rate,
                    paced.summary().c_str(), written / 1024 / (rate * 3));
    }
    for (std::size_t size : {256, 1995}) {
        std::size_t count = 100000;
        double cpu = otherThreadsCpuSeconds();
        auto burst = storeTimed(store, count, size, 0, &seconds);
        cpu = otherThreadsCpuSeconds() - cpu;
        std::size_t stored = count - burst.refused;
        std::printf(
            "burst of %zu x %zu bytes: %.0f messages/s, %zu refused, writer %.1f us CPU per "
            "message, %s\n",
            count, size, stored / seconds, burst.refused, cpu * 1e6 / stored,
            burst.summary().c_str());
    }
    std::filesystem::remove(options.path);
}
