/*
 * Drives the server's handshake from outside and checks the replies, the lines on its stdout and
 * stderr, and whether it closes. Real clients go through Connection::open. Hand-built requests go
 * through a raw Socket via sendRequest, which writes one request, reads one reply-sized block and
 * can wait up to 5 s for the close. Crafted keeps an identity, a key exchange and an editable
 * Initial, so a test can alter the version, proof or signature before seal signs and seals it to a
 * server key. Each test runs a ServerProcess over its own TempDir, written with accounts
 * beforehand where a login needs them.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/cryptography/proofOfWork.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::Identity;
using relay::Socket;

namespace {

// What a hand-built request gets from the server: the reply, or a close.
struct Outcome {
    // Set only when readExact filled the whole reply.
    bool replied = false;
    ReplyBytes reply{};
    // Stays false on a timeout, when another byte arrived, or when the caller did not ask to
    // watch.
    bool closedAfter = false;  // nothing more came and the connection closed
};

Outcome sendRequest(const ServerProcess& server, std::span<const unsigned char> request,
                    bool watchForClose = true) {
    Socket socket = Socket::connect(server.address());
    socket.writeAll(request);
    Outcome outcome;
    outcome.replied = socket.readExact(outcome.reply);
    if (!watchForClose) return outcome;
    unsigned char extra[1];
    // A read of zero bytes within 5 s is end of stream, the close being looked for.
    auto n = socket.readSome(extra, 5s);
    outcome.closedAfter = n && *n == 0;
    return outcome;
}

struct Crafted {
    Identity identity = Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    // Left unsigned and public, so tests can change fields before seal; each seal signs whatever
    // the Initial then holds.
    Initial initial;
    explicit Crafted(actions action)
        : initial(relay::makeInitial(identity, kx.publicKey, action)) {}
    RequestBytes seal(const PublicKey& serverKey) const {
        return relay::sealRequest(relay::signInitial(initial, identity), serverKey);
    }
};

class HandshakeTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    // Tests that need accounts write them into dir before calling this, so the server starts with
    // them.
    void start() { server = std::make_unique<ServerProcess>(dir); }
};

}  // namespace

TEST_F(HandshakeTest, RegistrationWithARealProofThenLogin) {
    start();
    Identity identity = Identity::generate();
    {
        Connection registered =
            Connection::open(server->address(), identity, server->key(), actions::REGISTER);
        EXPECT_TRUE(server->waitForOut("session with register stated\n"));
    }
    Bytes file = dir.readBytes("accounts.bin");
    // One record of 97 bytes after 4 leading bytes.
    ASSERT_EQ(file.size(), 4u + 97u);
    // The public key sits at offset 68: the 4 leading bytes plus 64 bytes into the record.
    EXPECT_TRUE(
        std::equal(identity.publicKey.begin(), identity.publicKey.end(), file.begin() + 68));

    Connection login = Connection::open(server->address(), identity, server->key(), actions::LOGIN);
    EXPECT_TRUE(server->waitForOut("session with login stated\n"));
}

TEST_F(HandshakeTest, SuccessfulLoginLinesInOrder) {
    Identity identity = Identity::generate();
    writeAccounts(dir, {identity.publicKey});
    start();
    // Remembers how much was printed so that only this login's lines are examined.
    std::size_t before = server->out().size();
    Connection login = Connection::open(server->address(), identity, server->key(), actions::LOGIN);
    ASSERT_TRUE(server->waitForOut(" ended handshake\n"));
    std::string lines = server->out().substr(before);
    std::string hexLine = lines.substr(0, lines.find('\n'));
    // The first line is 426 lowercase hex digits; substr(427) skips it and its newline.
    EXPECT_EQ(hexLine.size(), 426u);
    EXPECT_EQ(hexLine.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string rest = lines.substr(427);
    EXPECT_EQ(rest.rfind("generated response, sending \nSocket is open: 1\n"
                         "Socket remote endpoint: 127.0.0.1:",
                         0),
              0u)
        << rest;
    // The read loop starts before the dispatch line and prints its first lines at once.
    auto sent = rest.find("\nsended correctly\n");
    ASSERT_NE(sent, std::string::npos) << rest;
    // The session line must come after the dispatch line, even though the read loop has already
    // printed.
    EXPECT_GT(rest.find("session with login stated\n"), sent);
    EXPECT_NE(rest.find("clientHanlded started\n127.0.0.1 connected\nclient id 1   127.0.0.1:"),
              std::string::npos)
        << rest;
}

TEST_F(HandshakeTest, ReplyCarriesAFreshKeyAndVersion1) {
    start();
    std::set<PublicKey> keys;
    // Version 0, 1 and the largest 32-bit value are each answered with version 1 as the bytes
    // {0,0,0,1}.
    for (std::uint32_t version : {0u, 1u, 0xffffffffu}) {
        Crafted crafted(actions::IRCCSERVER);
        storeLittleEndian32(crafted.initial.version.data(), version);
        // No close is awaited: a pseudo-IRC session stays open.
        Outcome outcome = sendRequest(*server, crafted.seal(server->key()), false);
        ASSERT_TRUE(outcome.replied);
        auto response = relay::openReply(outcome.reply, server->key(), crafted.kx);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->acceptVersion, (std::array<unsigned char, 4>{0, 0, 0, 1}));
        keys.insert(response->pubkey);
    }
    // Three different keys for three requests show that each reply carries a fresh one.
    EXPECT_EQ(keys.size(), 3u);
}

TEST_F(HandshakeTest, RejectionsPrintTheirLineAndCloseWithoutAByte) {
    Identity registered = Identity::generate();
    writeAccounts(dir, {registered.publicKey});
    start();
    // A key of 64 '1' digits that is not this server's, so a request sealed to it cannot be opened
    // here.
    PublicKey otherServer = relay::serverKeyFromHex(std::string(64, '1'));

    Crafted foreign(actions::LOGIN);
    Crafted badSignature(actions::IRCCSERVER);
    InitialSigned forged = relay::signInitial(badSignature.initial, badSignature.identity);
    // Flipping one bit after signing keeps the seal valid but makes the signature check fail.
    forged.sign[0] ^= 1;
    Crafted unknown(actions::LOGIN);
    Crafted noProof(actions::REGISTER);
    while (proofOfWortk(noProof.initial)) noProof.initial.proofOfWork[0]++;

    struct Case {
        const char* name;
        RequestBytes request;
        std::string line;
        // Whether the rejection line goes to stderr rather than stdout.
        bool onError;
        // Whether one stdout line, the hex dump of the opened request, comes before the rejection.
        bool printsHex;
    };
    std::vector<Case> cases{
        {"not sealed to us", foreign.seal(otherServer), " Initial Packet is corrupted \n", false,
         false},
        {"garbage", RequestBytes{}, " Initial Packet is corrupted \n", false, false},
        {"bad signature", relay::sealRequest(forged, server->key()), "Error in signature check \n",
         true, true},
        {"unknown account", unknown.seal(server->key()), "account not found\n", true, true},
        {"failed proof", noProof.seal(server->key()), "Error in PoW in registration\n", true, true},
    };
    for (const auto& c : cases) {
        std::string outBefore = server->out(), errBefore = server->err();
        Outcome outcome = sendRequest(*server, c.request);
        EXPECT_FALSE(outcome.replied) << c.name;
        if (c.onError) {
            server->waitForErr(errBefore + c.line);
        } else {
            server->waitForOut(outBefore + c.line);
        }
        std::string out = server->out().substr(outBefore.size());
        std::string err = server->err().substr(errBefore.size());
        // On stderr the new text must be exactly the line; on stdout the new text must end with
        // it.
        EXPECT_EQ(c.onError ? err : out.substr(out.size() - std::min(out.size(), c.line.size())),
                  c.line)
            << c.name;
        // For stdout rejections the single newline is the rejection line itself; for stderr ones
        // it is the hex line.
        EXPECT_EQ(countOf(out, "\n"), c.printsHex ? 1 : (c.onError ? 0 : 1)) << c.name << out;
    }
    // Only the one record written before start; no case added an account.
    EXPECT_EQ(dir.readBytes("accounts.bin").size(), 4u + 97u) << "no account from a failed proof";
}

// A captured request played back opens nothing, whoever sends it.
TEST_F(HandshakeTest, AReplayedRequestIsRefused) {
    Crafted victim(actions::LOGIN);
    writeAccounts(dir, {victim.identity.publicKey});
    start();
    RequestBytes captured = victim.seal(server->key());
    // The original request is accepted; its session stays open, so no close is awaited.
    EXPECT_TRUE(sendRequest(*server, captured, false).replied);
    for (int replay = 0; replay < 3; ++replay) {
        Outcome outcome = sendRequest(*server, captured);
        EXPECT_FALSE(outcome.replied);
        EXPECT_TRUE(outcome.closedAfter);
    }
    // Waits for the third refusal line, one per replay.
    EXPECT_TRUE(server->waitForErr("replayed request refused\n", 10s, 3));
    EXPECT_EQ(countOf(server->err(), "replayed request refused\n"), 3);
    // Only the original request opened a session.
    EXPECT_EQ(countOf(server->out(), "session with login stated\n"), 1);
    // The same client with a fresh request is welcome.
    EXPECT_TRUE(sendRequest(*server, victim.seal(server->key()), false).replied);
}

TEST_F(HandshakeTest, FederationAndUnknownActionsAreAnsweredThenClosed) {
    start();
    // actions{7} is not a named action; each of these gets a reply and then the close.
    for (actions action : {actions::FEDERATION, actions{7}, actions::ERROR}) {
        Crafted crafted(action);
        Outcome outcome = sendRequest(*server, crafted.seal(server->key()));
        EXPECT_TRUE(outcome.replied);
        EXPECT_TRUE(outcome.closedAfter) << static_cast<int>(action);
    }
    EXPECT_TRUE(server->waitForOut("sended correctly\nsession with federation stated\n"));
    // None of these actions starts a client handler.
    EXPECT_EQ(countOf(server->out(), "clientHanlded started"), 0);
}

TEST_F(HandshakeTest, ShortAndSilentClientsHoldNobodyUp) {
    start();
    std::string before = server->out();
    std::string errBefore = server->err();
    {
        Socket silent = Socket::connect(server->address());
        Socket shortOne = Socket::connect(server->address());
        // A partial request of 212 zero bytes, left hanging beside the silent socket while a full
        // IRC handshake must still complete.
        shortOne.writeAll(Bytes(212, 0));
        Identity identity = Identity::generate();
        Connection other =
            Connection::open(server->address(), identity, server->key(), actions::IRCCSERVER);
        EXPECT_TRUE(server->waitForOut("session with pseudo irc stated\n"));
    }
    // The sockets closed at the end of the block above; this gives the server time to print
    // anything their close triggers.
    std::this_thread::sleep_for(200ms);
    std::string out = server->out().substr(before.size());
    EXPECT_EQ(countOf(out, "Initial Packet is corrupted"), 0);
    // The silent and short clients leave stderr unchanged.
    EXPECT_EQ(server->err(), errBefore);
}

TEST_F(HandshakeTest, RunningOutOfDescriptorsPausesTheListenerOnly) {
    constexpr unsigned kMaxOpenFiles = 24;
    Identity late = Identity::generate();
    writeAccounts(dir, {late.publicKey});
    server = std::make_unique<ServerProcess>(dir, true, kMaxOpenFiles);
    Identity alice = Identity::generate(), bob = Identity::generate();
    Connection a = Connection::open(server->address(), alice, server->key(), actions::IRCCSERVER);
    Connection b = Connection::open(server->address(), bob, server->key(), actions::IRCCSERVER);
    {
        std::vector<Socket> waiting;
        // Twenty-four more pending connections exhaust the descriptor limit, so accepting fails
        // with "Too many open files".
        for (unsigned i = 0; i < kMaxOpenFiles; ++i)
            waiting.push_back(Socket::connect(server->address()));
        ASSERT_TRUE(server->waitForErr("listener error Too many open files\n")) << server->err();
        // Sessions that were already there go on while the listener waits.
        const Bytes body{'h', 'i'};
        // A broadcast between two existing sessions still arrives while the listener is stalled.
        a.sendBroadcast(body);
        auto received = b.receive(5s);
        ASSERT_EQ(received.event, Connection::Event::packet);
        EXPECT_EQ(received.packet.data, body);
    }
    // Once descriptors are free again, new clients get in (a login: with this few
    // descriptors, pseudo-IRC may be refused to keep the last ones for accounts).
    Connection again = Connection::open(server->address(), late, server->key(), actions::LOGIN);
    EXPECT_TRUE(server->running());
}

TEST_F(HandshakeTest, IncompleteRequestIsDroppedAfterTheTimeout) {
    start();
    Socket slow = Socket::connect(server->address());
    // 100 bytes and then nothing more: the request is never completed.
    slow.writeAll(Bytes(100, 0));
    unsigned char byte[1];
    auto started = std::chrono::steady_clock::now();
    auto n = slow.readSome(byte, 40s);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(n.has_value()) << "still open after 40 s";
    EXPECT_EQ(*n, 0u);
    // The close came only after at least 25 s, so the server waited out its timeout rather than
    // dropping the connection at once.
    EXPECT_GE(waited, 25s);
}

TEST_F(HandshakeTest, BurstOf200ClientsAllComplete) {
    start();
    // Each thread takes every eighth client, starting at its own index: thread 3 handles 3, 11, …,
    // 195.
    constexpr int kClients = 200, kThreads = 8;
    // Requests are prepared before any connection, so the burst itself involves no key or proof
    // work.
    std::vector<relay::PreparedRequest> requests;
    std::vector<Identity> identities(kClients);
    for (auto& identity : identities) {
        identity = Identity::generate();
        requests.push_back(relay::prepareRequest(identity, server->key(), actions::IRCCSERVER));
    }
    std::vector<std::optional<Socket>> sockets(kClients);
    for (int i = 0; i < kClients; ++i) {
        // All 200 connect before any thread writes, so the server holds them all at once.
        sockets[i] = Socket::connect(server->address());
    }
    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A thread writes all its requests before reading any reply.
            for (int i = t; i < kClients; i += kThreads) sockets[i]->writeAll(requests[i].bytes);
            for (int i = t; i < kClients; i += kThreads) {
                ReplyBytes reply;
                if (sockets[i]->readExact(reply) &&
                    relay::openReply(reply, server->key(), requests[i].kx)) {
                    // Counts only replies that open with the request's key exchange; the counter
                    // is atomic because all eight threads add to it.
                    ++completed;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(completed.load(), kClients);
}
