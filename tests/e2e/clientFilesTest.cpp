// relay-client's files beside the identity, through the real binary: an identity sealed
// under a passphrase (given in a file, as a script gives it), and the sealed history.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/hex.h"
#include "support/serverProcess.h"
#include "support/toolProcess.h"

namespace {

// Without a controlling terminal (setsid), so nothing ever waits for a passphrase typed, and
// with only the passphrase files given here in the environment.
ToolResult runWith(const TempDir& dir, const std::vector<std::string>& environment,
                   const std::vector<std::string>& args) {
    // Built one by one: GCC 12 warns (wrongly) on a list of string literals here.
    std::vector<std::string> all;
    // The env prefix unsets both passphrase variables the test process may have inherited, so a
    // run sees only the NAME=value words passed in `environment`, which env applies next. The
    // final list is env, the -u pairs, those assignments, the client path, then the client's own
    // arguments.
    for (const char* word :
         {"/usr/bin/env", "-u", "RELAY_PASSPHRASE_FILE", "-u", "RELAY_NEW_PASSPHRASE_FILE"}) {
        all.emplace_back(word);
    }
    for (const std::string& word : environment) all.push_back(word);
    all.emplace_back(RELAY_CLIENT_PATH);
    for (const std::string& word : args) all.push_back(word);
    return runProgram(dir, "/usr/bin/setsid", all);
}

// Passphrase files are named by bare file names, matching what SetUp writes into the test's
// TempDir. kPass names the file with the current passphrase, kNew the file with its replacement.
const std::string kPass = "RELAY_PASSPHRASE_FILE=pass.txt";
const std::string kNew = "RELAY_NEW_PASSPHRASE_FILE=new.txt";

class ClientFilesTest : public ::testing::Test {
  protected:
    TempDir dir;

    void SetUp() override {
        // wrong.txt differs from pass.txt only by a space before the newline and is expected to be
        // refused, so that space counts as part of the passphrase. new.txt ends its first line
        // with CRLF and has a second line. empty.txt holds just a newline, which keygen must
        // refuse as an empty passphrase.
        dir.write("pass.txt", "correct horse\n");
        dir.write("new.txt", "battery staple\r\nand a second line that is not read\n");
        dir.write("wrong.txt", "correct horse \n");
        dir.write("empty.txt", "\n");
    }
    // The key it prints.
    std::string keygen(const std::string& file, const std::vector<std::string>& environment,
                       std::vector<std::string> args = {}) {
        // Prepends the subcommand and identity so that extra flags such as --passphrase come after
        // them; args is taken by value, so the caller's list is untouched.
        args.insert(args.begin(), {"keygen", "--identity", file});
        ToolResult r = runWith(dir, environment, args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The first 64 characters of standard output are the public key in hex, which tests decode
        // with hex::decodeExact or look for in the identity file.
        return r.out.substr(0, 64);
    }
    // A file counts as sealed when it has a [sealed] section line and the first "private = '"
    // after [keys] lies beyond the first [sealed]. With no such private line, find returns npos,
    // the largest value, so a file whose only private key sits inside [sealed] passes. A clear
    // identity without any [sealed] line fails at the first test.
    bool sealed(const std::string& file) {
        std::string text = dir.read(file);
        return text.find("\n[sealed]\n") != std::string::npos &&
               text.find("private = '", text.find("[keys]")) > text.find("[sealed]");
    }
    // Appends the identity and the server configuration file, which every command that reaches the
    // server needs here.
    static std::vector<std::string> as(const std::string& file, std::vector<std::string> args) {
        args.insert(args.end(), {"--identity", file, "--server-config", "configuration.toml"});
        return args;
    }
};

}  // namespace

TEST_F(ClientFilesTest, ASealedIdentitySendsAndItsHistoryShowsTheText) {
    std::string alice = keygen("alice.toml", {kPass}, {"--passphrase"});
    std::string bob = keygen("bob.toml", {});
    ASSERT_TRUE(sealed("alice.toml"));
    PublicKey a, b;
    ASSERT_TRUE(hex::decodeExact(alice, a) && hex::decodeExact(bob, b));
    writeAccounts(dir, {a, b});
    ServerProcess server(dir);
    // Adding a contact succeeds with no passphrase file given, even though alice.toml is sealed.
    ASSERT_EQ(runWith(dir, {}, {"contacts", "add", "bob", bob, "--identity", "alice.toml"}).status,
              0);

    BackgroundTool listener(dir, as("bob.toml", {"listen", "--json"}), "bob");
    // Waits for the server to report a finished handshake, so bob's listener is connected before
    // alice sends.
    ASSERT_TRUE(server.waitForOut(" ended handshake\n"));
    ToolResult sent = runWith(dir, {kPass}, as("alice.toml", {"send", "--to", "bob", "six?"}));
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(listener.waitForOut("\"text\":\"six?\"", 10s)) << listener.out();

    ToolResult json = runWith(dir, {kPass}, {"history", "--json", "--identity", "alice.toml"});
    ASSERT_EQ(json.status, 0) << json.err;
    // One sent text gives exactly one JSON line in alice's history, and that line starts with a
    // time field.
    EXPECT_EQ(countOf(json.out, "\n"), 1) << json.out;
    EXPECT_EQ(json.out.rfind("{\"time\":\"20", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\",\"direction\":\"sent\",\"peer\":\"" + bob +
                            "\",\"name\":\"bob\",\"text\":\"six?\",\"device\":\""),
              std::string::npos)
        << json.out;
    // A sent text is not a copy from another device, and no "mark":"none" field is written for it.
    EXPECT_NE(json.out.find("\"copy\":false}\n"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"mark\":\"none\""), std::string::npos) << json.out;
    ToolResult lines = runWith(dir, {kPass}, {"history", "bob", "--identity", "alice.toml"});
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_NE(lines.out.find(" you → bob: six? ["), std::string::npos) << lines.out;
    // The history file on disk must not hold the text itself, even though history read with the
    // passphrase shows it.
    EXPECT_EQ(dir.read("alice.history").find("six?"), std::string::npos);
}

TEST_F(ClientFilesTest, APassphraseIsSetChangedAndRemoved) {
    std::string key = keygen("alice.toml", {});
    ASSERT_FALSE(sealed("alice.toml"));
    // Every step acts on the same alice.toml, so each one sees the state the earlier steps left
    // behind. out is compared with stdout when status is 0 and with stderr otherwise.
    struct Step {
        const char* what;
        std::vector<std::string> environment;
        std::vector<std::string> args;
        int status;
        std::string out;  // or the error line
        bool sealedAfter;
    };
    std::vector<Step> steps{
        {"sealed, the new passphrase from its file",
         {"RELAY_NEW_PASSPHRASE_FILE=pass.txt"},
         {"passphrase", "set"},
         0,
         "alice.toml: the private key is sealed under the new passphrase\n",
         true},
        {"opens with it", {kPass}, {"history"}, 0, "", true},
        {"changed: old from one file, new from the other",
         {kPass, kNew},
         {"passphrase", "set"},
         0,
         "alice.toml: the private key is sealed under the new passphrase\n",
         true},
        {"the old one no longer opens it",
         {kPass},
         {"history"},
         1,
         "relay-client: wrong passphrase for alice.toml\n",
         true},
        {"a script that gives the old one in a file gives the new one in a file",
         {"RELAY_PASSPHRASE_FILE=new.txt"},
         {"passphrase", "set"},
         1,
         "relay-client: with RELAY_PASSPHRASE_FILE set, the new passphrase is read from the "
         "file RELAY_NEW_PASSPHRASE_FILE names, and it is not set\n",
         true},
        {"removed",
         {"RELAY_PASSPHRASE_FILE=new.txt"},
         {"passphrase", "remove"},
         0,
         "alice.toml: the private key is in the clear now\n",
         false},
        {"opens without one", {}, {"history"}, 0, "", false},
        {"nothing to remove",
         {},
         {"passphrase", "remove"},
         1,
         "relay-client: alice.toml is not sealed under a passphrase\n",
         false},
    };
    // Every step, the failing ones included, must leave the identity at mode 0600 and still
    // holding the public key keygen printed; only the private key moves between sealed and clear.
    for (const Step& step : steps) {
        std::vector<std::string> args = step.args;
        args.insert(args.end(), {"--identity", "alice.toml"});
        ToolResult r = runWith(dir, step.environment, args);
        EXPECT_EQ(r.status, step.status) << step.what << ": " << r.err;
        EXPECT_EQ(step.status == 0 ? r.out : r.err, step.out) << step.what;
        EXPECT_EQ(sealed("alice.toml"), step.sealedAfter) << step.what;
        struct stat status {};
        ASSERT_EQ(::stat(dir.file("alice.toml").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << step.what;
        EXPECT_NE(dir.read("alice.toml").find(key), std::string::npos) << step.what;
    }
}

TEST_F(ClientFilesTest, PassphraseErrorsAreOneLine) {
    // Seals alice.toml under pass.txt's passphrase first, so the cases that open it meet a sealed
    // identity; keygen takes its new passphrase from RELAY_PASSPHRASE_FILE.
    keygen("alice.toml", {kPass}, {"--passphrase"});
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<Case> cases{
        {"a wrong passphrase",
         {"RELAY_PASSPHRASE_FILE=wrong.txt"},
         {"history"},
         "wrong passphrase for alice.toml"},
        {"no terminal and no file",
         {},
         {"history"},
         "alice.toml is sealed under a passphrase: run on a terminal, or set "
         "RELAY_PASSPHRASE_FILE to a file that holds it"},
        {"a file that is not there",
         {"RELAY_PASSPHRASE_FILE=missing.txt"},
         {"history"},
         "RELAY_PASSPHRASE_FILE names missing.txt, which does not exist"},
        {"keygen with no terminal and no file",
         {},
         {"keygen", "--passphrase", "--force"},
         "a new passphrase is needed: run on a terminal, or set RELAY_PASSPHRASE_FILE to a "
         "file that holds it"},
        {"keygen with an empty passphrase",
         {"RELAY_PASSPHRASE_FILE=empty.txt"},
         {"keygen", "--passphrase", "--force"},
         "a passphrase cannot be empty"},
        {"keygen over an identity",
         {kPass},
         {"keygen", "--passphrase"},
         "alice.toml already exists (use --force to replace it)"},
    };
    // Read once after keygen. Every case must fail with status 1 and a single prefixed stderr
    // line, and must leave the file byte for byte as it was, the --force cases included.
    std::string before = dir.read("alice.toml");
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--identity", "alice.toml"});
        ToolResult r = runWith(dir, c.environment, args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "relay-client: " + c.error + "\n") << c.what;
        EXPECT_EQ(dir.read("alice.toml"), before) << c.what;
    }
}
