/*
 * Runs the relay-client binary end to end against a live server. Each test starts in a fresh
 * TempDir with alice and bob made by keygen and both listed as accounts, and the ServerProcess is
 * created only after that list is written. Tools either run to completion through runTool or stay
 * up as BackgroundTool listeners whose output is polled. Most tests wait for the server's
 * handshake line before sending, so no message goes out ahead of a listener. Some tests open a
 * relay::Connection themselves and seal bodies with sealText, to act as a relay that reflects or
 * repeats bodies, or as a second device. Terminal handling is checked on a pseudo-terminal with a
 * forked child.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <thread>
#include <tuple>

#include "clientlib/counters.h"
#include "clientlib/personal.h"
#include "common/hex.h"
#include "support/serverProcess.h"
#include "support/toolProcess.h"

namespace {

// Plain hex of the text's bytes, the form the server's body dumps take once their spaces are
// removed.
std::string hexOf(const std::string& text) {
    return hex::plain({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// Wall-clock microseconds since the epoch, the unit that the stamps and counter lines below use
// for send times.
std::uint64_t nowMicroseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// What a terminal shows until `text` appears, or the time is up.
std::string readTerminal(int master, const std::string& text, std::chrono::milliseconds timeout) {
    std::string shown;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        // Polls in 50 ms slices so the deadline is checked between them; a timeout or a failed
        // poll just goes round again.
        if (::poll(&ready, 1, 50) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        // A zero or failed read ends the wait early, returning whatever was shown so far.
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
}

// A server with two accounts (alice, bob) whose identity files the tool reads.
class ClientToolTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    std::string alice, bob;  // account keys in hexadecimal

    // Both keys are decoded from keygen's output and listed as accounts before the server is made,
    // so the server starts knowing alice and bob but not carol, whom RegisterThenLogIn adds later.
    void SetUp() override {
        alice = keygen("alice.toml");
        bob = keygen("bob.toml");
        PublicKey a, b;
        hex::decodeExact(alice, a);
        hex::decodeExact(bob, b);
        writeAccounts(dir, {a, b});
        server = std::make_unique<ServerProcess>(dir);
    }
    std::string keygen(const std::string& file) {
        ToolResult r = runTool(dir, {"keygen", "--identity", file});
        EXPECT_EQ(r.status, 0) << r.err;
        // The first 64 characters of stdout are the new public key in hex.
        return r.out.substr(0, 64);
    }
    std::vector<std::string> as(const std::string& file, std::vector<std::string> args) {
        args.insert(args.end(), {"--identity", file, "--server-config", "configuration.toml"});
        return args;
    }
};

}  // namespace

TEST_F(ClientToolTest, KeygenWritesAPrivateFileAndWillNotOverwrite) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("alice.toml").c_str(), &info), 0);
    // keygen leaves the identity readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string before = dir.read("alice.toml");
    ToolResult again = runTool(dir, {"keygen", "--identity", "alice.toml"});
    EXPECT_NE(again.status, 0);
    // A second keygen without --force fails with a single stderr line and leaves the file
    // untouched; with --force it succeeds and the content changes.
    EXPECT_EQ(countOf(again.err, "\n"), 1) << again.err;
    EXPECT_NE(again.err.find("already exists"), std::string::npos);
    EXPECT_EQ(dir.read("alice.toml"), before);
    EXPECT_EQ(runTool(dir, {"keygen", "--identity", "alice.toml", "--force"}).status, 0);
    EXPECT_NE(dir.read("alice.toml"), before);
}

TEST_F(ClientToolTest, PersonalMessagesAreEndToEndEncrypted) {
    BackgroundTool listener(dir, as("bob.toml", {"listen", "--json"}), "bob");
    ASSERT_TRUE(server->waitForOut(" ended handshake\n"));
    std::string secret = "meet me at the usual place";
    ToolResult sent = runTool(dir, as("alice.toml", {"send", "--to", bob, secret}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The first newline marks bob's first complete JSON line, the delivered message.
    ASSERT_TRUE(listener.waitForOut("\n", std::chrono::seconds(10))) << listener.err();
    std::string line = listener.out();
    EXPECT_NE(line.find("\"from\":\"" + alice + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"kind\":\"personal\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"text\":\"" + secret + "\""), std::string::npos) << line;

    // The relay dumped the body twice (received, delivered), and never in the clear.
    std::string dumps;
    // Spaces are stripped so the server's spaced hex dumps compare directly with hexOf. Newlines
    // stay, so a short fragment is checked as well, in case the whole text would span dump lines.
    for (char c : server->out()) {
        if (c != ' ') dumps += c;
    }
    EXPECT_EQ(dumps.find(hexOf(secret)), std::string::npos);
    EXPECT_EQ(dumps.find(hexOf("usual")), std::string::npos);
}

TEST_F(ClientToolTest, BroadcastsArePlainTextToEveryoneElse) {
    BackgroundTool listener(dir, as("bob.toml", {"listen"}), "bob");
    ASSERT_TRUE(server->waitForOut(" ended handshake\n"));
    ToolResult sent = runTool(dir, as("alice.toml", {"broadcast", "hello", "everyone"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(listener.waitForOut("hello everyone\n", std::chrono::seconds(10)))
        << listener.out();
    // The human listen output names the sender by the first 12 hex digits of alice's key.
    EXPECT_NE(listener.out().find(alice.substr(0, 12)), std::string::npos);
    // With its spacing kept, the server's dump must show the opening bytes of the broadcast text,
    // since broadcasts are not encrypted.
    EXPECT_NE(server->out().find("68 65 6c 6c 6f 20"), std::string::npos)
        << "broadcasts travel in the clear";

    // Someone else's terminal controls are shown, not obeyed.
    ASSERT_EQ(runTool(dir, as("alice.toml", {"broadcast",
                                             "\x1b]0;owned\x07\xc2\x9b"
                                             "2J"}))
                  .status,
              0);
    ASSERT_TRUE(listener.waitForOut("\\x1b]0;owned\\x07\\u009b2J\n", std::chrono::seconds(10)))
        << listener.out();
    EXPECT_EQ(listener.out().find('\x1b'), std::string::npos);
}

TEST_F(ClientToolTest, ChatSendsTypedLinesFromAPipe) {
    BackgroundTool listener(dir, as("bob.toml", {"listen", "--json"}), "bob");
    ASSERT_TRUE(server->waitForOut(" ended handshake\n"));
    // The first line has no command and goes out as a broadcast; /msg with a hex key sends the
    // rest of the line as a personal message.
    dir.write("typed.txt", "first line\n/msg " + bob + " just for bob\n");
    // The chat reads its input from a file here, as it would from a pipe.
    ToolResult chat =
        runTool(dir, as("alice.toml", {"chat"}), std::chrono::seconds(20), "typed.txt");
    EXPECT_EQ(chat.status, 0) << chat.err;
    ASSERT_TRUE(listener.waitForOut("just for bob", std::chrono::seconds(10))) << listener.out();
    EXPECT_NE(listener.out().find("\"kind\":\"broadcast\",\"text\":\"first line\""),
              std::string::npos);
    EXPECT_NE(listener.out().find("\"kind\":\"personal\",\"text\":\"just for bob\""),
              std::string::npos);
}

TEST_F(ClientToolTest, RegisterThenLogIn) {
    std::string carol = keygen("carol.toml");
    // carol has a key but no account, so the server drops her during the handshake until register
    // adds her.
    ToolResult notYet = runTool(dir, as("carol.toml", {"broadcast", "hi"}));
    EXPECT_NE(notYet.status, 0);
    EXPECT_NE(notYet.err.find("closed the connection during the handshake"), std::string::npos);
    ToolResult registered = runTool(dir, as("carol.toml", {"register"}));
    ASSERT_EQ(registered.status, 0) << registered.err;
    EXPECT_NE(registered.out.find("registered " + carol), std::string::npos);
    EXPECT_EQ(runTool(dir, as("carol.toml", {"broadcast", "hi"})).status, 0);
}

TEST_F(ClientToolTest, ErrorsAreOneClearLine) {
    // broken.toml has a public value that is not hex and no private key at all.
    dir.write("broken.toml", "[keys]\npublic = 'xyz'\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expected;
    };
    // expected is a fragment of the one error line. "no server key" leaves out --server-config,
    // "wrong server key" gives 64 hex digits that are not the server's key, and port 1 on loopback
    // is the server that cannot be reached.
    std::vector<Case> cases{
        {"unreachable",
         {"broadcast", "x", "--identity", "alice.toml", "--server", "127.0.0.1:1",
          "--server-config", "configuration.toml"},
         "cannot reach the server"},
        {"missing identity", as("nobody.toml", {"broadcast", "x"}), "nobody.toml"},
        {"malformed identity", as("broken.toml", {"broadcast", "x"}), "broken.toml"},
        {"no server key", {"broadcast", "x", "--identity", "alice.toml"}, "server key is needed"},
        {"wrong server key",
         {"broadcast", "x", "--identity", "alice.toml", "--server-key", std::string(64, '1')},
         "during the handshake"},
        {"too long", as("alice.toml", {"broadcast", std::string(1996, 'x')}), "message too long"},
        {"personal too long",
         as("alice.toml", {"send", "--to", bob, std::string(relay::kMaxPersonalText + 1, 'x')}),
         "at most " + std::to_string(relay::kMaxPersonalText) + " bytes of text"},
        {"personal and empty", as("alice.toml", {"send", "--to", bob, ""}), "the text is empty"},
        {"bad recipient", as("alice.toml", {"send", "--to", "abc", "x"}), "neither a contact"},
        {"bad contact name",
         {"contacts", "add", "bob smith", std::string(64, '0')},
         "not a contact name"},
        {"unknown contact", {"contacts", "remove", "nobody"}, "no contact named nobody"},
        {"unknown command", {"frobnicate"}, "unknown command"},
    };
    for (const auto& c : cases) {
        ToolResult r = runTool(dir, c.args);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << ": " << r.err;
        // Every failure, whatever its cause, begins with the "relay-client: " prefix.
        EXPECT_EQ(r.err.rfind("relay-client: ", 0), 0u) << c.name << ": " << r.err;
    }
    // --help on each listed command exits 0 and prints usage on stdout.
    for (const char* command :
         {"keygen", "register", "send", "contacts", "broadcast", "listen", "chat"}) {
        ToolResult help = runTool(dir, {command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("usage: relay-client "), std::string::npos) << command;
    }
}

// Two people who know each other by name: personal messages both ways, chat commands that
// send nothing, and a line that starts with a slash on purpose.
TEST_F(ClientToolTest, TwoPeopleChatByName) {
    // Each side adds the other as a contact, so names resolve in both directions.
    for (const auto& [who, name, key] :
         {std::tuple{"alice.toml", "bob", bob}, std::tuple{"bob.toml", "alice", alice}}) {
        ToolResult added = runTool(dir, {"contacts", "add", name, key, "--identity", who});
        ASSERT_EQ(added.status, 0) << added.err;
    }
    ToolResult list = runTool(dir, {"contacts", "list", "--identity", "alice.toml"});
    // contacts list prints one line per contact, name then key, with nothing after the key while
    // the contact is unverified.
    EXPECT_EQ(list.out, "bob " + bob + "\n");

    BackgroundTool bobListens(dir, as("bob.toml", {"listen", "--json"}), "bob");
    BackgroundTool aliceListens(dir, as("alice.toml", {"listen"}), "alice");
    // Two listeners connect here, so the handshake line is awaited with a count of 2 before alice
    // types.
    ASSERT_TRUE(server->waitForOut(" ended handshake\n", std::chrono::seconds(10), 2));
    // /msg bob uses the contact name, and /helo is unknown and sends nothing. A doubled slash
    // sends the line with one slash removed. /quit ends the chat, so the line after it is never
    // sent.
    dir.write("typed.txt",
              "/msg bob hi bob\n/helo everyone\n//slash on purpose\n/quit\nafter quit\n");
    ToolResult chat =
        runTool(dir, as("alice.toml", {"chat"}), std::chrono::seconds(20), "typed.txt");
    EXPECT_EQ(chat.status, 0) << chat.err;
    EXPECT_NE(chat.out.find("/helo: no such command, nothing was sent"), std::string::npos)
        << chat.out;
    ASSERT_TRUE(bobListens.waitForOut("slash on purpose", std::chrono::seconds(10)))
        << bobListens.out();
    // bob's listener resolves the sender to his contact name alice.
    EXPECT_NE(bobListens.out().find("\"kind\":\"personal\",\"text\":\"hi bob\",\"name\":\"alice\","
                                    "\"verified\":\"verified\""),
              std::string::npos)
        << bobListens.out();
    EXPECT_NE(bobListens.out().find("\"text\":\"/slash on purpose\",\"name\":\"alice\""),
              std::string::npos);

    ToolResult reply = runTool(dir, as("bob.toml", {"send", "--to", "alice", "hi", "alice"}));
    ASSERT_EQ(reply.status, 0) << reply.err;
    ASSERT_TRUE(aliceListens.waitForOut("hi alice\n", std::chrono::seconds(10)))
        << aliceListens.out();
    EXPECT_NE(aliceListens.out().find(" bob [personal] hi alice\n"), std::string::npos)
        << aliceListens.out();
    // Absence cannot be waited for, so a short pause gives any wrongly sent line time to arrive
    // before both outputs are searched.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* text : {"helo everyone", "after quit"}) {
        EXPECT_EQ(bobListens.out().find(text), std::string::npos) << text;
        EXPECT_EQ(aliceListens.out().find(text), std::string::npos) << text;
    }
}

// A relay that hands Alice her own message as Bob's is caught: listen drops it with a
// warning, and says so in JSON. A body delivered twice (as a server does when a connection
// broke before the first delivery was acknowledged) is shown once, the copy not at all. A
// message that waited says when it was sent.
TEST_F(ClientToolTest, ReflectedMessagesAreWarnedOfAndCopiesPassSilently) {
    relay::Identity aliceId = relay::Identity::load(dir.file("alice.toml"));
    relay::Identity bobId = relay::Identity::load(dir.file("bob.toml"));
    BackgroundTool json(dir, as("alice.toml", {"listen", "--json"}), "json");
    BackgroundTool human(dir, as("alice.toml", {"listen"}), "human");
    ASSERT_TRUE(server->waitForOut(" ended handshake\n", std::chrono::seconds(10), 2));

    // Bob's session stands in for the relay: it can only pass on bodies it has seen.
    relay::Connection bobSession =
        relay::Connection::open(server->address(), bobId, server->key(), actions::LOGIN);
    // Seals text from one identity to another key under the given stamp, as a client does before
    // sending.
    auto seal = [](const std::string& text, const relay::Identity& from, const PublicKey& to,
                   relay::Stamp stamp) {
        return relay::sealText({reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                               from, to, stamp);
    };
    // Alice's own text to bob, passed back to her as if bob had sent it: the reflected case. Its
    // stamp {1, 1} and the genuine one's {1, 2} carry small counters, not clock readings.
    Bytes aliceToBob = seal("meet at noon", aliceId, bobId.publicKey, {1, 1});
    Bytes bobToAlice = seal("meet at noon", bobId, aliceId.publicKey, {1, 2});
    std::uint64_t now = nowMicroseconds();
    bobSession.sendPersonal(aliceId.publicKey, aliceToBob);  // reflected
    bobSession.sendPersonal(aliceId.publicKey, bobToAlice);  // genuine
    // The identical body again: the copy, which must be dropped without producing any line.
    bobSession.sendPersonal(aliceId.publicKey, bobToAlice);  // the same again
    // Stamped 3,600,000,000 microseconds, one hour, before now, so listen reports a send time for
    // it.
    bobSession.sendPersonal(aliceId.publicKey, seal("written an hour ago", bobId, aliceId.publicKey,
                                                    {1, now - 3'600'000'000}));
    bobSession.sendPersonal(aliceId.publicKey,
                            seal("the last", bobId, aliceId.publicKey, {1, now}));

    // Each listen shows them in order, so once the last is there the copy has been judged.
    ASSERT_TRUE(json.waitForOut("the last", std::chrono::seconds(10))) << json.out();
    ASSERT_TRUE(human.waitForOut("the last\n", std::chrono::seconds(10))) << human.out();
    // JSON keeps the reflected message as a line marked reflected, so meet at noon appears twice
    // there, once reflected and once genuine. The lines total four: reflected, genuine, an hour
    // ago, the last; the copy adds none.
    EXPECT_EQ(countOf(json.out(), "\"verified\":\"reflected\""), 1) << json.out();
    EXPECT_EQ(countOf(json.out(), "\"text\":\"meet at noon\""), 2) << json.out();
    EXPECT_EQ(countOf(json.out(), "\n"), 4) << json.out();
    EXPECT_EQ(json.out().find("replayed"), std::string::npos) << json.out();
    // The counter 2 is no clock reading; an hour ago is.
    EXPECT_NE(json.out().find("\"text\":\"meet at noon\",\"name\":null,"
                              "\"verified\":\"verified\",\"sent\":null,\"version\":4"),
              std::string::npos)
        << json.out();
    EXPECT_NE(json.out().find("\"text\":\"written an hour ago\",\"name\":null,"
                              "\"verified\":\"verified\",\"sent\":\"20"),
              std::string::npos)
        << json.out();

    // The human view prints a warning in place of the reflected body, so its text appears once and
    // the lines still total four.
    EXPECT_NE(human.out().find("dropped a personal message: it is one of yours"), std::string::npos)
        << human.out();
    EXPECT_EQ(countOf(human.out(), "meet at noon"), 1) << human.out();
    EXPECT_EQ(countOf(human.out(), "\n"), 4) << human.out();
    EXPECT_NE(human.out().find(" [personal] meet at noon\n"), std::string::npos) << human.out();
    // Only the message that waited an hour carries a sent time in brackets; the one stamped now
    // prints plain.
    EXPECT_NE(human.out().find(" [personal, sent "), std::string::npos) << human.out();
    EXPECT_NE(human.out().find(" [personal] the last\n"), std::string::npos) << human.out();
}

// One identity on two machines, the laptop's clock a day ahead of the phone's: each
// machine is a device of its own, so both get through, and a body delivered twice is
// still refused.
TEST_F(ClientToolTest, OneIdentityOnTwoMachinesWhoseClocksDiffer) {
    // Each machine directory gets its own copy of alice.toml, so each keeps its own alice.counters
    // beside it.
    for (const char* machine : {"laptop", "phone"}) {
        ASSERT_EQ(::mkdir(dir.file(machine).c_str(), 0700), 0);
        dir.write(std::string(machine) + "/alice.toml", dir.read("alice.toml"));
    }
    BackgroundTool bobListens(dir, as("bob.toml", {"listen", "--json"}), "bob");
    ASSERT_TRUE(server->waitForOut(" ended handshake\n"));
    // Every send must succeed with nothing on stderr, the phone's included after the laptop has
    // jumped ahead.
    auto send = [&](const char* machine, const std::string& text) {
        ToolResult sent =
            runTool(dir, as(std::string(machine) + "/alice.toml", {"send", "--to", bob, text}));
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(sent.err, "");
    };
    send("laptop", "from the laptop");
    // 86,400,000,000 microseconds is one day; appending a sent line for bob with that value puts
    // the laptop's record for bob a day ahead of the real clock.
    std::uint64_t dayAhead = nowMicroseconds() + 86'400'000'000;
    dir.write("laptop/alice.counters", dir.read("laptop/alice.counters") + "sent " + bob + " " +
                                           std::to_string(dayAhead) + "\n");
    send("laptop", "from the laptop, a day ahead");
    send("phone", "from the phone, on time");

    relay::Identity aliceId = relay::Identity::load(dir.file("alice.toml"));
    PublicKey bobKey;
    ASSERT_TRUE(hex::decodeExact(bob, bobKey));
    // Stamps for the direct session come from the laptop's counters file, the same record the
    // laptop's sends use.
    relay::MessageCounters laptop(dir.file("laptop/alice.counters"));
    std::string text = "once only";
    Bytes body = relay::sealText({reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                                 aliceId, bobKey, laptop.next());
    relay::Connection aliceSession =
        relay::Connection::open(server->address(), aliceId, server->key(), actions::LOGIN);
    aliceSession.sendPersonal(bobKey, body);
    aliceSession.sendPersonal(bobKey, body);
    text = "after the copy";
    // A later body from the same counters, so once bob shows it, the copy before it has been
    // judged.
    aliceSession.sendPersonal(
        bobKey, relay::sealText({reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                                aliceId, bobKey, laptop.next()));

    ASSERT_TRUE(bobListens.waitForOut(text, std::chrono::seconds(10))) << bobListens.out();
    // Each of the five texts appears exactly once with no contact name, since bob has no contacts
    // in this test, and nothing else is printed.
    for (const char* said : {"from the laptop", "from the laptop, a day ahead",
                             "from the phone, on time", "once only", "after the copy"}) {
        EXPECT_EQ(countOf(bobListens.out(), "\"text\":\"" + std::string(said) +
                                                "\",\"name\":null,\"verified\":\"verified\""),
                  1)
            << said << "\n"
            << bobListens.out();
    }
    EXPECT_EQ(countOf(bobListens.out(), "\n"), 5) << bobListens.out();
}

// Ctrl-C, or a kill, ends a chat with the terminal as it was: otherwise the shell is left
// without echo until the user repairs it.
TEST_F(ClientToolTest, AChatEndedByASignalRestoresTheTerminal) {
    // argv points into the strings of args, which stay alive until execv replaces the child's
    // image. argv[0] is the client path, and the list ends with nullptr as execv needs.
    std::vector<std::string> args = as("alice.toml", {"chat"});
    std::vector<char*> argv{const_cast<char*>(RELAY_CLIENT_PATH)};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Ctrl-C is typed as byte 0x03 on the terminal, which the line discipline turns into SIGINT
    // for the foreground group while ISIG is on. The kill case sends SIGTERM directly.
    for (const auto& [name, signal, typed] :
         {std::tuple{"Ctrl-C", SIGINT, true}, std::tuple{"kill", SIGTERM, false}}) {
        int master = -1, terminal = -1;
        ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        termios before{};
        // The settings are read before the child starts, as the state the chat must put back.
        ASSERT_EQ(::tcgetattr(terminal, &before), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(master);
            // login_tty makes this terminal the child's controlling terminal and standard streams.
            // Exit codes 120 and 121 tell a setup failure apart from a failed exec.
            if (::chdir(dir.path().c_str()) != 0 || ::login_tty(terminal) != 0) ::_exit(120);
            ::execv(RELAY_CLIENT_PATH, argv.data());
            ::_exit(121);
        }
        // The connected line shows the chat is running and has set up the terminal before the
        // settings are read.
        std::string shown = readTerminal(master, "connected as", std::chrono::seconds(10));
        EXPECT_NE(shown.find("connected as"), std::string::npos) << name << ": " << shown;
        termios during{};
        ASSERT_EQ(::tcgetattr(terminal, &during), 0);
        EXPECT_EQ(during.c_lflag & ICANON, 0u) << name << ": the chat reads keys as typed";
        if (typed) {
            ASSERT_EQ(::write(master, "\x03", 1), 1);
        } else {
            ::kill(pid, signal);
        }
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits up to 10 s for the child without blocking; past the deadline it is killed with
        // SIGKILL, which then fails the signal check below.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            readTerminal(master, "", std::chrono::milliseconds(0));
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The wait status must report the same signal rather than a normal exit, as for a program
        // that never caught it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << name << ": ends as the signal would, status " << status;
        termios after{};
        ASSERT_EQ(::tcgetattr(terminal, &after), 0);
        // Canonical mode and echo must be back as they were before the chat started.
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO)) << name;
        ::close(master);
        ::close(terminal);
    }
}

// One text, three devices: bob's gets it and says so; the copy reaches alice's laptop, which
// then knows bob's receipt is for a text of hers and marks it in its history.
TEST_F(ClientToolTest, ATextIsCopiedToTheSendersOtherDeviceAndComesBackDelivered) {
    ASSERT_EQ(::mkdir(dir.file("laptop").c_str(), 0700), 0);
    dir.write("laptop/alice.toml", dir.read("alice.toml"));
    ::chmod(dir.file("laptop/alice.toml").c_str(), 0600);
    BackgroundTool bobListens(dir, as("bob.toml", {"listen", "--json"}), "bob");
    BackgroundTool laptop(dir, as("laptop/alice.toml", {"listen", "--json"}), "laptop");
    ASSERT_TRUE(server->waitForOut(" ended handshake\n", std::chrono::seconds(10), 2));

    // Alice sends from the main directory; laptop is the same identity as another device.
    ToolResult sent = runTool(dir, as("alice.toml", {"send", "--to", bob, "see you at six"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(bobListens.waitForOut("\n", std::chrono::seconds(10))) << bobListens.err();
    std::string text = bobListens.out();
    // 11 is the length of "counter":" so the substring is the value up to the next quote: the
    // counter bob's device saw.
    auto counterAt = text.find("\"counter\":\"");
    ASSERT_NE(counterAt, std::string::npos) << text;
    std::string counter =
        text.substr(counterAt + 11, text.find('"', counterAt + 11) - counterAt - 11);

    // The delivered line comes once bob's receipt reaches the laptop, which by then must also hold
    // the copy of the text.
    ASSERT_TRUE(laptop.waitForOut("\"kind\":\"delivered\"", std::chrono::seconds(10)))
        << laptop.out() << laptop.err();
    std::string seen = laptop.out();
    EXPECT_NE(seen.find("\"kind\":\"copy\",\"text\":\"see you at six\""), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("\"to\":\"" + bob + "\""), std::string::npos) << seen;
    // The receipt lists the devices and counters it covers, and one of them matches the counter
    // bob saw.
    EXPECT_NE(seen.find("\"covers\":[{\"device\":"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"counter\":\"" + counter + "\"}]"), std::string::npos) << seen;
    EXPECT_EQ(laptop.err(), "") << "nothing refused";

    ToolResult history = runTool(dir, as("laptop/alice.toml", {"history", bob, "--json"}));
    ASSERT_EQ(history.status, 0) << history.err;
    // The laptop's own history keeps the copied text marked delivered.
    EXPECT_NE(history.out.find("\"mark\":\"delivered\",\"copy\":true"), std::string::npos)
        << history.out;
}

// Both sides compute the same number; a yes marks the contact for that key only.
TEST_F(ClientToolTest, ContactsAreVerifiedBySafetyNumberForTheirKeyOnly) {
    ASSERT_EQ(runTool(dir, {"contacts", "add", "bob", bob, "--identity", "alice.toml"}).status, 0);
    ASSERT_EQ(runTool(dir, {"contacts", "add", "alice", alice, "--identity", "bob.toml"}).status,
              0);
    // Answers fed as stdin to contacts verify: bob declines, alice accepts.
    dir.write("no", "n\n");
    dir.write("yes", "y\n");
    ToolResult bobSide = runTool(dir, {"contacts", "verify", "alice", "--identity", "bob.toml"},
                                 std::chrono::seconds(10), "no");
    ToolResult aliceSide = runTool(dir, {"contacts", "verify", "bob", "--identity", "alice.toml"},
                                   std::chrono::seconds(10), "yes");
    ASSERT_EQ(aliceSide.status, 0) << aliceSide.err;
    // The safety number is taken from the line after the first, 72 characters long, and bob's
    // output must show the same number.
    std::string number = aliceSide.out.substr(aliceSide.out.find('\n') + 1, 2 * 36);
    EXPECT_EQ(number.size(), 72u);
    EXPECT_NE(bobSide.out.find(number), std::string::npos) << bobSide.out << aliceSide.out;
    EXPECT_NE(bobSide.out.find("alice is not marked verified"), std::string::npos);
    EXPECT_NE(aliceSide.out.find("bob is verified"), std::string::npos);
    ToolResult listed = runTool(dir, {"contacts", "list", "--identity", "alice.toml"});
    // Only alice's yes marks bob verified in her list.
    EXPECT_EQ(listed.out, "bob " + bob + " verified\n");

    // bob's key changes in the file: the mark was for the old one.
    ASSERT_EQ(runTool(dir, {"contacts", "remove", "bob", "--identity", "alice.toml"}).status, 0);
    // bob is re-added under alice's key, a different key, and the verified mark does not carry
    // over.
    ASSERT_EQ(runTool(dir, {"contacts", "add", "bob", alice, "--identity", "alice.toml"}).status,
              0);
    listed = runTool(dir, {"contacts", "list", "--identity", "alice.toml"});
    EXPECT_EQ(listed.out, "bob " + alice + "\n");
}
