// Every personal message the server takes for an account reaches it once and in order, across
// the seams between sessions, the mailbox and the process: whatever a session held
// unconfirmed when it ended goes to the account's next session. And senders that
// acknowledge hear what became of each message.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "natsServer.h"
#include "support/messages.h"
#include "support/scrape.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::DeliveryStatus;
using relay::Identity;
using relay::Outcome;

namespace {

class DeliveryTest : public ::testing::Test {
  public:  // the seams of a table reach the fixture
    TempDir dir;
    Identity alice = Identity::generate();
    Identity bob = Identity::generate();
    Identity carol = Identity::generate();
    std::uint16_t metricsPort = freeTcpPort();
    std::unique_ptr<ServerProcess> server;

    // Fresh keys, alice, bob and carol registered, and `tables` after [keys]. The mailbox's
    // bounds are the defaults: what is handed back was accepted already, and is kept even
    // beyond a sender's share.
    void start(const std::string& tables = "[mailbox]\nenabled = true\n") {
        writeAccounts(dir, {alice.publicKey, bob.publicKey, carol.publicKey});
        Identity::generate().save(dir.file("configuration.toml"), true);
        dir.write("configuration.toml",
                  dir.read("configuration.toml") + "\n[log]\ndumps = false\n[metrics]\nlisten = " +
                      "\"127.0.0.1:" + std::to_string(metricsPort) + "\"\n" + tables);
        restart();
    }
    void restart() { server = std::make_unique<ServerProcess>(dir); }
    // Stops the server and forgets what its mailbox held: a table's next case starts afresh.
    void fresh() {
        server.reset();
        for (const char* name : {"mailbox.db", "mailbox.db-wal", "mailbox.db-shm"})
            std::filesystem::remove(dir.file(name));
    }
    Connection login(const Identity& who, actions action = actions::LOGIN) {
        return Connection::open(server->address(), who, server->key(), action);
    }
    double metric(const std::string& series) {
        return sample(httpGet(metricsPort, "/metrics"), series);
    }

    // Alice sends `count` numbered bodies of `size` to `to`, and waits until the server has
    // answered each as `expected` (empty: live or stored).
    void send(std::uint32_t count, std::size_t size, std::optional<Outcome> expected,
              const Identity* to = nullptr) {
        Connection a = login(alice);
        a.acknowledge(0);
        for (std::uint32_t i = 0; i < count; ++i)
            a.sendPersonal((to ? *to : bob).publicKey, numbered(i, size));
        auto outcomes = statuses(a, count);
        ASSERT_EQ(outcomes.size(), count);
        for (const auto& [ordinal, outcome] : outcomes) {
            if (expected) {
                ASSERT_EQ(outcome, *expected) << "message " << ordinal;
            }
            ASSERT_TRUE(relay::reached(outcome)) << "message " << ordinal;
        }
        a.close();
    }
    // Closes with a reset: whatever the connection held unread is lost with it.
    static void reset(std::optional<Connection>& connection) {
        linger now{1, 0};
        ASSERT_EQ(::setsockopt(connection->socket().fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now),
                  0);
        connection.reset();
    }
    // Waits until the series reaches `value`; its last value either way.
    double awaitMetric(const std::string& series, double value) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        double now = metric(series);
        while (now < value && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = metric(series);
        }
        return now;
    }
    // The numbered messages from alice that `who` receives: a run from somewhere through
    // `count` - 1, each once, in order. Returns where it starts.
    std::uint32_t expectRunThrough(Connection& who, std::uint32_t count) {
        std::vector<Packet> packets = drain(who, SIZE_MAX, std::chrono::milliseconds(2000));
        EXPECT_FALSE(packets.empty());
        if (packets.empty()) return count;
        const std::uint32_t first = numberOf(packets.front().data);
        EXPECT_EQ(packets.size(), count - first);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].publicKey, alice.publicKey);
            EXPECT_EQ(numberOf(packets[i].data), first + i) << "message " << i << " of the run";
            if (numberOf(packets[i].data) != first + i) break;
        }
        return first;
    }
};

constexpr std::uint32_t kCount = 300;
constexpr std::size_t kSize = 1024;

// What a client that never acknowledges and never reads may lose: what its own kernel took.
std::size_t receiveBuffer(Connection& connection) {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    ::getsockopt(connection.socket().fd(), SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    return static_cast<std::size_t>(bytes);
}

// A recipient's phone stalls, the sender goes on, and then one seam or another: the next login
// receives every message its stalled session never had, once and in order.
TEST_F(DeliveryTest, WhatAStalledSessionHeldReachesTheNextOne) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::size_t size;
        // Runs the seam; returns the connection that must then receive the run.
        std::function<Connection(DeliveryTest&, std::optional<Connection>& stalled)> seam;
    };
    const Case cases[] = {
        {"an old session reset while a newer one is live", kCount, kSize,
         [](DeliveryTest& t, std::optional<Connection>& stalled) {
             Connection newer = t.login(t.bob);
             reset(stalled);
             return newer;
         }},
        {"a reset with data unacknowledged", kCount, kSize,
         [](DeliveryTest& t, std::optional<Connection>& stalled) {
             reset(stalled);
             return t.login(t.bob);
         }},
        {"the server stopped with SIGTERM", kCount, kSize,
         [](DeliveryTest& t, std::optional<Connection>& stalled) {
             EXPECT_EQ(::kill(t.server->pid(), SIGTERM), 0);
             EXPECT_EQ(t.server->waitExit(), 0);
             EXPECT_NE(t.server->err().find("stopping on SIGTERM: "), std::string::npos)
                 << t.server->err();
             EXPECT_NE(t.server->err().find(" 0 refused, 0 unanswered"), std::string::npos)
                 << t.server->err();
             reset(stalled);
             t.restart();
             return t.login(t.bob);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        start();
        std::optional<Connection> stalled = login(bob);
        const std::size_t buffer = receiveBuffer(*stalled);
        send(c.count, c.size, Outcome::live);
        Connection next = c.seam(*this, stalled);
        const std::uint32_t first = expectRunThrough(next, c.count);
        EXPECT_LE(first * (c.size + 80), buffer) << "lost more than the client's kernel took";
    }
}

// A recipient that stops reading is ended as a slow consumer; what it held goes to the mailbox.
TEST_F(DeliveryTest, ASlowConsumerEndedLosesNothingItsKernelDidNotTake) {
    constexpr std::uint32_t kMany = 3000;  // about 5.7 MB: past the 4 MiB a session may hold
    start(
        "[mailbox]\nenabled = true\nmessages_per_account = 100000\n"
        "bytes_per_account = 1000000000\n");
    Connection stalled = login(bob);
    const std::size_t buffer = receiveBuffer(stalled);
    send(kMany, 1900, std::nullopt);  // stored once the session has been ended
    ASSERT_TRUE(server->waitForErr("ended as a slow consumer"));
    Connection next = login(bob);
    const std::uint32_t first = expectRunThrough(next, kMany);
    EXPECT_LE(first * 1980, buffer);
}

// A client that acknowledges part of what it received and then closes cleanly gets the rest
// again at its next login, exactly from where its count stopped, though TCP carried it all.
TEST_F(DeliveryTest, AnAcknowledgingSessionGetsAgainWhatItsCountDidNotCover) {
    start();
    {
        Connection b = login(bob);
        b.acknowledge(0);
        send(kCount, kSize, Outcome::live);
        std::vector<Packet> read = drain(b, 100);
        ASSERT_EQ(read.size(), 100u);
        b.acknowledge(100);
        b.close();  // reads the rest without counting it
    }
    Connection next = login(bob);
    EXPECT_EQ(expectRunThrough(next, kCount), 100u);
}

// An ACKNOWLEDGE that does not fit is ignored and counted; the session goes on.
TEST_F(DeliveryTest, AnAcknowledgementThatDoesNotFitIsIgnored) {
    start();
    Connection b = login(bob);
    b.acknowledge(0);
    b.acknowledge(5);  // beyond what was written
    b.send(typeOfMessage::ACKNOWLEDGE, PublicKey{}, Bytes(7, 0));
    send(3, 16, Outcome::live);
    EXPECT_EQ(drain(b).size(), 3u);
    b.acknowledge(3);
    b.acknowledge(2);  // backwards
    EXPECT_EQ(awaitMetric("relay_acknowledgements_total{result=\"ignored\"}", 3), 3);
    // Bob's 0 and 3, and the 0 of alice's sending session.
    EXPECT_EQ(metric("relay_acknowledgements_total{result=\"accepted\"}"), 3);
    send(1, 16, Outcome::live);
    EXPECT_EQ(drain(b).size(), 1u);
}

// A sender that acknowledges but never reads makes STATUS packets pile up, one run per
// message when its recipients alternate: they count against its bound like queued messages,
// and it is ended as a slow consumer rather than grow the server without limit.
TEST_F(DeliveryTest, ASenderThatNeverReadsItsStatusesIsEndedAsASlowConsumer) {
    start();
    Connection a = login(alice);
    a.acknowledge(0);
    const PublicKey strangers[2] = {Identity::generate().publicKey, Identity::generate().publicKey};
    const Bytes body(1, 0);
    try {
        for (int i = 0;
             i < 200000 && server->err().find("ended as a slow consumer") == std::string::npos;
             ++i) {
            a.sendPersonal(strangers[i % 2], body);
        }
    } catch (const std::exception&) {
        // The server has closed the connection: ended.
    }
    EXPECT_TRUE(server->waitForErr("ended as a slow consumer"));
}

// Every outcome a STATUS can tell, each batch of one recipient and outcome in one STATUS.
TEST_F(DeliveryTest, StatusTellsWhatBecameOfEachMessage) {
    start("[mailbox]\nenabled = true\nmessages_per_account = 8\nmessages_per_sender = 2\n");
    Connection live = login(carol);
    Identity stranger = Identity::generate();
    Connection a = login(alice);
    a.acknowledge(0);
    a.sendPersonal(carol.publicKey, numbered(1));     // 1: live
    a.sendPersonal(carol.publicKey, numbered(2));     // 2: live, with 1
    a.sendPersonal(bob.publicKey, numbered(3));       // 3: stored
    a.sendPersonal(bob.publicKey, numbered(4));       // 4: stored
    a.sendPersonal(bob.publicKey, numbered(5));       // 5: full (alice's share is 2)
    a.sendPersonal(stranger.publicKey, numbered(6));  // 6: unknown
    auto outcomes = statuses(a, 6);
    const std::map<std::uint64_t, Outcome> expected{{1, Outcome::live},   {2, Outcome::live},
                                                    {3, Outcome::stored}, {4, Outcome::stored},
                                                    {5, Outcome::full},   {6, Outcome::unknown}};
    EXPECT_EQ(outcomes, expected);
    // A pseudo-IRC sender may not fill a mailbox; without a live session nothing keeps it.
    Connection irc = login(Identity::generate(), actions::IRCCSERVER);
    irc.acknowledge(0);
    irc.sendPersonal(bob.publicKey, numbered(7));
    EXPECT_EQ(statuses(irc, 1), (std::map<std::uint64_t, Outcome>{{1, Outcome::notKept}}));
}

// Without a mailbox a message for an account with no live session is not kept; a client that
// never acknowledges hears nothing.
TEST_F(DeliveryTest, WithoutAMailboxNothingIsKeptAndSilentClientsHearNothing) {
    start("");
    Connection a = login(alice);
    a.acknowledge(0);
    a.sendPersonal(bob.publicKey, numbered(1));
    EXPECT_EQ(statuses(a, 1), (std::map<std::uint64_t, Outcome>{{1, Outcome::notKept}}));
    Connection quiet = login(carol);
    quiet.sendPersonal(bob.publicKey, numbered(2));
    EXPECT_EQ(quiet.receive(std::chrono::milliseconds(500)).event, Connection::Event::timeout);
}

// A mailbox that cannot be used ends no session: fetches answer as empty, stores are refused
// as unavailable, and live delivery goes on.
TEST_F(DeliveryTest, ABrokenMailboxEndsNoSession) {
    struct Case {
        const char* name;
        std::function<void(TempDir&)> prepare;
        const char* path;
    };
    const Case cases[] = {
        {"a missing directory", [](TempDir&) {}, "missing/mailbox.db"},
        {"a foreign SQLite file",
         [](TempDir& d) {
             ASSERT_EQ(
                 std::system(("sqlite3 " + d.file("other.db") + " 'CREATE TABLE notes (text TEXT)'")
                                 .c_str()),
                 0);
         },
         "other.db"},
        {"a file of a newer schema",
         [](TempDir& d) {
             ASSERT_EQ(
                 std::system(("sqlite3 " + d.file("newer.db") +
                              " 'PRAGMA user_version = 99; CREATE TABLE messages (id INTEGER)'")
                                 .c_str()),
                 0);
         },
         "newer.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.prepare(dir);
        start(std::string("[mailbox]\nenabled = true\npath = \"") + c.path + "\"\n");
        Connection b = login(bob);
        Connection a = login(alice);
        a.acknowledge(0);
        a.sendPersonal(carol.publicKey, numbered(1));
        a.sendPersonal(bob.publicKey, numbered(2));
        EXPECT_EQ(statuses(a, 2), (std::map<std::uint64_t, Outcome>{{1, Outcome::unavailable},
                                                                    {2, Outcome::live}}));
        std::vector<Packet> got = drain(b, 1, std::chrono::seconds(5));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(numberOf(got[0].data), 2u);
        // Still there after the fetch retries would have given up.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        a.sendPersonal(bob.publicKey, numbered(3));
        got = drain(b, 1, std::chrono::seconds(5));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(numberOf(got[0].data), 3u);
    }
}

}  // namespace
