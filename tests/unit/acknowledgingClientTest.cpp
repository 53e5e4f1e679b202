// The client's side of acknowledging, against a server the test plays on a loopback port of
// its own: the handshake with the server's real steps, then whatever frames each case needs.
// The client library counts messages and tells STATUS apart; relay-client acknowledges what
// it has shown, and `send` says what became of its message, or that nobody said.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <variant>

#include "clientlib/connection.h"
#include "clientlib/contacts.h"
#include "clientlib/delivery.h"
#include "common/fdio.h"
#include "common/hex.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/serverKeys.h"
#include "network/client/frameReader.h"
#include "support/serverProcess.h"
#include "support/tempDir.h"
#include "support/toolProcess.h"

using namespace std::chrono_literals;
using relay::Outcome;

namespace {

// Copies the characters byte for byte with no terminator, so the result compares equal to a
// packet's `data` holding the same text.
Bytes textBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// One connection at a time, answered as the relay would answer it.
class ScriptedServer {
  public:
    // Each server makes a fresh identity, so every test gets its own server key. `address` is
    // zeroed, so `sin_port` is 0 and the kernel picks a free loopback port; `getsockname` then
    // reads back which one. If any step fails, the test is marked failed but construction goes on,
    // and `port_` ends up 0.
    ScriptedServer() {
        relay::Identity identity = relay::Identity::generate();
        keys_ = ServerKeys::fromIdentity(identity.publicKey, identity.secretKey);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
    }
    // The accepted connection is closed before the listener.
    ~ScriptedServer() {
        hangUp();
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // `relay::Connection::open` takes this address, while `toolOptions` hands the same port and
    // key to relay-client on its command line.
    relay::ServerAddress address() const { return {"127.0.0.1", port_}; }
    // The key exchange public key from `ServerKeys`. Clients are given it so they can check the
    // server's side of the handshake.
    const PublicKey& key() const { return keys_->kxPublic; }
    std::vector<std::string> toolOptions() const {
        return {"--server", "127.0.0.1:" + std::to_string(port_), "--server-key",
                hex::plain(key())};
    }

    // Takes the next connection and answers its request.
    bool accept() {
        // Any earlier connection is closed first, so each call serves one new client and leaves
        // the old one's socket unused. The wait for a client lasts at most 10 s.
        hangUp();
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return false;
        fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The request has a fixed size and is read in full. A stream socket may deliver it in
        // pieces, hence the loop, and an end of stream or error before the last byte fails the
        // accept.
        RequestBytes request;
        std::size_t got = 0;
        while (got < request.size()) {
            ssize_t n = ::recv(fd_, request.data() + got, request.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        // Only an `AcceptedRequest` goes on to a reply; any other result of `consumeRequest` makes
        // `accept` return false.
        auto consumed = consumeRequest(request, *keys_);
        const auto* accepted = std::get_if<AcceptedRequest>(&consumed);
        if (accepted == nullptr) return false;
        auto reply = createReply(accepted->initial, *keys_);
        if (!reply || !writeAll(fd_, reply->bytes, Descriptor::socket)) return false;
        // The channel built from the reply's keys seals and opens every frame from here on. `send`
        // and `next` use it, so they are meaningful only after an `accept` that returned true.
        channel_.emplace(reply->keys);
        // Resetting the reader and `closed_` stops bytes or an end of stream left over from the
        // previous connection from leaking into this one.
        reader_ = FrameReader{};
        closed_ = false;
        return true;
    }

    // Seals one frame with the current channel and writes all of it. If the write falls short, the
    // test is marked failed.
    void send(typeOfMessage type, const PublicKey& key, const Bytes& body) {
        EXPECT_TRUE(writeAll(fd_, channel_->sealFrame(type, key, body), Descriptor::socket));
    }
    // The frame is addressed by the status's own recipient key, and its body is whatever
    // `relay::statusBody` encodes.
    void sendStatus(const relay::DeliveryStatus& status) {
        send(typeOfMessage::STATUS, status.recipient, relay::statusBody(status));
    }

    // The next packet from the client; nothing once it has closed its side, or after
    // `timeout`.
    std::optional<Packet> next(std::chrono::milliseconds timeout = 10s) {
        // One deadline covers the whole call, so the total wait is bounded by `timeout` however
        // many reads it takes.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::span<const unsigned char> body;
            // Frames already in the reader are handed out first. When one read brings several
            // frames, later calls return them without touching the socket.
            auto status = reader_.next(body);
            if (status == FrameReader::Status::frame) return channel_->openFrame(body);
            if (status == FrameReader::Status::tooLarge) return std::nullopt;
            // Runs each time no whole frame is buffered, before the next chunk is fed.
            reader_.keepRest();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            // `left` is checked before `poll` because a negative `poll` timeout would block
            // without limit. A timeout returns nothing but leaves `closed_` false.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
                return std::nullopt;
            }
            ssize_t n = ::recv(fd_, chunk_.data(), chunk_.size(), 0);
            if (n <= 0) {
                // An end of stream or a read error is remembered, so tests can use `clientClosed`
                // to tell a client that hung up from one that merely went quiet.
                closed_ = true;
                return std::nullopt;
            }
            reader_.feed({chunk_.data(), static_cast<std::size_t>(n)});
        }
    }
    // The count of the next packet, which must be an ACKNOWLEDGE.
    std::optional<std::uint64_t> nextAcknowledge() {
        // A packet of the wrong type is recorded as a failure, but its data is still passed to
        // `relay::parseAcknowledge`.
        auto packet = next();
        if (!packet) return std::nullopt;
        EXPECT_EQ(packet->type, typeOfMessage::ACKNOWLEDGE);
        EXPECT_EQ(packet->publicKey, PublicKey{});
        return relay::parseAcknowledge(packet->data);
    }
    // Reads acknowledgements until one says `count`; each may say no less than the last.
    bool acknowledgedUpTo(std::uint64_t count) {
        // For example, acknowledgements of 1, then 2, then 3 satisfy `count` 3 on the third. A
        // value above `count` is marked as a failure and never matches, so the loop then runs
        // until `next` gives up. It returns false when the connection ends or goes quiet first.
        std::uint64_t last = 0;
        while (auto said = nextAcknowledge()) {
            EXPECT_GE(*said, last);
            EXPECT_LE(*said, count);
            last = *said;
            if (last == count) return true;
        }
        return false;
    }
    // True only after `next` saw the client's end of the current connection; `accept` resets it.
    bool clientClosed() const { return closed_; }

    void hangUp() {
        // Setting `fd_` to -1 makes repeated calls harmless, including the one from the
        // destructor.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    // Set once in the constructor and dereferenced by every `accept`.
    std::optional<ServerKeys> keys_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    // Empty until the first successful `accept`, then replaced on each one.
    std::optional<relay::Channel> channel_;
    FrameReader reader_;
    bool closed_ = false;
    // Receive buffer reused by each `recv`. The bytes read are handed to `reader_`.
    std::array<unsigned char, 16 * 1024> chunk_{};
};

// relay-client left running, its standard input a pipe the test writes to, its output in
// files.
class RunningTool {
  public:
    // The `argv` pointers point into `args` and are used only before `execv`. The child opens its
    // output files, moves into the temporary directory so relative paths such as `alice.toml`
    // resolve there, and puts the pipe on standard input. The exit codes 120 (setup failed) and
    // 121 (`execv` failed) are kept apart from the tool's own codes.
    RunningTool(const TempDir& dir, const std::vector<std::string>& args) : dir_(dir) {
        std::vector<char*> argv{const_cast<char*>(RELAY_CLIENT_PATH)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int input[2];
        // `dup2` does not copy `O_CLOEXEC`, so the child's standard input survives `exec` while
        // the pipe's original descriptors are closed by it.
        if (::pipe2(input, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
        std::string out = dir.file("running.out"), err = dir.file("running.err");
        pid_ = ::fork();
        if (pid_ == 0) {
            int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (::chdir(dir.path().c_str()) != 0 || ::dup2(input[0], STDIN_FILENO) < 0 ||
                ::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0) {
                ::_exit(120);
            }
            ::execv(RELAY_CLIENT_PATH, argv.data());
            ::_exit(121);
        }
        ::close(input[0]);
        // The parent keeps only the write end. The read end is closed above, so once `endInput`
        // closes this end the child reads end of file.
        input_ = input[1];
    }
    ~RunningTool() {
        // Closing input first, then `SIGKILL` and `waitpid`, reaps the child in every case. Both
        // are skipped when `wait` has already collected it and set `pid_` to -1.
        endInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    void type(const std::string& text) {
        // The whole text goes in one `write`, and a short write is marked as a failure.
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void endInput() {
        // Closing the only write end gives the child end of file on standard input; the chat test
        // ends the session this way.
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }
    // The file is read as it stands, so while the tool runs its last line may still be partial.
    std::string out() const { return dir_.read("running.out"); }
    std::string err() const { return dir_.read("running.err"); }
    bool waitForOut(const std::string& text) const {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls the output file every 10 ms for up to 10 s.
        while (out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // The wait status, or nothing when it had not ended within 10 s.
    std::optional<int> wait() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        // Polls with `WNOHANG` every 10 ms. Once the child is collected, `pid_` becomes -1 so the
        // destructor neither kills nor reaps it again.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return status;
    }

  private:
    // A reference, so the `TempDir` must outlive the tool. In these tests it is the fixture's
    // `dir`, which outlives every local `RunningTool`.
    const TempDir& dir_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// Alice runs the client; Bob is her contact, Carol a key she has no name for.
class AcknowledgingClientTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the server's sockets close before the directory
    // goes away.
    TempDir dir;
    ScriptedServer server;
    relay::Identity alice = relay::Identity::generate();
    relay::Identity bob = relay::Identity::generate();
    relay::Identity carol = relay::Identity::generate();

    void SetUp() override {
        // Only Bob goes into the contacts file. Carol stays nameless, so the tool shows her as a
        // shortened key.
        alice.save(dir.file("alice.toml"), false);
        relay::Contacts contacts;
        contacts.add("bob", bob.publicKey);
        contacts.save(dir.file("alice.contacts.toml"));
    }
    // Taken by value and extended, so each call returns the caller's arguments followed by the
    // identity option and the server options.
    std::vector<std::string> asAlice(std::vector<std::string> args) const {
        args.insert(args.end(), {"--identity", "alice.toml"});
        for (const auto& option : server.toolOptions()) args.push_back(option);
        return args;
    }
};

}  // namespace

TEST_F(AcknowledgingClientTest, TheConnectionCountsMessagesAndTellsStatusApart) {
    // `Connection::open` blocks until the handshake reply arrives, so the server must answer on
    // another thread. It is joined once `open` returns.
    std::thread answering([&] { EXPECT_TRUE(server.accept()); });
    relay::Connection connection =
        relay::Connection::open(server.address(), alice, server.key(), actions::LOGIN);
    answering.join();

    server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("before"));
    EXPECT_EQ(connection.receive(5s).event, relay::Connection::Event::packet);
    EXPECT_EQ(connection.receivedCount(), 1u);
    // The connection has received one message but has never acknowledged, and `acknowledgeDue` is
    // still false.
    EXPECT_FALSE(connection.acknowledgeDue()) << "owes nothing before it acknowledges at all";

    connection.acknowledge(0);
    // Ordinals count personal messages: Bob's gets 1, and as the expectations show, the broadcast
    // between them takes none, so Carol's gets 2.
    EXPECT_EQ(connection.sendPersonal(bob.publicKey, textBytes("to bob")), 1u);
    connection.sendBroadcast(textBytes("to everyone"));
    EXPECT_EQ(connection.sendPersonal(carol.publicKey, textBytes("to carol")), 2u);
    // The acknowledgement sent first arrives before the three messages, in the order they were
    // sent.
    EXPECT_EQ(server.nextAcknowledge(), 0u);
    for (const auto& [type, key] : {std::pair{typeOfMessage::PERSONAL, bob.publicKey},
                                    std::pair{typeOfMessage::BROADCAST, PublicKey{}},
                                    std::pair{typeOfMessage::PERSONAL, carol.publicKey}}) {
        auto packet = server.next();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->type, type);
        EXPECT_EQ(packet->publicKey, key);
    }

    // With 2 and 1, this status covers ordinal 2 only, as `covers(2)` and `!covers(1)` check
    // below.
    server.sendStatus({carol.publicKey, 2, 1, Outcome::unknown});
    server.send(typeOfMessage::STATUS, bob.publicKey,
                Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});  // answers no ordinal
    server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("after"));
    // `receive` reports events in arrival order: the status, then the malformed STATUS as
    // undecodable, then the message.
    auto status = connection.receive(5s);
    ASSERT_EQ(status.event, relay::Connection::Event::status);
    EXPECT_EQ(status.status.recipient, carol.publicKey);
    EXPECT_TRUE(status.status.covers(2));
    EXPECT_FALSE(status.status.covers(1));
    EXPECT_EQ(status.status.outcome, Outcome::unknown);
    EXPECT_EQ(connection.receive(5s).event, relay::Connection::Event::undecodable);
    auto after = connection.receive(5s);
    ASSERT_EQ(after.event, relay::Connection::Event::packet);
    EXPECT_EQ(after.packet.data, textBytes("after"));
    // Only "before" and "after" count: neither the STATUS nor the undecodable frame raised the
    // count.
    EXPECT_EQ(connection.receivedCount(), 2u) << "STATUS packets are not counted";
    // Due because 2 received is more than the 0 last acknowledged.
    EXPECT_TRUE(connection.acknowledgeDue());

    // Without an argument, the acknowledgement carries `receivedCount`, here 2.
    connection.acknowledge();
    EXPECT_EQ(server.nextAcknowledge(), 2u);
    EXPECT_FALSE(connection.acknowledgeDue());
}

// send says what the server said of its message: on stdout with status 0 when it got
// through, as the one error line otherwise. It never counts what arrives for Alice meanwhile
// (that waits for listen or chat), and takes only the STATUS about its own message.
TEST_F(AcknowledgingClientTest, SendReportsTheOutcome) {
    // How the tool shows a key with no contact name: its first 12 hex digits, then an ellipsis.
    const std::string carolShown = hex::plain(carol.publicKey).substr(0, 12) + "…";
    struct Case {
        Outcome outcome;
        const relay::Identity& to;
        int status;
        std::string out;  // all of standard output
        std::string err;  // how standard error starts
    };
    const Case cases[] = {
        {Outcome::live, bob, 0, "delivered to bob's live session\n", ""},
        {Outcome::stored, bob, 0, "stored: bob is offline; it waits for them\n", ""},
        {Outcome::stored, carol, 0, "stored: " + carolShown + " is offline; it waits for them\n",
         ""},
        {Outcome::unknown, carol, 1, "",
         "relay-client: not delivered: " + carolShown + " has no account on this server"},
        {Outcome::full, bob, 1, "", "relay-client: not delivered: bob's mailbox"},
        {Outcome::unavailable, bob, 1, "", "relay-client: not delivered: bob is offline"},
        {Outcome::notKept, bob, 1, "", "relay-client: not delivered: bob is offline"},
    };
    // Each case runs the tool on another thread while this thread plays the server. The lambda
    // captures `to` by reference, and `to` lives until `run.get()`.
    for (const Case& c : cases) {
        std::string to = hex::plain(c.to.publicKey);
        auto run = std::async(std::launch::async, [&] {
            return runTool(dir, asAlice({"send", "--to", to, "hello"}), 30s);
        });
        ASSERT_TRUE(server.accept());
        EXPECT_EQ(server.nextAcknowledge(), 0u) << "the first frame";
        auto personal = server.next();
        ASSERT_TRUE(personal);
        EXPECT_EQ(personal->type, typeOfMessage::PERSONAL);
        EXPECT_EQ(personal->publicKey, c.to.publicKey);
        // Each send produces two frames: the message, then one addressed to Alice's own key.
        auto copy = server.next();
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->publicKey, alice.publicKey) << "the copy for alice's other devices";
        server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("for alice, later"));
        // A status for ordinal 2, which this send never used, must not decide the result; only the
        // next one, for ordinal 1, carries the case's outcome.
        server.sendStatus({c.to.publicKey, 2, 1, Outcome::unknown});
        server.sendStatus({c.to.publicKey, 1, 1, c.outcome});
        // Here `next` should end because the tool hung up, not because of the timeout;
        // `clientClosed` then confirms it.
        EXPECT_FALSE(server.next()) << "nothing more, no count";
        EXPECT_TRUE(server.clientClosed());
        server.hangUp();
        ToolResult result = run.get();
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
        EXPECT_EQ(countOf(result.err, "\n"), c.status == 0 ? 0 : 1) << result.err;
    }
}

// An older server never answers: send waits its 10 s, then says so and fails.
TEST_F(AcknowledgingClientTest, SendWithoutAnAnswerSaysTheServerDidNotConfirm) {
    // The 60 s limit leaves room for the tool's own 10 s wait.
    auto run = std::async(std::launch::async, [&] {
        return runTool(dir, asAlice({"send", "--to", "bob", "hello"}), 60s);
    });
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.nextAcknowledge(), 0u);
    ASSERT_TRUE(server.next());
    ASSERT_TRUE(server.next()) << "the copy";
    // Waits longer than the tool's 10 s, so the frame stream ends because the tool closed the
    // connection, as `clientClosed` checks.
    EXPECT_FALSE(server.next(30s));
    EXPECT_TRUE(server.clientClosed());
    server.hangUp();
    ToolResult result = run.get();
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("relay-client: the server did not confirm the delivery", 0), 0u)
        << result.err;
    EXPECT_EQ(countOf(result.err, "\n"), 1) << result.err;
}

// listen acknowledges 0 first, then what it has shown (STATUS packets are no messages), and
// a signal ends it after a clean close.
TEST_F(AcknowledgingClientTest, ListenAcknowledgesWhatItShowed) {
    RunningTool listen(dir, asAlice({"listen"}));
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.nextAcknowledge(), 0u) << "the first frame";

    server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("one"));
    // A status between messages is neither shown nor counted, so three shown messages are
    // acknowledged as 3.
    server.sendStatus({bob.publicKey, 1, 1, Outcome::unknown});
    server.send(typeOfMessage::RECIVED, carol.publicKey, textBytes("two"));
    server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("three"));
    EXPECT_TRUE(server.acknowledgedUpTo(3));
    ASSERT_TRUE(listen.waitForOut("three\n")) << listen.err();
    EXPECT_EQ(countOf(listen.out(), "\n"), 3) << listen.out();
    // Bob is shown by his contact name.
    EXPECT_NE(listen.out().find(" bob one\n"), std::string::npos) << listen.out();

    server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("four"));
    ASSERT_TRUE(listen.waitForOut("four\n"));
    // The signal comes after "four" is shown, and listen still acknowledges 4 and closes the
    // connection before it ends.
    listen.signal(SIGTERM);
    EXPECT_TRUE(server.acknowledgedUpTo(4));
    EXPECT_FALSE(server.next());
    EXPECT_TRUE(server.clientClosed());
    server.hangUp();
    auto status = listen.wait();
    ASSERT_TRUE(status);
    // The wait status must report a death by `SIGTERM`, not an exit.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// chat names the contact whose message did not get through, says nothing of one that did,
// and acknowledges what it has shown up to its clean end.
TEST_F(AcknowledgingClientTest, ChatSaysWhichMessagesDidNotGetThrough) {
    RunningTool chat(dir, asAlice({"chat"}));
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.nextAcknowledge(), 0u) << "the first frame";

    // A `/msg` produces the message and the copy for Alice, and each takes an ordinal: here 1 and
    // 2.
    chat.type("/msg bob first\n");
    auto personal = server.next();
    ASSERT_TRUE(personal);
    EXPECT_EQ(personal->type, typeOfMessage::PERSONAL);
    ASSERT_TRUE(server.next()) << "the copy";
    // Ordinal 1 is Bob's message, so this status yields the " ! not delivered" line. The status
    // for 2 concerns the copy and shows nothing.
    server.sendStatus({bob.publicKey, 1, 1, Outcome::unknown});
    // Copies are no news for the person: what becomes of them is not shown.
    server.sendStatus({alice.publicKey, 2, 1, Outcome::notKept});
    server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("after the first"));
    // The message that follows is a sync point: once it is shown, both statuses before it have
    // been handled.
    ASSERT_TRUE(chat.waitForOut("after the first\n")) << chat.err();
    std::string shown = chat.out();
    std::size_t said = shown.find(" ! not delivered: bob has no account on this server\n");
    EXPECT_NE(said, std::string::npos) << shown;
    EXPECT_LT(said, shown.find("after the first"));
    EXPECT_TRUE(server.acknowledgedUpTo(1));

    // These take ordinals 3 and 5, with their copies at 4 and 6, which is why the statuses below
    // name 3 and 5.
    chat.type("/msg bob second\n/msg bob third\n");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(server.next()) << "texts and copies";
    server.sendStatus({bob.publicKey, 3, 1, Outcome::stored});
    server.sendStatus({bob.publicKey, 5, 1, Outcome::stored});
    server.send(typeOfMessage::RECIVED, bob.publicKey, textBytes("the last"));
    ASSERT_TRUE(chat.waitForOut("the last\n"));
    // Stored outcomes print nothing, so the first failure is still the only " ! " line.
    EXPECT_EQ(countOf(chat.out(), " ! "), 1) << chat.out();

    // End of input ends chat. It acknowledges its two shown messages first, closes the connection
    // and exits with status 0.
    chat.endInput();
    EXPECT_TRUE(server.acknowledgedUpTo(2));
    EXPECT_FALSE(server.next());
    EXPECT_TRUE(server.clientClosed());
    server.hangUp();
    auto status = chat.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}
