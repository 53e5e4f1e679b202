// The server under pressure from its own side: output nobody reads, clients that do not
// read, more connections than it can hold.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/hex.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::Identity;
using relay::Socket;

namespace {

// A configuration.toml with fresh keys and the given optional tables.
void writeConfiguration(const TempDir& dir, const std::string& tables) {
    Identity::generate().save(dir.file("configuration.toml"), true);
    dir.write("configuration.toml", dir.read("configuration.toml") + "\n" + tables);
}

std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// Waits until the server's memory has settled: after a burst it trims every few seconds.
std::size_t settledResident(pid_t pid) {
    std::size_t last = residentBytes(pid);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(1s);
        std::size_t now = residentBytes(pid);
        if (now + 64 * 1024 >= last && i >= 4) return now;
        last = now;
    }
    return last;
}

Connection openIrc(const ServerProcess& server) {
    return Connection::open(server.address(), Identity::generate(), server.key(),
                            actions::IRCCSERVER);
}

// Reads the server's standard output from a pipe until the key line has come.
PublicKey readKeyLine(int fd) {
    std::string text;
    char buffer[4096];
    const std::string marker = "server pubkey  ";
    while (text.find(marker) == std::string::npos ||
           text.size() < text.find(marker) + marker.size() + 64) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("no key line: " + text);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    PublicKey key{};
    if (!hex::decodeExact(text.substr(text.find(marker) + marker.size(), 64), key)) {
        throw std::runtime_error("bad key line");
    }
    return key;
}

Connection loginWhenListening(const PublicKey& serverKey, const Identity& identity) {
    for (int attempt = 0;; ++attempt) {
        try {
            return Connection::open({}, identity, serverKey, actions::LOGIN);
        } catch (const relay::ClientError&) {
            if (attempt > 200) throw;
            std::this_thread::sleep_for(25ms);
        }
    }
}

// Sends `count` numbered broadcasts and checks that every one arrives, in order.
void relayInOrder(Connection& from, Connection& to, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
        Bytes body(size, static_cast<unsigned char>(i));
        std::memcpy(body.data(), &i, sizeof i);
        from.sendBroadcast(body);
    }
    for (int i = 0; i < count; ++i) {
        auto r = to.receive(10s);
        ASSERT_EQ(r.event, Connection::Event::packet) << "message " << i;
        int got;
        std::memcpy(&got, r.packet.data.data(), sizeof got);
        ASSERT_EQ(got, i);
    }
}

}  // namespace

// A full pipe on standard output costs dump lines, not deliveries or handshakes; a reader
// that goes away for good costs nothing at all.
TEST(Pressure, OutputNobodyReadsStallsNothingAndItsEndKillsNothing) {
    TempDir dir;
    Identity a = Identity::generate(), b = Identity::generate(), c = Identity::generate();
    writeAccounts(dir, {a.publicKey, b.publicKey, c.publicKey});
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ServerProcess server(dir, Launch{.waitReady = false, .stdoutFd = pipeFds[1]});
    ::close(pipeFds[1]);
    PublicKey key = readKeyLine(pipeFds[0]);

    Connection sender = loginWhenListening(key, a);
    Connection receiver = loginWhenListening(key, b);
    // About 6 MB of dump lines against a 64 kB pipe that is never read again.
    relayInOrder(sender, receiver, 1000, 1000);
    EXPECT_NO_THROW(loginWhenListening(key, c)) << "handshakes go on";

    ::close(pipeFds[0]);
    relayInOrder(sender, receiver, 200, 1000);
    Connection late = loginWhenListening(key, c);
    EXPECT_TRUE(server.running());
}

// Recipients that never read cannot take the server's memory: it stays under the budget,
// senders are slowed, the stalled recipients are ended, and readers keep receiving.
TEST(Pressure, RecipientsThatNeverReadStayWithinTheBudget) {
    constexpr std::size_t kBudget = 32 << 20;
    TempDir dir;
    writeConfiguration(dir, "[limits]\nqueued_bytes = " + std::to_string(kBudget) + "\n");
    ServerProcess server(dir);
    std::vector<Connection> silent;
    for (int i = 0; i < 1000; ++i) silent.push_back(openIrc(server));
    std::vector<Connection> readers;
    for (int i = 0; i < 10; ++i) readers.push_back(openIrc(server));
    Connection sender = openIrc(server);
    std::size_t baseline = residentBytes(server.pid());

    std::atomic<bool> stop{false};
    std::atomic<int> lateDeliveries{0};
    std::atomic<bool> late{false};
    std::vector<std::thread> threads;
    for (auto& reader : readers) {
        threads.emplace_back([&, connection = &reader] {
            while (!stop) {
                if (connection->receive(200ms).event == Connection::Event::packet && late) {
                    ++lateDeliveries;
                }
            }
        });
    }
    threads.emplace_back([&] {
        // Paced so that ten reading clients can keep up once the silent ones are gone: a
        // reader slower than the sender is ended at its own bound, which is not under test.
        Bytes body(1000, 'x');
        try {
            while (!stop) {
                for (int i = 0; i < 50; ++i) sender.sendBroadcast(body);
                std::this_thread::sleep_for(20ms);
            }
        } catch (const relay::ClientError&) {
        }
    });
    std::size_t peak = 0;
    for (int tenth = 0; tenth < 200; ++tenth) {
        std::this_thread::sleep_for(100ms);
        if (tenth == 150) late = true;  // the last five seconds
        peak = std::max(peak, residentBytes(server.pid()));
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    if (!RELAY_SANITIZED) {
        EXPECT_LT(peak, baseline + kBudget + (16 << 20)) << "baseline " << baseline;
    }
    EXPECT_GT(lateDeliveries.load(), 100) << "readers kept receiving";
    EXPECT_TRUE(server.waitForErr("ended as a slow consumer"));
    EXPECT_TRUE(server.running());
}

// Recipients that read, but only just fast enough never to count as stalled, cannot keep
// everyone else unread: while the budget is exhausted the sessions holding the most are
// ended, and two other clients go on talking.
TEST(Pressure, SlowSteadyReadersDoNotStopOthersBeingRead) {
    constexpr int kSlowReaders = 4;
    TempDir dir;
    std::vector<Identity> ids;
    std::vector<PublicKey> keys;
    for (int i = 0; i < kSlowReaders + 3; ++i) {
        ids.push_back(Identity::generate());
        keys.push_back(ids.back().publicKey);
    }
    writeAccounts(dir, keys);
    writeConfiguration(dir, "[log]\ndumps = false\n[limits]\nqueued_bytes = 8388608\n");
    ServerProcess server(dir);
    auto login = [&](int i) {
        return Connection::open(server.address(), ids[i], server.key(), actions::LOGIN);
    };
    std::vector<Connection> slow;
    for (int i = 0; i < kSlowReaders; ++i) {
        slow.push_back(login(i));
        // The kernel must not absorb what the server would otherwise hold.
        int bytes = 4096;
        ::setsockopt(slow.back().socket().fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    Connection flooder = login(kSlowReaders);
    Connection from = login(kSlowReaders + 1);
    Connection to = login(kSlowReaders + 2);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& reader : slow) {
        // A few messages every tenth of a second: progress often enough never to count as
        // stalled, yet far slower than the flood.
        threads.emplace_back([&, connection = &reader] {
            try {
                while (!stop) {
                    for (int k = 0; k < 4; ++k)
                        if (connection->receive(100ms).event == Connection::Event::closed) return;
                    std::this_thread::sleep_for(100ms);
                }
            } catch (const relay::ClientError&) {
            }
        });
    }
    threads.emplace_back([&] {
        Bytes body(1000, 'f');
        try {
            for (std::size_t i = 0; !stop; ++i) flooder.sendPersonal(keys[i % kSlowReaders], body);
        } catch (const relay::ClientError&) {
        }
    });
    std::this_thread::sleep_for(500ms);  // the budget runs out within the next second

    // Every half second for six seconds, through the pauses the flood causes.
    for (unsigned char i = 0; i < 12; ++i) {
        from.sendPersonal(keys[kSlowReaders + 2], Bytes{i});
        auto received = to.receive(3s);
        bool arrived =
            received.event == Connection::Event::packet && received.packet.data == Bytes{i};
        EXPECT_TRUE(arrived) << "message " << int(i);
        if (!arrived) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(server.waitForErr("ended as a slow consumer"));
    EXPECT_TRUE(server.running());
    stop = true;
    server.stop();  // the flooder may be blocked on a server that reads nobody
    for (auto& thread : threads) thread.join();
}

// What a burst allocated comes back once it has drained.
TEST(Pressure, IdleSessionsGiveBackWhatABurstTook) {
    if (RELAY_SANITIZED) GTEST_SKIP() << "resident memory under ASan is its quarantine";
    TempDir dir;
    writeConfiguration(dir, "[log]\ndumps = false\n");
    ServerProcess server(dir);
    constexpr int kSessions = 200;
    std::vector<Connection> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(openIrc(server));
    Connection sender = openIrc(server);
    std::size_t before = settledResident(server.pid());

    Bytes body(1995, 'b');
    for (int i = 0; i < 40; ++i) sender.sendBroadcast(body);
    for (auto& session : sessions) {
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(session.receive(10s).event, Connection::Event::packet);
    }
    std::size_t after = settledResident(server.pid());
    // The burst was 80 KB per session. What stays is the allocator's: 356 KB or 420 KB for
    // these 200 sessions, run after run, whether the heap is trimmed or not.
    EXPECT_LT(static_cast<double>(after) - static_cast<double>(before), kSessions * 4096.0)
        << before << " -> " << after;
}

// Thousands of connections that came and went leave the server about as large as before.
TEST(Pressure, ClosedConnectionsGiveBackTheirMemory) {
    if (RELAY_SANITIZED) GTEST_SKIP() << "resident memory under ASan is its quarantine";
    constexpr std::size_t kConnections = 2500;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kConnections + 100) GTEST_SKIP() << "too few descriptors";
    TempDir dir;
    writeConfiguration(dir, "[log]\ndumps = false\n[limits]\nconnections_per_address = 0\n");
    ServerProcess server(dir);
    std::size_t before = settledResident(server.pid());
    for (int wave = 0; wave < 2; ++wave) {
        std::vector<Socket> silent;
        for (std::size_t i = 0; i < kConnections; ++i)
            silent.push_back(Socket::connect(server.address()));
        std::this_thread::sleep_for(500ms);  // accepted, each in its handshake
    }
    std::size_t after = settledResident(server.pid());
    EXPECT_LT(static_cast<double>(after) - static_cast<double>(before), 2.0 * 1024 * 1024)
        << before << " -> " << after;
}

// No one address takes every connection, and a flood of handshakes waits in the kernel's
// backlog rather than in the server.
TEST(Pressure, ConnectionCapsHoldAndMakeRoomAgain) {
    TempDir dir;
    writeConfiguration(dir, "[limits]\nconnections_per_address = 4\nhandshakes = 2\n");
    ServerProcess server(dir);
    {
        std::vector<Socket> pending;
        pending.push_back(Socket::connect(server.address()));
        pending.push_back(Socket::connect(server.address()));
        // Two handshakes are in progress: a third connection waits, unanswered.
        Identity identity = Identity::generate();
        std::atomic<bool> opened{false};
        std::thread third([&] {
            Connection c =
                Connection::open(server.address(), identity, server.key(), actions::IRCCSERVER);
            opened = true;
        });
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(opened);
        pending.pop_back();  // one handshake ends; the third goes through
        third.join();
        EXPECT_TRUE(opened);
    }
    std::vector<Connection> held;
    for (int i = 0; i < 4; ++i) held.push_back(openIrc(server));
    EXPECT_THROW(openIrc(server), relay::ClientError) << "a fifth from the same address";
    held.pop_back();
    std::this_thread::sleep_for(200ms);
    EXPECT_NO_THROW(openIrc(server));
}

// When descriptors run short, pseudo-IRC sessions are refused before accounts are.
TEST(Pressure, AccountsKeepDescriptorsThatPseudoIrcCannotTake) {
    TempDir dir;
    Identity member = Identity::generate();
    writeAccounts(dir, {member.publicKey});
    ServerProcess server(dir, Launch{.maxOpenFiles = 200});
    std::vector<Connection> irc;
    try {
        for (int i = 0; i < 200; ++i) irc.push_back(openIrc(server));
    } catch (const relay::ClientError&) {
    }
    EXPECT_LT(irc.size(), 190u);
    EXPECT_TRUE(server.waitForErr("pseudo irc session refused: descriptors are running short\n"));
    EXPECT_NO_THROW(Connection::open(server.address(), member, server.key(), actions::LOGIN));
}
