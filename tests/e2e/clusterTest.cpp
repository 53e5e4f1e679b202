// Two relay nodes sharing accounts and deliveries over a private nats-server: node A on
// 127.0.0.1 and node B on 127.0.0.2, both on port 8081 with the same keys.

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "cluster/busCodec.h"
#include "common/hex.h"
#include "common/scopeExit.h"
#include "natsServer.h"
#include "support/messages.h"
#include "support/provenRegistrations.h"
#include "support/scrape.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::Identity;

namespace {

std::string randomHex32() {
    PublicKey bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex::plain(bytes);
}

class ClusterTest : public ::testing::Test {
  protected:
    TempDir natsDir, dirA, dirB, dirC;
    std::unique_ptr<NatsServer> nats;
    std::unique_ptr<ServerProcess> a, b;
    std::string keysText;
    std::string clusterKey = randomHex32();
    std::vector<Identity> ids;  // alice, bob, carol: accounts on every node

    void SetUp() override {
        nats = std::make_unique<NatsServer>(natsDir.path());
        { ServerProcess first(dirA); }  // writes the keys every node shares
        keysText = dirA.read("configuration.toml");
        for (int i = 0; i < 3; ++i) ids.push_back(Identity::generate());
        a = node(dirA, "127.0.0.1");
        b = node(dirB, "127.0.0.2");
    }

    std::unique_ptr<ServerProcess> node(const TempDir& dir, const std::string& host,
                                        const std::string& key = "", const std::string& tables = "",
                                        const std::string& clusterKeys = "") {
        dir.write("configuration.toml",
                  keysText + "\n[cluster]\nservers = [\"" + nats->url() + "\"]\ncluster_key = \"" +
                      (key.empty() ? clusterKey : key) + "\"\nlisten_address = \"" + host + "\"\n" +
                      clusterKeys + "[log]\ndumps = false\n" + tables);
        writeAccounts(dir, {ids[0].publicKey, ids[1].publicKey, ids[2].publicKey});
        Launch launch;
        launch.host = host;
        return std::make_unique<ServerProcess>(dir, launch);
    }

    static Connection login(const ServerProcess& server, const Identity& identity) {
        return Connection::open(server.address(), identity, server.key(), actions::LOGIN);
    }

    // The next packet, or a failure naming what did not come.
    static Bytes next(Connection& c, const char* what) {
        auto r = c.receive(10s);
        EXPECT_EQ(r.event, Connection::Event::packet) << what;
        return r.packet.data;
    }
};

}  // namespace

TEST_F(ClusterTest, RegisteredOnOneNodeLogsInOnTheOtherAtOnce) {
    Identity dave = provenIdentity(0);
    Connection::open(a->address(), provenRegistration(0, a->key()), a->key());
    EXPECT_NO_THROW(login(*b, dave));
    Identity nobody = Identity::generate();
    EXPECT_THROW(login(*b, nobody), relay::ClientError);
    EXPECT_TRUE(b->waitForErr("account not found\n"));
}

TEST_F(ClusterTest, PersonalMessagesCrossNodesInOrderBothWays) {
    Connection alice = login(*a, ids[0]);
    Connection bob = login(*b, ids[1]);
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i) alice.sendPersonal(ids[1].publicKey, numbered(i));
    for (int i = 0; i < kCount; ++i) {
        auto r = bob.receive(10s);
        ASSERT_EQ(r.event, Connection::Event::packet) << i;
        EXPECT_EQ(r.packet.publicKey, ids[0].publicKey);
        ASSERT_EQ(numberOf(r.packet.data), i);
    }
    bob.sendPersonal(ids[0].publicKey, numbered(7));
    EXPECT_EQ(numberOf(next(alice, "B to A")), 7);
}

TEST_F(ClusterTest, BroadcastReachesEveryOtherSessionOnBothNodes) {
    Connection alice = login(*a, ids[0]);
    Connection carol = login(*a, ids[2]);
    Connection bob = login(*b, ids[1]);
    alice.sendBroadcast(numbered(5));
    EXPECT_EQ(numberOf(next(carol, "same node")), 5);
    EXPECT_EQ(numberOf(next(bob, "other node")), 5);
    EXPECT_EQ(alice.receive(300ms).event, Connection::Event::timeout) << "not to its sender";
}

TEST_F(ClusterTest, AnAccountOnBothNodesGetsEachMessageOncePerSession) {
    Connection alice = login(*a, ids[0]);
    Connection bobOnA = login(*a, ids[1]);
    Connection bobOnB = login(*b, ids[1]);
    alice.sendPersonal(ids[1].publicKey, numbered(1));
    alice.sendPersonal(ids[1].publicKey, numbered(2));
    for (Connection* bob : {&bobOnA, &bobOnB}) {
        EXPECT_EQ(numberOf(next(*bob, "first")), 1);
        EXPECT_EQ(numberOf(next(*bob, "second")), 2);
        EXPECT_EQ(bob->receive(300ms).event, Connection::Event::timeout) << "exactly once";
    }
}

TEST_F(ClusterTest, WhatIsSealedWithAnotherClusterKeyIsDropped) {
    auto c = node(dirC, "127.0.0.3", randomHex32());
    Connection bob = login(*b, ids[1]);
    Connection mallory = login(*c, ids[2]);
    mallory.sendBroadcast(numbered(9));
    mallory.sendPersonal(ids[1].publicKey, numbered(9));
    EXPECT_EQ(bob.receive(500ms).event, Connection::Event::timeout);
    // The same path carries a message sealed with the right key.
    Connection alice = login(*a, ids[0]);
    alice.sendPersonal(ids[1].publicKey, numbered(3));
    EXPECT_EQ(numberOf(next(bob, "right key")), 3);
}

TEST_F(ClusterTest, WithoutTheBusLocalDeliveryGoesOnAndCrossNodeDeliveryResumes) {
    Connection alice = login(*a, ids[0]);
    Connection carol = login(*a, ids[2]);
    Connection bob = login(*b, ids[1]);
    nats->stop();
    ASSERT_TRUE(a->waitForErr("cluster bus disconnected\n"));
    ASSERT_TRUE(b->waitForErr("cluster bus disconnected\n"));
    alice.sendPersonal(ids[2].publicKey, numbered(1));
    EXPECT_EQ(numberOf(next(carol, "local, bus down")), 1);

    nats->start();
    ASSERT_TRUE(a->waitForErr("cluster bus connected\n", 15s));
    ASSERT_TRUE(b->waitForErr("cluster bus connected\n", 15s));
    EXPECT_EQ(countOf(a->err(), "cluster bus"), 2) << a->err();
    // B subscribes again as it reconnects; until the bus has that, messages may be lost.
    bool arrived = false;
    for (int attempt = 0; attempt < 50 && !arrived; ++attempt) {
        alice.sendPersonal(ids[1].publicKey, numbered(attempt));
        auto r = bob.receive(200ms);
        arrived = r.event == Connection::Event::packet;
    }
    EXPECT_TRUE(arrived);
}

// Someone who can publish on the bus but has no cluster key puts captured payloads on their
// subjects again: neither the broadcast nor the personal message is delivered twice.
TEST_F(ClusterTest, APayloadPublishedAgainIsNotDeliveredAgain) {
    NatsClient tap(nats->url());
    tap.record("relay.>");
    Connection alice = login(*a, ids[0]);
    Connection bob = login(*b, ids[1]);
    alice.sendBroadcast(numbered(1));
    alice.sendPersonal(ids[1].publicKey, numbered(2));
    EXPECT_EQ(numberOf(next(bob, "broadcast")), 1);
    EXPECT_EQ(numberOf(next(bob, "personal")), 2);
    std::vector<NatsClient::Message> captured;
    while (auto message = tap.next(500ms)) captured.push_back(*message);
    ASSERT_EQ(captured.size(), 2u);
    for (const auto& message : captured) tap.publish(message);
    EXPECT_EQ(bob.receive(500ms).event, Connection::Event::timeout) << "delivered again";
    alice.sendPersonal(ids[1].publicKey, numbered(3));
    EXPECT_EQ(numberOf(next(bob, "after the replay")), 3);
}

// What an operator watches: each node counts what it published and what it took from the
// bus, and what did not open.
TEST_F(ClusterTest, BusCountersShowOnEachNode) {
    std::uint16_t portB = freeTcpPort(), portC = freeTcpPort();
    auto metrics = [](std::uint16_t port) {
        return "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
    };
    b.reset();
    b = node(dirB, "127.0.0.2", "", metrics(portB));
    auto c = node(dirC, "127.0.0.3", randomHex32(), metrics(portC));
    Connection alice = login(*a, ids[0]);
    Connection bob = login(*b, ids[1]);
    Connection mallory = login(*c, ids[2]);
    alice.sendPersonal(ids[1].publicKey, numbered(1));
    EXPECT_EQ(numberOf(next(bob, "from A")), 1);
    // Its key gives another subject for bob's account; the broadcast subject is the same.
    mallory.sendBroadcast(numbered(2));
    EXPECT_EQ(bob.receive(500ms).event, Connection::Event::timeout);

    std::string onB = httpGet(portB, "/metrics"), onC = httpGet(portC, "/metrics");
    EXPECT_EQ(sample(onB, "relay_bus_messages_total{result=\"received\"}"), 1) << onB;
    EXPECT_EQ(sample(onB, "relay_bus_messages_total{result=\"rejected\"}"), 1);
    EXPECT_EQ(sample(onB, "relay_bus_messages_total{result=\"dropped\"}"), 0);
    EXPECT_EQ(sample(onC, "relay_bus_messages_total{result=\"published\"}"), 1) << onC;
    EXPECT_EQ(sample(onC, "relay_bus_messages_total{result=\"not_published\"}"), 0);
}

// The watch that brings accounts registered elsewhere into a node's accounts.bin outlives
// an outage longer than its heartbeat: the account arrives with no login asking for it.
TEST_F(ClusterTest, AfterALongOutageRegistrationsStillReachTheOtherNodesFile) {
    nats->stop();
    ASSERT_TRUE(b->waitForErr("cluster bus disconnected\n"));
    std::this_thread::sleep_for(8s);
    nats->start();
    ASSERT_TRUE(a->waitForErr("cluster bus connected\n", 15s));
    ASSERT_TRUE(b->waitForErr("cluster bus connected\n", 15s));
    Identity dave = provenIdentity(0);
    Connection::open(a->address(), provenRegistration(0, a->key()), a->key());
    auto inFile = [&] {
        Bytes file = dirB.readBytes("accounts.bin");
        return std::search(file.begin(), file.end(), dave.publicKey.begin(),
                           dave.publicKey.end()) != file.end();
    };
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived; ++i) {
        std::this_thread::sleep_for(100ms);
        arrived = inFile();
    }
    EXPECT_TRUE(arrived);
}

// An operator made the bucket beforehand, with one copy and no room. The node says that its
// replicas differ. A registration the full bucket refused is not taken as shared: a line says
// so, and once the bucket has room it is shared, with no login asking.
TEST_F(ClusterTest, ARegistrationAFullBucketRefusedIsSharedOnceItHasRoom) {
    NatsClient operatorClient(nats->url());
    operatorClient.createBucket("full-accounts", 1, 1);
    a.reset();
    b.reset();
    a = node(dirA, "127.0.0.1", "", "", "prefix = \"full\"\nreplicas = 3\n");
    b = node(dirB, "127.0.0.2", "", "", "prefix = \"full\"\n");
    EXPECT_TRUE(
        a->waitForErr("cluster: the account bucket full-accounts has replicas = 1, not 3 "
                      "as configured; it is used as it is\n"));
    Identity dave = provenIdentity(0);
    Connection::open(a->address(), provenRegistration(0, a->key()), a->key());
    EXPECT_TRUE(
        a->waitForErr("cluster: the account bucket did not take a registration (maximum "
                      "bytes exceeded); it is offered again every second\n"));
    EXPECT_THROW(login(*b, dave), relay::ClientError);

    operatorClient.setMaxBytes("full-accounts", -1);
    bool loggedIn = false;
    for (int attempt = 0; attempt < 40 && !loggedIn; ++attempt) {
        try {
            login(*b, dave);
            loggedIn = true;
        } catch (const relay::ClientError&) {
            std::this_thread::sleep_for(250ms);
        }
    }
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(countOf(b->err(), "replicas ="), 0) << b->err();
}

// Someone who can write to the bucket put what is no record under an account's token before
// the account registered: the registration replaces it, and the account logs in elsewhere.
TEST_F(ClusterTest, ARecordThatDoesNotOpenIsReplacedAtRegistration) {
    Identity dave = provenIdentity(0);
    cluster::ClusterKey key;
    ASSERT_TRUE(hex::decodeExact(clusterKey, {key.data(), key.size()}));
    std::string token = cluster::BusCodec(key, "relay").accountToken(dave.publicKey);
    NatsClient writer(nats->url());
    writer.put("relay-accounts", token, Bytes(72, 0x5a));
    Connection::open(a->address(), provenRegistration(0, a->key()), a->key());
    EXPECT_NO_THROW(login(*b, dave));
}

// Three NATS servers with the account bucket replicated on all three: losing one of them
// loses neither deliveries nor registrations.
TEST(ClusterOverThreeNatsServers, DeliveriesAndRegistrationsSurviveLosingOne) {
    TempDir natsDir, dirA, dirB;
    std::vector<std::uint16_t> routes{freeTcpPort(), freeTcpPort(), freeTcpPort()};
    std::vector<std::unique_ptr<NatsServer>> servers;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<NatsServer>(
            natsDir.path(), "n" + std::to_string(i), routes[static_cast<std::size_t>(i)], routes));
    }
    std::string urls;
    for (const auto& server : servers)
        urls += (urls.empty() ? "\"" : ", \"") + server->url() + "\"";
    { ServerProcess first(dirA); }
    std::string keys = dirA.read("configuration.toml");
    // listen_address belongs to [cluster]: that table is written last so it lands there.
    const std::string table = "\n[log]\ndumps = false\n[cluster]\nservers = [" + urls +
                              "]\ncluster_key = \"" + randomHex32() + "\"\nreplicas = 3\n";
    Identity alice = Identity::generate(), bob = Identity::generate();
    auto start = [&](const TempDir& dir, const std::string& host) {
        dir.write("configuration.toml", keys + table + "listen_address = \"" + host + "\"\n");
        writeAccounts(dir, {alice.publicKey, bob.publicKey});
        Launch launch;
        launch.host = host;
        return std::make_unique<ServerProcess>(dir, launch);
    };
    auto a = start(dirA, "127.0.0.1");
    auto b = start(dirB, "127.0.0.2");

    // Registered on A, known on B: retried while the servers elect the bucket's leader.
    std::size_t registered = 0;
    auto registerThenLogIn = [&](const char* when) {
        const std::size_t index = registered++;
        Identity someone = provenIdentity(index);
        Connection::open(a->address(), provenRegistration(index, a->key()), a->key());
        // Up to a minute: the bucket's leader may be the server that was lost.
        for (int attempt = 0; attempt < 120; ++attempt) {
            try {
                Connection::open(b->address(), someone, b->key(), actions::LOGIN);
                return;
            } catch (const relay::ClientError&) {
                std::this_thread::sleep_for(500ms);
            }
        }
        ADD_FAILURE() << "never logged in on B " << when;
    };
    auto crossNodes = [&](const char* when) {
        Connection fromA = Connection::open(a->address(), alice, a->key(), actions::LOGIN);
        Connection onB = Connection::open(b->address(), bob, b->key(), actions::LOGIN);
        for (int attempt = 0; attempt < 50; ++attempt) {
            fromA.sendPersonal(bob.publicKey, numbered(attempt));
            if (onB.receive(200ms).event == Connection::Event::packet) return;
        }
        ADD_FAILURE() << "nothing crossed " << when;
    };
    registerThenLogIn("with three servers");
    crossNodes("with three servers");
    servers[0]->stop(true);
    crossNodes("with one server lost");
    registerThenLogIn("with one server lost");
}

namespace {

// Two nodes that keep messages for accounts offline everywhere, with their metrics served.
class ClusterMailboxTest : public ClusterTest {
  protected:
    std::uint16_t portA = freeTcpPort(), portB = freeTcpPort();

    void SetUp() override {
        ClusterTest::SetUp();
        a.reset();
        b.reset();
        a = node(dirA, "127.0.0.1", "", tables(portA));
        b = node(dirB, "127.0.0.2", "", tables(portB));
    }

    static std::string tables(std::uint16_t metricsPort) {
        return "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) +
               "\"\n[mailbox]\nenabled = true\nmessages_per_account = 100000\n";
    }

    void busDownLogin();

    static double metric(std::uint16_t port, const std::string& series) {
        return sample(httpGet(port, "/metrics"), series);
    }
    // Waits until the series reaches `value`; its last value either way.
    static double awaitMetric(std::uint16_t port, const std::string& series, double value,
                              std::chrono::milliseconds timeout = 20s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        double now = metric(port, series);
        while (now < value && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            now = metric(port, series);
        }
        return now;
    }
    // Waits until the series falls to `value`: the stream's totals are read every few seconds.
    static double awaitFall(std::uint16_t port, const std::string& series, double value) {
        auto until = std::chrono::steady_clock::now() + 20s;
        double now = metric(port, series);
        while (now > value && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            now = metric(port, series);
        }
        return now;
    }

    // Alice on node A sends bob on node B numbered messages from `sent` on, each read live,
    // until one is not kept: node A's view shows bob on node B.
    bool seenOnB(Connection& alice, Connection& bob, int& sent) {
        for (int round = 0; round < 100 && !HasFailure(); ++round) {
            const double before = metric(portA, "relay_mailbox_stored_total");
            alice.sendPersonal(ids[1].publicKey, numbered(static_cast<std::uint32_t>(sent)));
            EXPECT_EQ(numberOf(next(bob, "live on node B")), static_cast<std::uint32_t>(sent));
            ++sent;
            if (metric(portA, "relay_mailbox_stored_total") == before) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Exactly messages 0..count-1 from `sender`, in order.
    static void expectRun(const std::vector<Packet>& packets, const PublicKey& sender, int count) {
        ASSERT_EQ(packets.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const Packet& packet = packets[static_cast<std::size_t>(i)];
            ASSERT_EQ(packet.publicKey, sender);
            ASSERT_EQ(numberOf(packet.data), i) << "message " << i;
        }
    }
};

}  // namespace

// Bob is offline everywhere: what alice sends on node A is kept in the shared stream and
// written at bob's login on node B, in order and before a live message; removed once
// acknowledged, so a second login, on either node, gets nothing.
TEST_F(ClusterMailboxTest, KeptOnOneNodeDeliveredAtLoginOnTheOtherOnce) {
    constexpr int kCount = 300;
    {
        Connection alice = login(*a, ids[0]);
        for (int i = 0; i < kCount; ++i) alice.sendPersonal(ids[1].publicKey, numbered(i));
        ASSERT_EQ(awaitMetric(portA, "relay_mailbox_stored_total", kCount), kCount);
    }
    Connection bob = login(*b, ids[1]);
    Connection alice = login(*a, ids[0]);
    alice.sendPersonal(ids[1].publicKey, numbered(kCount));
    expectRun(drain(bob, SIZE_MAX, 5s), ids[0].publicKey, kCount + 1);
    bob.close();
    // The live one too, if node A did not know yet where bob was, and kept it as well.
    const double stored = metric(portA, "relay_mailbox_stored_total");
    EXPECT_GE(stored, kCount);
    EXPECT_EQ(awaitMetric(portB, "relay_mailbox_delivered_total", stored), stored);
    EXPECT_EQ(awaitFall(portB, "relay_mailbox_waiting_messages", 0), 0);

    Connection again = login(*a, ids[1]);
    EXPECT_TRUE(drain(again, SIZE_MAX, 1s).empty());
    Connection onB = login(*b, ids[1]);
    EXPECT_TRUE(drain(onB, SIZE_MAX, 1s).empty());
}

// Alice on node A sends without a pause while bob logs in on node B: whatever was kept and
// whatever went live, bob gets each message once, in the order sent, and nothing stays kept.
TEST_F(ClusterMailboxTest, ASenderWhoNeverPausesLosesAndRepeatsNothingAcrossNodes) {
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Connection alice = login(*a, ids[0]);
        // At most 12000: the node holds up to 16384 messages per recipient in order behind
        // a store that is still unanswered, and past that lets order go.
        while (!stop && sent < 12000) {
            alice.sendPersonal(ids[1].publicKey, numbered(static_cast<std::uint32_t>(sent.load())));
            ++sent;
        }
        // Open until everything sent has been read: a close could come before the last frames.
        EXPECT_EQ(awaitMetric(portA, "relay_frames_received_total", sent), sent);
    });
    while (sent < 1000) std::this_thread::sleep_for(1ms);
    Connection bob = login(*b, ids[1]);
    // The sender goes on until bob has some, so that it sends across the whole login.
    std::vector<Packet> packets = drain(bob, 1000, 10s);
    stop = true;
    sender.join();
    std::vector<Packet> rest = drain(bob, static_cast<std::size_t>(sent) - packets.size(), 10s);
    packets.insert(packets.end(), rest.begin(), rest.end());
    rest = drain(bob, SIZE_MAX, 300ms);  // nothing more: no copies
    packets.insert(packets.end(), rest.begin(), rest.end());
    expectRun(packets, ids[0].publicKey, sent);
    bob.close();
    const double stored = metric(portA, "relay_mailbox_stored_total");
    EXPECT_GT(stored, 0);
    EXPECT_EQ(awaitMetric(portB, "relay_mailbox_delivered_total", stored), stored);
    EXPECT_EQ(awaitFall(portB, "relay_mailbox_waiting_messages", 0), 0);
}

// Bob is online on node B: alice's messages from node A reach him live, and once node A
// knows where bob is (its watch of the presence bucket is running by then), nothing more is
// kept for him; what was kept meanwhile has left the stream.
TEST_F(ClusterMailboxTest, ARecipientOnlineOnAnotherNodeGetsLiveMessagesAndNothingStaysKept) {
    Connection bob = login(*b, ids[1]);
    Connection alice = login(*a, ids[0]);
    int next = 0;
    bool keptNothing = false;
    for (int round = 0; round < 100 && !keptNothing && !HasFailure(); ++round) {
        const double before = metric(portA, "relay_mailbox_stored_total");
        for (int i = 0; i < 10; ++i) alice.sendPersonal(ids[1].publicKey, numbered(next + i));
        std::vector<Packet> packets = drain(bob, 10, 10s);
        ASSERT_EQ(packets.size(), 10u);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(numberOf(packets[static_cast<std::size_t>(i)].data), next + i);
        next += 10;
        keptNothing = metric(portA, "relay_mailbox_stored_total") == before;
        if (!keptNothing) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(keptNothing);
    const double stored = metric(portA, "relay_mailbox_stored_total");
    EXPECT_EQ(awaitMetric(portB, "relay_mailbox_delivered_total", stored), stored);
    EXPECT_TRUE(drain(bob, SIZE_MAX, 500ms).empty()) << "exactly once";
}

// Presence pays twice: a message for an account that only node A serves is not published on
// the bus; once the account logs in on node B too, node A publishes again, from the first
// message after the login's reply.
TEST_F(ClusterMailboxTest, AMessageForAnAccountOnlyThisNodeServesStaysOffTheBus) {
    Connection alice = login(*a, ids[0]);
    Connection bobOnA = login(*a, ids[1]);
    const std::string published = "relay_bus_messages_total{result=\"published\"}";
    bool offTheBus = false;
    for (int round = 0; round < 100 && !offTheBus && !HasFailure(); ++round) {
        const double before = metric(portA, published);
        alice.sendPersonal(ids[1].publicKey, numbered(round));
        ASSERT_EQ(numberOf(next(bobOnA, "on node A")), round);
        offTheBus = metric(portA, published) == before;
        if (!offTheBus) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(offTheBus) << "node A's view never settled";
    EXPECT_EQ(metric(portA, "relay_mailbox_stored_total"), 0);

    // Node A has taken note of the new session before its reply: the very next message is
    // published.
    Connection bobOnB = login(*b, ids[1]);
    alice.sendPersonal(ids[1].publicKey, numbered(2000));
    EXPECT_EQ(numberOf(next(bobOnA, "both, on A")), 2000);
    EXPECT_EQ(numberOf(next(bobOnB, "both, on B")), 2000);
}

// Node B is killed with bob online there. Its presence key stays, but once its heartbeat is
// older than 15 s it counts for nothing: node A keeps bob's messages again, and bob gets them
// at his next login on node A.
TEST_F(ClusterMailboxTest, AKilledNodesSessionsCountForNothingOnceItsHeartbeatIsOld) {
    const std::string kept = "relay_mailbox_stored_total";
    Connection alice = login(*a, ids[0]);
    int sent = 0;
    {
        Connection bob = login(*b, ids[1]);
        ASSERT_TRUE(seenOnB(alice, bob, sent));
        // What node A kept meanwhile has left the stream.
        const double early = metric(portA, kept);
        ASSERT_EQ(awaitMetric(portB, "relay_mailbox_delivered_total", early), early);
        ASSERT_EQ(::kill(b->pid(), SIGKILL), 0);
        b->waitExit();
    }
    const double before = metric(portA, kept);
    const int lostFrom = sent;
    // Sent until node A keeps one: what went to the bus alone before that is lost.
    while (metric(portA, kept) == before && sent < lostFrom + 600) {
        alice.sendPersonal(ids[1].publicKey, numbered(sent++));
        std::this_thread::sleep_for(100ms);
    }
    const double after = metric(portA, kept);
    ASSERT_GT(after, before) << "still counted after a minute";
    EXPECT_GE(sent - lostFrom, 2) << "the dead node's session counted at first";
    alice.sendPersonal(ids[1].publicKey, numbered(sent));
    ASSERT_EQ(awaitMetric(portA, kept, after + 1), after + 1);
    Connection bob = login(*a, ids[1]);
    std::vector<Packet> packets = drain(bob, SIZE_MAX, 2s);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(after + 1 - before));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(numberOf(packets[i].data),
                  sent - static_cast<int>(packets.size()) + 1 + static_cast<int>(i));
    }
}

// Bob leaves node B while the bus cannot answer (its server is stopped, its connections
// open): node B's delete of his presence key gets no answer in time. Whether it lands late or
// is made again with a heartbeat, node A goes back to keeping his messages rather than sending
// them to a node that no longer serves him.
TEST_F(ClusterMailboxTest, APresenceDeleteWithoutAnAnswerStillTakesEffect) {
    const std::string kept = "relay_mailbox_stored_total";
    Connection alice = login(*a, ids[0]);
    ScopeExit resume([&] { ::kill(nats->pid(), SIGCONT); });
    int sent = 0;
    {
        Connection bob = login(*b, ids[1]);
        ASSERT_TRUE(seenOnB(alice, bob, sent));
        ASSERT_EQ(::kill(nats->pid(), SIGSTOP), 0);
    }
    // Longer than a JetStream call waits for its answer.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(::kill(nats->pid(), SIGCONT), 0);
    const double before = metric(portA, kept);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (metric(portA, kept) == before && std::chrono::steady_clock::now() < until) {
        alice.sendPersonal(ids[1].publicKey, numbered(sent++));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(metric(portA, kept), before) << "node A still takes bob for online on node B";
}

// The bus answers a store only after the node has stopped waiting for it (its server is
// paused, its connections open): the store is sent again under the same id, the stream keeps
// one copy and says where, and the message counts as stored and reaches bob's login once.
TEST_F(ClusterMailboxTest, AStoreAnsweredLateIsKeptOnceAndCountedAsStored) {
    Connection alice = login(*a, ids[0]);
    // The stream is open before the pause.
    alice.sendPersonal(ids[1].publicKey, numbered(6));
    ASSERT_EQ(awaitMetric(portA, "relay_mailbox_stored_total", 1), 1);
    ScopeExit resume([&] { ::kill(nats->pid(), SIGCONT); });
    ASSERT_EQ(::kill(nats->pid(), SIGSTOP), 0);
    alice.sendPersonal(ids[1].publicKey, numbered(7));
    // Past the first wait for its acknowledgement (2 s, perhaps behind another call's wait),
    // within the last.
    std::this_thread::sleep_for(4500ms);
    ASSERT_EQ(::kill(nats->pid(), SIGCONT), 0);
    EXPECT_EQ(awaitMetric(portA, "relay_mailbox_stored_total", 2), 2);
    EXPECT_EQ(metric(portA, "relay_mailbox_refused_total{reason=\"disk\"}"), 0);
    Connection bob = login(*b, ids[1]);
    std::vector<Packet> packets = drain(bob, SIZE_MAX, 2s);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(numberOf(packets[0].data), 6u);
    EXPECT_EQ(numberOf(packets[1].data), 7u);
}

// Bob's session on node B stops reading while alice on node A sends, then resets: what came
// over the bus and was never confirmed is kept, and bob's next login, on either node, gets
// every message his kernel did not take, once and in order. His other device, on node A,
// which had them all, is not sent them again.
TEST_F(ClusterMailboxTest, WhatABusSessionHeldIsKeptWhenItResets) {
    constexpr int kCount = 300;
    Connection alice = login(*a, ids[0]);
    alice.acknowledge(0);
    int sent = 0;
    std::optional<Connection> stalled = login(*b, ids[1]);
    ASSERT_TRUE(seenOnB(alice, *stalled, sent));
    const int from = sent;
    Connection otherDevice = login(*a, ids[1]);
    int live = 0;
    for (int i = 0; i < kCount; ++i) {
        alice.sendPersonal(ids[1].publicKey, numbered(static_cast<std::uint32_t>(sent++), 1024));
    }
    // Every one went to bob's live session on node B.
    while (live < sent) {
        auto r = alice.receive(10s);
        ASSERT_NE(r.event, Connection::Event::timeout);
        ASSERT_NE(r.event, Connection::Event::closed);
        if (r.event != Connection::Event::status) continue;
        // Those of the wait for node A to see bob on node B may have been kept.
        if (r.status.first > static_cast<std::uint64_t>(from)) {
            EXPECT_EQ(r.status.outcome, relay::Outcome::live);
        }
        live = static_cast<int>(r.status.first + r.status.count - 1);
    }
    const std::vector<Packet> had = drain(otherDevice, SIZE_MAX, 1s);
    ASSERT_FALSE(had.empty());
    EXPECT_EQ(numberOf(had.back().data), static_cast<std::uint32_t>(sent - 1));
    linger now{1, 0};
    ASSERT_EQ(::setsockopt(stalled->socket().fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    stalled.reset();
    // Node B hands back what the session held, and the stream has it, before bob comes back.
    const double handed = awaitMetric(portB, "relay_handed_back_total{to=\"mailbox\"}", 1);
    ASSERT_GT(handed, 0);
    ASSERT_GE(awaitMetric(portB, "relay_mailbox_stored_total", handed), handed);
    EXPECT_TRUE(drain(otherDevice, SIZE_MAX, 1s).empty()) << "kept, not published again";
    Connection bob = login(*a, ids[1]);
    std::vector<Packet> packets = drain(bob, SIZE_MAX, 5s);
    // Those bob read before he stalled may come again (nothing had confirmed them yet); the
    // rest is one run through the last, each once.
    std::erase_if(packets, [from](const Packet& p) {
        return numberOf(p.data) < static_cast<std::uint32_t>(from);
    });
    ASSERT_FALSE(packets.empty());
    const int first = static_cast<int>(numberOf(packets.front().data));
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(sent - first));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(numberOf(packets[i].data), first + static_cast<int>(i));
    }
}

// What a STATUS says across two nodes: live for an account online on the other node, stored
// for one offline everywhere, unknown for a key that is no account.
TEST_F(ClusterMailboxTest, StatusTellsWhatBecameOfMessagesAcrossNodes) {
    Connection alice = login(*a, ids[0]);
    int sent = 0;
    Connection bob = login(*b, ids[1]);
    ASSERT_TRUE(seenOnB(alice, bob, sent));
    alice.acknowledge(0);
    const std::uint64_t before = static_cast<std::uint64_t>(sent);
    alice.sendPersonal(ids[1].publicKey, numbered(1));
    alice.sendPersonal(ids[2].publicKey, numbered(2));
    alice.sendPersonal(Identity::generate().publicKey, numbered(3));
    EXPECT_EQ(statuses(alice, 3),
              (std::map<std::uint64_t, relay::Outcome>{{before + 1, relay::Outcome::live},
                                                       {before + 2, relay::Outcome::stored},
                                                       {before + 3, relay::Outcome::unknown}}));
}

// With the bus down, whether it went down under a running node or was never up since the
// node started, a login on a node that keeps messages is not ended: the mailbox answers as
// empty, a message for an offline account is refused as unavailable, and live delivery on
// the node goes on.
TEST_F(ClusterMailboxTest, ALoginWhileTheBusIsDownStaysAndGetsLiveMessages) {
    for (bool sinceStart : {false, true}) {
        SCOPED_TRACE(sinceStart ? "bus down since the node started" : "bus lost under the node");
        if (sinceStart) {
            a.reset();
            a = node(dirA, "127.0.0.1", "", tables(portA));
        } else {
            nats->stop();
            ASSERT_TRUE(a->waitForErr("cluster bus disconnected\n"));
        }
        busDownLogin();
    }
}

void ClusterMailboxTest::busDownLogin() {
    Connection bob = login(*a, ids[1]);
    Connection alice = login(*a, ids[0]);
    alice.acknowledge(0);
    std::this_thread::sleep_for(3500ms);  // past when a failing drain used to end it
    alice.sendPersonal(ids[1].publicKey, numbered(1));
    alice.sendPersonal(ids[2].publicKey, numbered(2));
    EXPECT_EQ(numberOf(next(bob, "live while the bus is down")), 1u);
    EXPECT_EQ(statuses(alice, 2),
              (std::map<std::uint64_t, relay::Outcome>{{1, relay::Outcome::live},
                                                       {2, relay::Outcome::unavailable}}));
}

// Someone who can write to the buckets but has no cluster key invents a node: a heartbeat
// for it, and a presence key saying it holds bob (the token read off bus subjects). Both are
// ignored and counted, so a message for bob, offline everywhere, is kept rather than left
// to a node that does not exist.
TEST_F(ClusterMailboxTest, PresenceAndHeartbeatsPutWithoutTheClusterKeyAreIgnored) {
    cluster::ClusterKey key;
    ASSERT_TRUE(hex::decodeExact(clusterKey, {key.data(), key.size()}));
    const std::string token = cluster::BusCodec(key, "relay").accountToken(ids[1].publicKey);
    const std::string invented = "00000000deadbeef";
    const Bytes one{'1'};
    Connection alice = login(*a, ids[0]);  // node A's buckets exist once a session is linked
    NatsClient mallory(nats->url());
    mallory.put("relay-nodes", invented, one);
    mallory.put("relay-presence", token + "." + invented, one);
    // Briefly: a heartbeat taken would count for 15 s only.
    EXPECT_GE(awaitMetric(portA, "relay_presence_ignored_total", 2, 3s), 2);
    alice.acknowledge(0);
    alice.sendPersonal(ids[1].publicKey, numbered(1));
    EXPECT_EQ(statuses(alice, 1),
              (std::map<std::uint64_t, relay::Outcome>{{1, relay::Outcome::stored}}));
}
