/*
 * End-to-end tests of the relay server's command line and operational tables, each running the
 * server binary as a child process in a temporary directory. OperationsTest registers two fresh
 * identities, lets a short-lived first server write configuration.toml, appends the test's tables,
 * then starts the server under test. Its login returns only after the server has printed one more
 * handshake line, so later counts include that session. Command-line tests cover --version,
 * --help, ignored arguments and --check, which must leave the directory as it found it. Table
 * tests expect malformed optional tables to end start-up with status 255 and a single stderr line.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>

#include "natsServer.h"
#include "support/scrape.h"
#include "support/serverProcess.h"
#include "support/toolProcess.h"

using relay::Connection;
using relay::Identity;

namespace {

// Identities the server knows, written before it starts.
class OperationsTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Filled by SetUp with exactly two identities; start registers both keys and login takes index
    // 0 or 1.
    std::vector<Identity> identities;
    std::unique_ptr<ServerProcess> server;

    void SetUp() override {
        identities.push_back(Identity::generate());
        identities.push_back(Identity::generate());
    }

    // Starts with a fresh configuration plus `extra` tables.
    void start(const std::string& extra) {
        writeAccounts(dir, {identities[0].publicKey, identities[1].publicKey});
        {
            // Scoped so the process ends before the file is extended; only the second process
            // reads the combined configuration.
            ServerProcess first(dir);  // writes configuration.toml
        }
        dir.write("configuration.toml", dir.read("configuration.toml") + extra);
        server = std::make_unique<ServerProcess>(dir);
    }
    Connection login(int who) {
        // Counting the lines already printed lets waitForOut wait for before + 1; without it an
        // earlier login's line would end the wait at once.
        int before = countOf(server->out(), " ended handshake\n");
        Connection c =
            Connection::open(server->address(), identities[who], server->key(), actions::LOGIN);
        server->waitForOut(" ended handshake\n", 10s, before + 1);
        return c;
    }
};

}  // namespace

TEST(CommandLine, VersionAndHelp) {
    TempDir dir;
    ToolResult version = runProgram(dir, RELAY_SERVER_PATH, {"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match must match the whole output, so only the name, three dotted numbers and one
    // newline pass.
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex("relay-server [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    // An extra argument after --help does not stop it exiting 0, and no configuration file
    // appears.
    ToolResult help = runProgram(dir, RELAY_SERVER_PATH, {"--help", "x"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: relay-server"), std::string::npos);
    EXPECT_FALSE(dir.exists("configuration.toml")) << "nothing started";
}

// The server takes no arguments: whatever it is given, it starts and serves as without.
TEST(CommandLine, OtherArgumentsAreIgnored) {
    TempDir dir;
    Identity user = Identity::generate();
    writeAccounts(dir, {user.publicKey});
    { ServerProcess first(dir); }
    ServerProcess server(dir, Launch{.args = {"--port", "9000", "run", "-x"}});
    // rfind at position 0 checks that the output begins with this line, so nothing about the
    // unknown arguments was printed before it.
    EXPECT_EQ(server.out().rfind("config checked success\n", 0), 0u) << server.out();
    Connection c = Connection::open(server.address(), user, server.key(), actions::LOGIN);
    EXPECT_TRUE(server.waitForOut(" ended handshake\n"));
    EXPECT_EQ(server.err(), "");
}

// --check reads the file as start-up would and says what is wrong, line by line; it writes,
// creates and opens nothing, so it runs beside a live server on the same directory.
TEST(CommandLine, CheckReportsWithoutTouchingAnything) {
    TempDir dir;
    // With no configuration at all, --check still exits 0, reports that a new identity would be
    // made, and creates nothing.
    ToolResult missing = runProgram(dir, RELAY_SERVER_PATH, {"--check"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_NE(missing.out.find("NEW identity"), std::string::npos) << missing.out;
    EXPECT_FALSE(dir.exists("configuration.toml"));

    { ServerProcess first(dir); }
    const std::string created = dir.read("configuration.toml");  // three lines
    ServerProcess running(dir);
    struct Case {
        const char* name;
        std::string appended;
        int status;
        const char* says;
    };
    const std::vector<Case> cases{
        {"as created", "", 0, "configuration.toml is valid\n"},
        {"a misspelt key", "[metrics]\nlistne = \"127.0.0.1:9108\"\n", 255,
         "configuration.toml:5: [metrics] has an unknown key \"listne\"\n"},
        {"not TOML", "[log]\ndumps = flase\n", 255, "configuration.toml:5:"},
        {"a file the bus would not open",
         "[cluster]\nservers = [\"nats://127.0.0.1:4222\"]\ncluster_key = \"" +
             std::string(64, 'a') + "\"\ntls_ca = \"no-such-ca.pem\"\n",
         255, "configuration.toml:7:10: [cluster] tls_ca: cannot read no-such-ca.pem"},
        {"a certificate the web port would not load",
         "[websocket]\nlisten = \"127.0.0.1:8080\"\ntls_cert = \"no-cert.pem\"\n"
         "tls_key = \"no-key.pem\"\n",
         255, "configuration.toml:6:12: [websocket] tls_cert: cannot read no-cert.pem"},
    };
    // Each case rewrites the file from the same base, so one bad case cannot leak into the next;
    // the running server shares the directory throughout.
    for (const Case& c : cases) {
        dir.write("configuration.toml", created + c.appended);
        ToolResult check = runProgram(dir, RELAY_SERVER_PATH, {"--check"});
        EXPECT_EQ(check.status, c.status) << c.name;
        EXPECT_NE((check.out + check.err).find(c.says), std::string::npos)
            << c.name << ": " << check.out << check.err;
        EXPECT_EQ(dir.read("configuration.toml"), created + c.appended) << c.name;
        // No damaged copy and no accounts file show that --check neither repairs the configuration
        // nor creates accounts.
        EXPECT_FALSE(dir.exists("configuration.toml.damaged")) << c.name;
        EXPECT_FALSE(dir.exists("accounts.bin")) << c.name;
    }
    EXPECT_TRUE(running.running());
}

TEST_F(OperationsTest, BadOptionalTablesEndStartUpWithOneLine) {
    struct Case {
        std::string table;
        const char* says;
    };
    // A 64-character key passes the length rule, and nats is a valid cluster base, so each nats +
    // case fails only for the one key it adds or changes.
    const std::string key = "cluster_key = \"" + std::string(64, 'a') + "\"\n";
    const std::string nats = "[cluster]\nservers = [\"nats://127.0.0.1:1\"]\n" + key;
    const std::vector<Case> cases{
        {"[metrics]\nlisten = \"127.0.0.1\"\n", "[metrics] listen"},
        {"[metrics]\nlisten = \"localhost:9108\"\n", "[metrics] listen"},
        {"[metrics]\nlisten = \"127.0.0.1:70000\"\n", "[metrics] listen"},
        {"[metrics]\nlisten = 9108\n", "[metrics] needs listen"},
        {"[metrics]\nlistne = \"127.0.0.1:9108\"\n", "unknown key"},
        {"[log]\nverbose = true\n", "[log] has an unknown key"},
        {"[log]\ndumps = \"no\"\n", "[log] dumps must be"},
        {"[cluster]\n" + key, "[cluster] needs servers"},
        {"[cluster]\nservers = [\"http://x\"]\n" + key, "nats:// or tls://"},
        {"[cluster]\nservers = [\"nats://127.0.0.1:1\"]\ncluster_key = \"12\"\n",
         "cluster_key must be 64"},
        {nats + "replicas = 2\n", "replicas must be 1 or 3"},
        {nats + "prefix = \"a.b\"\n", "[cluster] prefix"},
        {nats + "listen_address = \"::1\"\n", "IPv4"},
        {nats + "user = \"u\"\n", "user and password"},
        {nats + "servres = []\n", "[cluster] has an unknown key"},
        {"[mailbox]\nenabled = 1\n", "[mailbox] enabled must be true or false"},
        {"[mailbox]\nmessages_per_account = 0\n", "[mailbox] messages_per_account must be"},
        {"[mailbox]\nkeep_seconds = \"1d\"\n", "[mailbox] keep_seconds must be"},
        {"[mailbox]\npath = \"\"\n", "[mailbox] path must be"},
        {"[mailbox]\nkeep_second = 5\n", "[mailbox] has an unknown key"},
        {"[websocket]\nlisten = \"127.0.0.1\"\n", "[websocket] listen must be"},
        {"[websocket]\nweb_root = \"web\"\n", "[websocket] needs listen"},
        {"[websocket]\nlisten = \"127.0.0.1:8080\"\nweb_rot = \"w\"\n",
         "[websocket] has an unknown key"},
        {"[websocket]\nlisten = \"127.0.0.1:8080\"\ntls_cert = \"c.pem\"\n",
         "tls_cert and tls_key go together"},
        {"[websocket]\nlisten = \"127.0.0.1:8080\"\nweb_root = 1\n",
         "[websocket] web_root must be"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        { ServerProcess first(dir); }
        dir.write("configuration.toml", dir.read("configuration.toml") + c.table);
        ServerProcess bad(dir, false);
        EXPECT_EQ(bad.waitExit(), 255) << c.table;
        EXPECT_NE(bad.err().find(c.says), std::string::npos) << bad.err();
        // Exactly one newline: the whole complaint is a single line.
        EXPECT_EQ(countOf(bad.err(), "\n"), 1) << bad.err();
        EXPECT_EQ(bad.out().find("server pubkey"), std::string::npos) << "no port opened";
    }
}

TEST_F(OperationsTest, MetricsMoveWithTrafficAndPassPromtool) {
    std::uint16_t port = freeTcpPort();
    start("[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n");
    std::string before = httpGet(port, "/metrics");
    ASSERT_NE(before.find("HTTP/1.1 200"), std::string::npos) << before;
    // The content type of the Prometheus text exposition format.
    EXPECT_NE(before.find("text/plain; version=0.0.4"), std::string::npos);

    Connection a = login(0);
    Connection b = login(1);
    a.sendPersonal(identities[1].publicKey, Bytes{1, 2, 3});
    ASSERT_EQ(b.receive(5s).event, Connection::Event::packet);
    b.sendBroadcast(Bytes{4});
    ASSERT_EQ(a.receive(5s).event, Connection::Event::packet);
    a.sendPersonal(Identity::generate().publicKey, Bytes{5});  // nobody to take it
    a.sendRaw(Bytes{0, 0, 0, 20, 1, 2});  // 6 of a frame's 24 bytes: not counted yet
    // The dump of the single byte 05 appears once the frame to nobody is handled, so all three
    // frames are counted before the scrape.
    server->waitForOut("05 \n");

    std::string after = httpGet(port, "/metrics");
    EXPECT_EQ(sample(after, "relay_sessions{action=\"login\"}"), 2);
    EXPECT_EQ(sample(after, "relay_handshakes_total{action=\"login\",result=\"accepted\"}"), 2);
    EXPECT_EQ(sample(after, "relay_deliveries_total{kind=\"personal\"}"), 1);
    EXPECT_EQ(sample(after, "relay_deliveries_total{kind=\"broadcast\"}"), 1);
    // Three frames received (personal, broadcast, personal to nobody) and two sent (one to each
    // client); the partial raw frame adds neither.
    EXPECT_EQ(sample(after, "relay_frames_received_total"), 3);
    EXPECT_EQ(sample(after, "relay_frames_sent_total"), 2);
    EXPECT_EQ(sample(after, "relay_frames_dropped_total{reason=\"no_recipient\"}"), 1);
    EXPECT_EQ(sample(after, "relay_accounts"), 2);
    EXPECT_GT(sample(after, "process_resident_memory_bytes"), 0);
    EXPECT_NE(httpGet(port, "/other").find("HTTP/1.1 404"), std::string::npos);

    std::optional<PromtoolVerdict> verdict = promtoolCheck(after);
    // The skip comes after every other check, so a machine without promtool still runs them.
    if (!verdict) GTEST_SKIP() << "promtool is not installed";
    EXPECT_TRUE(verdict->passed) << verdict->text;
}

TEST_F(OperationsTest, QuietDumpsLeaveEveryOtherLine) {
    // Only hex dumps are silenced; the session and disconnect lines must still appear.
    start("[log]\ndumps = false\n");
    Connection a = login(0);
    Connection b = login(1);
    a.sendBroadcast(Bytes{0x0a, 0xff});
    ASSERT_EQ(b.receive(5s).event, Connection::Event::packet);
    a.close();
    // Waiting for the disconnect line ensures every line from the broadcast has been written
    // before the output is searched.
    ASSERT_TRUE(server->waitForOut(" dissconnected\n"));
    EXPECT_EQ(server->out().find("0a ff \n"), std::string::npos) << "no dump";
    EXPECT_NE(server->out().find("session with login stated\n"), std::string::npos);
}
