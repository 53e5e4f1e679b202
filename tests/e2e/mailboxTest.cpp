// Messages for accounts with no live session: kept in the mailbox, written at the next login
// before anything live, and removed once the recipient's TCP has acknowledged them.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "natsServer.h"
#include "support/messages.h"
#include "support/scrape.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::Identity;

namespace {

// Personal messages received until the one numbered `last` has come, or `timeout` passes
// without any (a slow build's writer may take a while with a long backlog).
std::vector<Packet> drainThrough(Connection& connection, std::uint32_t last,
                                 std::chrono::milliseconds timeout = 20s) {
    std::vector<Packet> packets;
    for (;;) {
        Connection::Received received = connection.receive(timeout);
        if (received.event != Connection::Event::packet) break;
        packets.push_back(std::move(received.packet));
        if (numberOf(packets.back().data) == last) break;
    }
    return packets;
}

class MailboxTest : public ::testing::Test {
  protected:
    TempDir dir;
    Identity alice = Identity::generate();
    Identity bob = Identity::generate();
    std::uint16_t metricsPort = freeTcpPort();
    std::unique_ptr<ServerProcess> server;

    // Starts with fresh keys, both accounts registered, metrics served, and `mailbox` as
    // the [mailbox] table's body (none at all when null).
    void start(const char* mailbox = "enabled = true\nmessages_per_sender = 1000\n") {
        writeAccounts(dir, {alice.publicKey, bob.publicKey});
        Identity::generate().save(dir.file("configuration.toml"), true);
        std::string tables = "\n[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) +
                             "\"\n[log]\ndumps = false\n";
        if (mailbox != nullptr) tables += std::string("[mailbox]\n") + mailbox;
        dir.write("configuration.toml", dir.read("configuration.toml") + tables);
        restart();
    }
    void restart() { server = std::make_unique<ServerProcess>(dir); }

    Connection login(const Identity& who, actions action = actions::LOGIN) {
        return Connection::open(server->address(), who, server->key(), action);
    }
    double metric(const std::string& series) {
        return sample(httpGet(metricsPort, "/metrics"), series);
    }
    // Waits until the series reaches `value`; its last value either way.
    double awaitMetric(const std::string& series, double value,
                       std::chrono::milliseconds timeout = 10s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        double now = metric(series);
        while (now < value && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            now = metric(series);
        }
        return now;
    }
    // Sends `count` numbered messages from alice to bob and waits until they are committed.
    void storeForBob(std::uint32_t count, std::size_t size = 16) {
        const double before = std::max(0.0, metric("relay_mailbox_stored_total"));
        Connection a = login(alice);
        for (std::uint32_t i = 0; i < count; ++i) a.sendPersonal(bob.publicKey, numbered(i, size));
        ASSERT_EQ(awaitMetric("relay_mailbox_stored_total", before + count), before + count);
        a.close();
    }
    // Expects exactly the messages first..last-1 from alice, in order.
    void expectRun(const std::vector<Packet>& packets, std::uint32_t first, std::uint32_t last) {
        ASSERT_EQ(packets.size(), last - first);
        for (std::uint32_t i = first; i < last; ++i) {
            const Packet& packet = packets[i - first];
            ASSERT_EQ(packet.type, typeOfMessage::RECIVED);
            ASSERT_EQ(packet.publicKey, alice.publicKey);
            ASSERT_EQ(numberOf(packet.data), i) << "message " << i - first << " of the run";
        }
    }
};

}  // namespace

// Stored while bob is away, written at his login in arrival order before a live message,
// removed once acknowledged: the next login finds nothing.
TEST_F(MailboxTest, StoredMessagesArriveAtLoginInOrderBeforeLiveOnesAndOnlyOnce) {
    start();
    storeForBob(300);
    EXPECT_EQ(metric("relay_mailbox_waiting_messages"), 300);
    EXPECT_EQ(metric("relay_mailbox_waiting_bytes"), 300 * 16);

    Connection b = login(bob);
    Connection a = login(alice);
    a.sendPersonal(bob.publicKey, numbered(300));
    expectRun(drain(b), 0, 301);
    b.close();
    EXPECT_EQ(awaitMetric("relay_mailbox_delivered_total", 300), 300);
    EXPECT_EQ(metric("relay_mailbox_waiting_messages"), 0);

    Connection again = login(bob);
    EXPECT_TRUE(drain(again, SIZE_MAX, 500ms).empty());
    EXPECT_EQ(metric("relay_mailbox_stored_total"), 300);
    if (auto verdict = promtoolCheck(httpGet(metricsPort, "/metrics"))) {
        EXPECT_TRUE(verdict->passed) << verdict->text;
    }
    EXPECT_TRUE((std::filesystem::status(dir.file("mailbox.db")).permissions() &
                 std::filesystem::perms::group_all) == std::filesystem::perms::none);
}

// Once reported stored, a message survives the process's death.
TEST_F(MailboxTest, StoredMessagesSurviveAKillAndARestart) {
    start();
    storeForBob(50);
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    server->waitExit();
    restart();
    EXPECT_EQ(awaitMetric("relay_mailbox_waiting_messages", 50), 50);
    Connection b = login(bob);
    expectRun(drain(b), 0, 50);
}

// The mailbox keeps what its bounds allow and refuses the rest, counting each refusal; what
// outlives keep_seconds is deleted unseen.
TEST_F(MailboxTest, BoundsRefuseNewMessagesAndOldOnesExpire) {
    start("enabled = true\nmessages_per_account = 3\nmessages_per_sender = 3\nkeep_seconds = 1\n");
    Connection a = login(alice);
    for (std::uint32_t i = 0; i < 5; ++i) a.sendPersonal(bob.publicKey, numbered(i));
    EXPECT_EQ(awaitMetric("relay_mailbox_refused_total{reason=\"full\"}", 2), 2);
    EXPECT_EQ(metric("relay_mailbox_stored_total"), 3);
    EXPECT_EQ(awaitMetric("relay_mailbox_expired_total", 3), 3);
    EXPECT_EQ(metric("relay_mailbox_waiting_messages"), 0);
    Connection b = login(bob);
    EXPECT_TRUE(drain(b, SIZE_MAX, 500ms).empty());
}

// Only personal messages from an account's session, to a registered account, are kept.
TEST_F(MailboxTest, KeepsOnlyPersonalMessagesFromAccountsToAccounts) {
    start();
    Connection a = login(alice);
    a.sendBroadcast(numbered(1));
    a.sendPersonal(Identity::generate().publicKey, numbered(2));  // nobody's account
    Connection irc = login(Identity::generate(), actions::IRCCSERVER);
    irc.sendPersonal(bob.publicKey, numbered(3));
    EXPECT_EQ(awaitMetric("relay_frames_received_total", 3), 3);
    EXPECT_EQ(metric("relay_frames_dropped_total{reason=\"no_recipient\"}"), 2);
    Connection b = login(bob);
    EXPECT_TRUE(drain(b, SIZE_MAX, 500ms).empty());
    EXPECT_EQ(metric("relay_mailbox_stored_total"), 0);
}

TEST_F(MailboxTest, WithoutTheTableNothingIsKept) {
    start(nullptr);
    Connection a = login(alice);
    a.sendPersonal(bob.publicKey, numbered(1));
    EXPECT_EQ(awaitMetric("relay_frames_dropped_total{reason=\"no_recipient\"}", 1), 1);
    Connection b = login(bob);
    EXPECT_TRUE(drain(b, SIZE_MAX, 500ms).empty());
    EXPECT_EQ(metric("relay_mailbox_stored_total"), -1) << "no mailbox figures at all";
    EXPECT_FALSE(dir.exists("mailbox.db"));
}

// Alice sends without a pause while bob logs in: whatever was stored and whatever went live,
// bob gets each message once, in the order sent.
TEST_F(MailboxTest, ASenderWhoNeverPausesLosesAndRepeatsNothingAcrossALogin) {
    start("enabled = true\nmessages_per_account = 1000000\nbytes_per_account = 100000000\n");
    std::atomic<std::uint32_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Connection a = login(alice);
        while (!stop && sent < 50000) {
            a.sendPersonal(bob.publicKey, numbered(sent));
            ++sent;
        }
        a.close();
    });
    while (sent < 2000) std::this_thread::sleep_for(1ms);
    Connection b = login(bob);
    std::vector<Packet> packets = drain(b, 2000, 20s);
    stop = true;
    sender.join();
    std::vector<Packet> rest = drainThrough(b, sent - 1);
    packets.insert(packets.end(), rest.begin(), rest.end());
    rest = drain(b, SIZE_MAX, 300ms);  // nothing more: no copies
    packets.insert(packets.end(), rest.begin(), rest.end());
    expectRun(packets, 0, sent);
    b.close();
    EXPECT_EQ(awaitMetric("relay_mailbox_delivered_total", metric("relay_mailbox_stored_total")),
              metric("relay_mailbox_stored_total"));
    EXPECT_GT(metric("relay_mailbox_stored_total"), 0);
}

// A connection that breaks with stored messages unacknowledged gets them again at the next
// login. What its kernel had acknowledged is gone with it: a run from somewhere after the
// first message through the last.
TEST_F(MailboxTest, WhatWasNeverAcknowledgedComesAgainAfterABrokenConnection) {
    constexpr std::uint32_t kCount = 16000;  // about 30 MB: more than both sockets buffer
    start("enabled = true\nmessages_per_account = 100000\nbytes_per_account = 100000000\n");
    storeForBob(kCount, 1900);
    {
        Connection b = login(bob);
        ASSERT_EQ(b.receive(5s).event, Connection::Event::packet);
        // The buffers fill and nothing more is read; past the grace, TCP confirms what the
        // kernel took.
        std::this_thread::sleep_for(1500ms);
        linger reset{1, 0};
        ASSERT_EQ(::setsockopt(b.socket().fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }  // closed with a reset: what it held unread is lost
    Connection b = login(bob);
    std::vector<Packet> packets = drainThrough(b, kCount - 1);
    ASSERT_FALSE(packets.empty());
    const std::uint32_t first = numberOf(packets.front().data);
    EXPECT_GT(first, 0u);
    expectRun(packets, first, kCount);
    b.close();
    EXPECT_EQ(awaitMetric("relay_mailbox_delivered_total", kCount), kCount);
}

// The client stops reading, then half-closes: whatever it had not been given when the server
// saw the end is kept, so its next login starts no later than where its reading stopped.
TEST_F(MailboxTest, AHalfCloseRemovesOnlyWhatWasAcknowledged) {
    constexpr std::uint32_t kCount = 16000;  // about 30 MB: the server is mid-write at the end
    start("enabled = true\nmessages_per_account = 100000\nbytes_per_account = 100000000\n");
    storeForBob(kCount, 1900);
    std::uint32_t read = 0;
    {
        Connection b = login(bob);
        ASSERT_EQ(b.receive(5s).event, Connection::Event::packet);
        std::this_thread::sleep_for(500ms);
        b.socket().shutdownWrite();
        std::vector<Packet> packets = drain(b, SIZE_MAX, 5s);  // until the server closes
        read = packets.empty() ? 1 : numberOf(packets.back().data) + 1;
    }
    Connection b = login(bob);
    std::vector<Packet> packets = drainThrough(b, kCount - 1);
    ASSERT_FALSE(packets.empty());
    const std::uint32_t first = numberOf(packets.front().data);
    EXPECT_LE(first, read) << "messages " << read << " to " << first << " were lost";
    expectRun(packets, first, kCount);
}

// Bob comes and goes while alice sends without a pause. Whatever arrives live, stored, or
// left unwritten when a session ended, each message reaches him, in the order sent; a copy
// of one written as a session ended may come again, and is the only repetition.
TEST_F(MailboxTest, AnAccountThatComesAndGoesMissesNothing) {
    // One sender fills the mailbox here: its share is the whole (under ASan a run waits for
    // over 250,000 messages, the default share of a million).
    start(
        "enabled = true\nmessages_per_account = 1000000\nmessages_per_sender = 1000000\n"
        "bytes_per_account = 100000000\n");
    std::atomic<std::uint32_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Connection a = login(alice);
        while (!stop) {
            a.sendPersonal(bob.publicKey, numbered(sent));
            ++sent;
            if (sent % 64 == 0) std::this_thread::sleep_for(1ms);
        }
        a.close();
    });
    std::vector<std::uint32_t> numbers;
    auto take = [&](const std::vector<Packet>& packets) {
        for (const Packet& packet : packets) numbers.push_back(numberOf(packet.data));
    };
    for (int round = 0; round < 12; ++round) {
        Connection b = login(bob);
        take(drain(b, 300 + 100 * round, 2s));
        b.socket().shutdownWrite();
        take(drain(b, SIZE_MAX, 5s));  // what was written before the server closed
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    }
    stop = true;
    sender.join();
    ASSERT_EQ(awaitMetric("relay_frames_received_total", sent), sent);
    Connection b = login(bob);
    take(drainThrough(b, sent - 1));
    std::uint32_t next = 0;
    for (std::uint32_t number : numbers) {
        if (number < next) continue;  // a copy
        ASSERT_EQ(number, next) << "message " << next << " is missing or out of order";
        ++next;
    }
    EXPECT_EQ(next, sent.load());
}
