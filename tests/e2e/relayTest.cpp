/*
 * End-to-end tests of the relay server running as a separate process. Each test writes an accounts
 * list for freshly generated identities, starts the server, logs clients in and checks what each
 * session receives. RelayTest keeps identities in account order, so identities[i] is the key
 * behind login(i), and start must run before any login. Receiving goes through expectPacket and
 * expectNothing, which record a failure on the wrong event but let the test go on. A few tests
 * read raw socket bytes or the server's printed output instead.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <thread>

#include "core/cryptography/transport.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::Identity;

namespace {

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// "m0", "m1", …; built by appending ("m" + std::to_string(i) draws g++ 12's false
// -Wrestrict at -O3).
Bytes numbered(std::string prefix, int i) {
    prefix += std::to_string(i);
    return text(prefix);
}

class RelayTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::vector<Identity> identities;
    std::unique_ptr<ServerProcess> server;

    // Starts a server that knows `accounts` identities.
    void start(int accounts) {
        std::vector<PublicKey> keys;
        for (int i = 0; i < accounts; ++i) {
            identities.push_back(Identity::generate());
            keys.push_back(identities.back().publicKey);
        }
        writeAccounts(dir, keys);
        server = std::make_unique<ServerProcess>(dir);
    }
    // The handshake lines are counted before opening, and the wait is for one more than that, so
    // each login waits for its own registration rather than an earlier one's.
    Connection login(int account) {
        int before = countOf(server->out(), " ended handshake\n");
        Connection c =
            Connection::open(server->address(), identities[account], server->key(), actions::LOGIN);
        // Deliveries reach a session only once it is registered.
        server->waitForOut(" ended handshake\n", 10s, before + 1);
        return c;
    }
    static Packet expectPacket(Connection& c) {
        auto r = c.receive(5s);
        EXPECT_EQ(r.event, Connection::Event::packet);
        return r.packet;
    }
    // 300 ms of silence counts as "nothing came", so a delivery arriving later than that would go
    // unnoticed.
    static void expectNothing(Connection& c, std::chrono::milliseconds wait = 300ms) {
        EXPECT_EQ(c.receive(wait).event, Connection::Event::timeout);
    }
    // Every entry of the server's /proc fd directory is counted, "." and ".." included. Tests only
    // compare counts against a baseline, so that constant offset cancels out.
    int openDescriptors() {
        int count = 0;
        DIR* d = ::opendir(("/proc/" + std::to_string(server->pid()) + "/fd").c_str());
        while (d != nullptr && ::readdir(d) != nullptr) ++count;
        if (d != nullptr) ::closedir(d);
        return count;
    }
};

}  // namespace

TEST_F(RelayTest, PersonalReachesEveryLiveSessionOfTheAccountButTheSender) {
    start(2);
    Connection alice = login(0);
    Connection bob1 = login(1);
    Connection bob2 = login(1);
    alice.sendPersonal(identities[1].publicKey, text("hi bob"));
    for (Connection* bob : {&bob1, &bob2}) {
        Packet p = expectPacket(*bob);
        EXPECT_EQ(p.type, typeOfMessage::RECIVED);
        EXPECT_EQ(p.publicKey, identities[0].publicKey) << "names the sender's account";
        EXPECT_EQ(p.data, text("hi bob"));
    }
    expectNothing(alice);

    // Sent to its own account: the other live session of that account gets it, and the sending
    // session does not.
    bob1.sendPersonal(identities[1].publicKey, text("to myself"));
    EXPECT_EQ(expectPacket(bob2).data, text("to myself"));
    expectNothing(bob1);
}

TEST_F(RelayTest, BroadcastReachesEveryOtherSessionInOrder) {
    start(3);
    Connection a = login(0), b = login(1), c = login(2);
    for (int i = 0; i < 20; ++i) a.sendBroadcast(numbered("m", i));
    // An empty broadcast is still relayed after the twenty numbered ones, arriving as a packet
    // with empty data.
    a.sendBroadcast({});
    for (Connection* receiver : {&b, &c}) {
        for (int i = 0; i < 20; ++i) EXPECT_EQ(expectPacket(*receiver).data, numbered("m", i));
        EXPECT_TRUE(expectPacket(*receiver).data.empty());
    }
    expectNothing(a);
}

TEST_F(RelayTest, FramesAtTheLimitPassAndAboveItEndTheSession) {
    start(2);
    Connection a = login(0), b = login(1);
    // The sealed body is the data plus 53 bytes (0 gives 53 and 10 gives 63 in
    // WireBytesOfADeliveredFrame), so 1995 bytes of data is the largest broadcast that fits.
    Bytes largest(1995, 0x5a);
    a.sendBroadcast(largest);  // sealed body of exactly 2048 bytes
    EXPECT_EQ(expectPacket(b).data, largest);

    // A bare length header announcing 2049 bytes, one past the limit. The session is expected to
    // end on the header alone, with no body sent.
    Bytes tooLarge(4, 0);
    storeBigEndian32(tooLarge.data(), 2049);
    int before = countOf(server->out(), " dissconnected\n");
    a.sendRaw(tooLarge);
    EXPECT_EQ(a.receive(5s).event, Connection::Event::closed);
    EXPECT_TRUE(server->waitForOut(" dissconnected\n", 5s, before + 1));
}

TEST_F(RelayTest, ForgedFramesAreDroppedAndTheSessionGoesOn) {
    start(2);
    Connection a = login(0), b = login(1);
    // Sealing moves our nonce counter on, and the server counts this frame too, so both sides stay
    // in step despite the forgery.
    Bytes frame = a.channel().sealFrame(typeOfMessage::BROADCAST, PublicKey{}, text("genuine?"));
    frame.back() ^= 1;  // the tag no longer verifies
    a.sendRaw(frame);
    Bytes empty(4, 0);  // a frame of length 0 does not open either
    a.sendRaw(empty);
    // The empty frame used up a server nonce too: skip one on our side to stay in step.
    a.channel().sealFrame(typeOfMessage::BROADCAST, PublicKey{}, {});

    a.sendBroadcast(text("after"));
    EXPECT_EQ(expectPacket(b).data, text("after"));
    EXPECT_TRUE(server->waitForOut("\n\n")) << "forged bodies print empty dump lines";
}

TEST_F(RelayTest, TypesOtherThanPersonalAndBroadcastAreIgnored) {
    start(2);
    Connection a = login(0), b = login(1);
    // Neither a RECIVED type nor the unknown type 7 is relayed, and a personal message to an
    // account with no session reaches no one. That makes the broadcast sent last the first packet
    // b gets.
    a.send(typeOfMessage::RECIVED, identities[1].publicKey, text("x"));
    a.send(typeOfMessage{7}, identities[1].publicKey, text("y"));
    a.sendPersonal(PublicKey{}, text("nobody"));
    a.sendBroadcast(text("z"));
    EXPECT_EQ(expectPacket(b).data, text("z"));
    // The server still dumps every received body, ignored ones included, one line each in the
    // order sent.
    EXPECT_TRUE(server->waitForOut("7a \n"));
    EXPECT_NE(server->out().find("78 \n79 \n6e 6f 62 6f 64 79 \n7a \n"), std::string::npos);
}

TEST_F(RelayTest, WireBytesOfADeliveredFrame) {
    start(2);
    Connection a = login(0), b = login(1);
    a.sendBroadcast({});
    a.sendBroadcast(Bytes(10, 1));
    // The first frame is read whole: its 4-byte length and its 53-byte body. For the second only
    // the length is read, which should be 10 bytes more than the first.
    unsigned char first[4 + 53];
    ASSERT_TRUE(b.socket().readExact(first));
    EXPECT_EQ(loadBigEndian32(first), 53u);
    unsigned char second[4];
    ASSERT_TRUE(b.socket().readExact(second));
    EXPECT_EQ(loadBigEndian32(second), 63u);
    // Second frame is sealed under counter 1, the first under 0.
    EXPECT_TRUE(server->waitForOut("01 01 01 01 01 01 01 01 01 01 \n", 5s, 2));
}

TEST_F(RelayTest, DisconnectRemovesTheSessionAndReleasesItsSocket) {
    start(2);
    Connection a = login(0);
    // Taken after alice's login, so that only the twenty extra sessions move the count.
    int baseline = openDescriptors();
    {
        std::vector<Connection> bobs;
        for (int i = 0; i < 20; ++i) bobs.push_back(login(1));
        EXPECT_GE(openDescriptors(), baseline + 20);
        a.sendPersonal(identities[1].publicKey, text("while they are here"));
        for (auto& bob : bobs) EXPECT_EQ(expectPacket(bob).data, text("while they are here"));
    }
    // Leaving the block destroys the twenty connections. Waiting for a count of 20 works because
    // no session disconnected earlier.
    EXPECT_TRUE(server->waitForOut(" dissconnected\n", 10s, 20));
    // Polls for up to 100 × 20 ms = 2 s for the descriptor count to fall back.
    for (int i = 0; i < 100 && openDescriptors() > baseline; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(openDescriptors(), baseline);

    // Nobody of that account is left: a personal message reaches no one.
    a.sendPersonal(identities[1].publicKey, text("gone"));
    Connection bob = login(1);
    // The earlier "gone" is not delivered at login.
    expectNothing(bob);
    a.sendPersonal(identities[1].publicKey, text("back"));
    EXPECT_EQ(expectPacket(bob).data, text("back"));
}

TEST_F(RelayTest, HundredClientsLoseNothingAndKeepOrder) {
    constexpr int kClients = 100, kPerClient = 20;
    start(kClients);
    std::vector<Connection> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(login(i));

    // Each client sends personal messages to its neighbour, then one broadcast.
    for (int round = 0; round < kPerClient; ++round) {
        for (int i = 0; i < kClients; ++i) {
            // Client i writes to i+1, wrapping around: with 100 clients, 99 writes to 0.
            int to = (i + 1) % kClients;
            clients[i].sendPersonal(identities[to].publicKey,
                                    text(std::to_string(i) + ":" + std::to_string(round)));
        }
    }
    for (int i = 0; i < kClients; ++i) clients[i].sendBroadcast(numbered("b", i));

    for (int i = 0; i < kClients; ++i) {
        // The matching sender is i-1, wrapped: client 0 hears from 99.
        int from = (i + kClients - 1) % kClients;
        int nextRound = 0;
        std::map<PublicKey, int> broadcasts;
        // 20 personal messages plus one broadcast from each of the 99 others makes 119 packets.
        // The client's own broadcast never comes back.
        int expected = kPerClient + (kClients - 1);
        for (int got = 0; got < expected; ++got) {
            auto r = clients[i].receive(10s);
            ASSERT_EQ(r.event, Connection::Event::packet) << "client " << i << " after " << got;
            std::string body(r.packet.data.begin(), r.packet.data.end());
            // Broadcast bodies start with 'b' and personal ones with a digit, which is how the two
            // are told apart.
            if (body[0] == 'b') {
                broadcasts[r.packet.publicKey]++;
            } else {
                EXPECT_EQ(r.packet.publicKey, identities[from].publicKey);
                // Personal messages from one sender must keep the round order they were sent in,
                // while broadcasts may fall anywhere between them.
                EXPECT_EQ(body, std::to_string(from) + ":" + std::to_string(nextRound)) << "order";
                ++nextRound;
            }
        }
        EXPECT_EQ(nextRound, kPerClient);
        // The map counts distinct senders, so a size of 99 means a broadcast from each of the
        // other clients arrived.
        EXPECT_EQ(broadcasts.size(), static_cast<std::size_t>(kClients - 1));
    }
}
