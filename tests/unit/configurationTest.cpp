/*
 * Tests the configuration singleton that reads configuration.toml from the current directory.
 * `checkConfiguration` classifies the file; an unparseable one counts as no file.
 * `createConfiguration` writes a new key pair, moving a damaged file aside first.
 * `loadConfiguration` decodes the keys and zeroes the private key's text in the parsed table.
 * `inspectConfiguration` with `reportConfiguration` backs `relay-server --check`. Keys that do not
 * belong together, or a file that cannot be parsed when loading, end the process with status 255,
 * so those cases run under `EXPECT_EXIT`.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>

#include "common/hex.h"
#include "core/Configuration.h"
#include "support/tempDir.h"

namespace {

using Status = Configuration::Status;

struct HexPair {
    std::string publicHex;
    std::string privateHex;
};

// A real pair from a fixed seed: the check refuses keys that do not belong together.
HexPair pairFromSeed(unsigned char fill) {
    // The same seed always gives the same pair: seed 7 is the valid pair, and seed 8 supplies a
    // different public half for mismatches.
    std::array<unsigned char, 32> seed;
    seed.fill(fill);
    PublicKey publicKey;
    IdentitySecret secretKey;
    crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
    // libsodium's signing secret key is 64 bytes, ending in the public key, so the private hex is
    // 128 digits and its last 64 equal the public hex.
    return {hex::plain(publicKey), hex::plain({secretKey.data(), secretKey.size()})};
}

const HexPair kPair = pairFromSeed(7);
const std::string kPublic = kPair.publicHex;
const std::string kPrivate = kPair.privateHex;

// Always three lines. The values go in unchecked, so tests can insert wrong lengths or characters.
std::string keysFile(const std::string& pub, const std::string& priv) {
    return "[keys]\npublic = \"" + pub + "\"\nprivate = \"" + priv + "\"\n";
}

class ConfigurationTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Declared after `dir`, so the change of directory happens once the directory exists and is
    // undone before it is removed.
    ScopedChdir inDir{dir.path()};
    // The same instance serves every test, so each test writes the file it needs before acting.
    Configuration& configuration = Configuration::getInstance();
};

}  // namespace

TEST_F(ConfigurationTest, CheckClassifiesFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file at all
        Status expected;
    };
    // An unparseable file counts as no file, while one that parses but lacks valid keys is a bad
    // value. The 63/65 and 127/129 cases sit one digit either side of the 64 and 128 required.
    const std::vector<Case> cases{
        {"missing", std::nullopt, Status::noFile},
        {"not toml", "[keys\npublic = ", Status::noFile},
        {"empty", "", Status::badValue},
        {"keys is a string", "keys = \"x\"\n", Status::badValue},
        {"public is an integer", "[keys]\npublic = 5\nprivate = \"" + kPrivate + "\"\n",
         Status::badValue},
        {"public 63", keysFile(kPublic.substr(1), kPrivate), Status::badValue},
        {"public 65", keysFile(kPublic + "a", kPrivate), Status::badValue},
        {"private 127", keysFile(kPublic, kPrivate.substr(1)), Status::badValue},
        {"private 129", keysFile(kPublic, kPrivate + "b"), Status::badValue},
        {"not hexadecimal", keysFile(std::string(63, 'a') + "g", kPrivate), Status::badValue},
        {"valid", keysFile(kPublic, kPrivate), Status::success},
        {"byte order mark", "\xef\xbb\xbf" + keysFile(kPublic, kPrivate), Status::success},
        {"dotted keys in an inline table",
         keysFile(kPublic, kPrivate) + "p = { a.\"b\" = 1, \"c\".d = 2 }\n", Status::success},
        {"inline table and extras",
         "title = 1\nkeys = { public = '" + kPublic + "', private = '" + kPrivate +
             "', extra = 3 }\n[other]\nx = 1\n",
         Status::success},
    };
    for (const auto& c : cases) {
        // Removing first lets the "missing" case start with no file. Removing a file that is
        // absent is not an error.
        std::filesystem::remove(dir.file("configuration.toml"));
        if (c.content) dir.write("configuration.toml", *c.content);
        EXPECT_EQ(configuration.checkConfiguration(), c.expected) << c.name;
    }
}

TEST_F(ConfigurationTest, CreatedFileHoldsAMatchingPairAndLoads) {
    ASSERT_EQ(configuration.checkConfiguration(), Status::noFile);
    configuration.createConfiguration();
    ASSERT_EQ(configuration.checkConfiguration(), Status::success);
    EXPECT_EQ(dir.read("configuration.toml").back(), '\n') << "so that `cat >>` starts a line";
    auto table = toml::parse_file("configuration.toml");
    std::string pub = *table["keys"]["public"].value<std::string>();
    std::string priv = *table["keys"]["private"].value<std::string>();
    // The created private key ends with its public half, so the pair matches.
    EXPECT_EQ(priv.substr(64), pub);
    // Decoding and re-encoding gives the same text only if the file holds lowercase hex.
    EXPECT_EQ(pub, hex::plain(*hex::decode(pub))) << "lowercase";

    PublicKey loadedPublic{};
    IdentitySecret loadedPrivate;
    configuration.loadConfiguration(loadedPublic, loadedPrivate);
    EXPECT_EQ(hex::plain(loadedPublic), pub);
    EXPECT_EQ(hex::plain({loadedPrivate.data(), loadedPrivate.size()}), priv);
}

// Secrets are kept decoded; their text in the parsed table is zeroed once read.
TEST_F(ConfigurationTest, SecretTextIsWipedFromTheTableOnceDecoded) {
    std::string clusterKey(64, 'a');
    dir.write("configuration.toml",
              keysFile(kPublic, kPrivate) + "[cluster]\ncluster_key = \"" + clusterKey + "\"\n");
    ASSERT_EQ(configuration.checkConfiguration(), Status::success);
    PublicKey loadedPublic{};
    IdentitySecret loadedPrivate;
    configuration.loadConfiguration(loadedPublic, loadedPrivate);
    auto text = [&](const char* table, const char* key) {
        return *configuration.table()[table][key].value<std::string>();
    };
    // After loading, the private key's text is zeroed but keeps its length.
    EXPECT_EQ(text("keys", "private"), std::string(kPrivate.size(), '\0'));
    EXPECT_EQ(text("cluster", "cluster_key"), clusterKey) << "still to be read into the options";
    // Loading leaves the cluster key readable; only this call zeroes it.
    configuration.wipeClusterKey();
    EXPECT_EQ(text("cluster", "cluster_key"), std::string(64, '\0'));
}

TEST_F(ConfigurationTest, UpperCaseHexLoadsTheSameBytes) {
    auto upper = [](std::string text) {
        // The cast to `unsigned char` keeps `toupper` defined for bytes above 127.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    dir.write("configuration.toml", keysFile(upper(kPublic), upper(kPrivate)));
    PublicKey loadedPublic{};
    IdentitySecret loadedPrivate;
    configuration.loadConfiguration(loadedPublic, loadedPrivate);
    EXPECT_EQ(hex::plain(loadedPublic), kPublic);
    EXPECT_EQ(hex::plain({loadedPrivate.data(), loadedPrivate.size()}), kPrivate);
}

// The parsed document keeps no readable copy of the private key, and the file is the
// owner's alone.
TEST_F(ConfigurationTest, PrivateKeyIsNotLeftInTheDocumentOrToOthers) {
    configuration.createConfiguration();
    // Masking with `perms::all` drops the special bits, so only owner read and write may remain.
    EXPECT_EQ(
        std::filesystem::status("configuration.toml").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    PublicKey publicKey{};
    IdentitySecret secretKey;
    configuration.loadConfiguration(publicKey, secretKey);
    std::string held = *configuration.table()["keys"]["private"].value<std::string>();
    EXPECT_EQ(held, std::string(128, '\0'));
}

TEST_F(ConfigurationTest, KeysThatDoNotBelongTogetherEndTheProcess) {
    HexPair other = pairFromSeed(8);
    const std::vector<std::pair<const char*, std::string>> cases{
        {"another pair's public key", keysFile(other.publicHex, kPrivate)},
        {"private key carrying another public half",
         keysFile(kPublic, kPrivate.substr(0, 64) + other.publicHex)},
    };
    for (const auto& [name, content] : cases) {
        dir.write("configuration.toml", content);
        // The death test runs the check in a child process, so the exit leaves this process and
        // its singleton untouched.
        EXPECT_EXIT(configuration.checkConfiguration(), testing::ExitedWithCode(255),
                    "does not belong to its private key")
            << name;
    }
}

// relay-server --check: every problem, each with its line, and nothing written.
TEST_F(ConfigurationTest, InspectionReportsEveryProblemWithItsLine) {
    const std::string keys = keysFile(kPublic, kPrivate);  // three lines
    const std::string valid = "configuration.toml is valid\n";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file at all
        int status;
        std::string err;
        std::string out;
    };
    // An unread table is only a note and keeps status 0; any error gives 255. A table missing a
    // key is reported at its header's line, an unknown key at its own.
    const std::vector<Case> cases{
        {"missing", std::nullopt, 0, "",
         "configuration.toml does not exist: the server will create it with a NEW identity\n"},
        {"valid, with tables",
         keys + "[metrics]\nlisten = \"127.0.0.1:9108\"\n[log]\ndumps = false\n", 0, "", valid},
        {"a table nobody reads", keys + "[metircs]\nlisten = 1\n", 0,
         "configuration.toml:4: note: [metircs] is not read by this server and is ignored\n",
         valid},
        {"every wrong value of the tables",
         keys + "[metrics]\nlistne = \"127.0.0.1:9108\"\n[log]\ndumps = \"no\"\n"
                "[limits]\nhandshakes = -1\nqueued_bytes = 'x'\n",
         255,
         "configuration.toml:4: [metrics] needs listen = \"address:port\"\n"
         "configuration.toml:5: [metrics] has an unknown key \"listne\"\n"
         "configuration.toml:7: [log] dumps must be true or false\n"
         "configuration.toml:9: [limits] handshakes must be a whole number from 0 to 16777216\n"
         "configuration.toml:10: [limits] queued_bytes must be a whole number from 0 to "
         "1125899906842624\n",
         ""},
        {"keys that are not hexadecimal", keysFile(std::string(64, 'g'), kPrivate + "0"), 255,
         "configuration.toml:2: [keys] public must be 64 hexadecimal digits\n"
         "configuration.toml:3: [keys] private must be 128 hexadecimal digits\n",
         ""},
        {"keys that do not belong together", keysFile(pairFromSeed(8).publicHex, kPrivate), 255,
         "configuration.toml:2: [keys] public does not belong to private\n", ""},
        {"no keys", "[log]\ndumps = false\n", 255,
         "configuration.toml: [keys] needs public and private, both strings\n", ""},
        {"unparseable", keys + "[metrics\n", 255,
         "configuration.toml:4:9: Error while parsing table header: expected ']', saw '\\n'\n"
         "configuration.toml could not be parsed: started now, the server would move it aside "
         "(to configuration.toml.damaged, or .damaged.N if that is taken) and create a NEW "
         "identity\n",
         ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.file("configuration.toml"));
        if (c.content) dir.write("configuration.toml", *c.content);
        std::ostringstream out, err;
        // `reportConfiguration` writes the result of `inspectConfiguration` to the given streams
        // and returns the exit status.
        EXPECT_EQ(reportConfiguration(inspectConfiguration(), out, err), c.status) << c.name;
        EXPECT_EQ(err.str(), c.err) << c.name;
        EXPECT_EQ(out.str(), c.out) << c.name;
        // The directory holds only what the test wrote, one file or none, so inspection neither
        // creates nor moves anything.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}),
                  c.content ? 1 : 0)
            << c.name << ": nothing written";
    }
}

TEST_F(ConfigurationTest, DamagedFileIsKeptNeverOverwritten) {
    dir.write("configuration.toml", "first damaged [");
    // An unparseable file counts as no file, which is what leads to `createConfiguration`.
    ASSERT_EQ(configuration.checkConfiguration(), Status::noFile);
    testing::internal::CaptureStderr();
    configuration.createConfiguration();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "configuration.toml could not be parsed; it is kept as "
                  "configuration.toml.damaged and a NEW identity was created"),
              std::string::npos);
    EXPECT_EQ(dir.read("configuration.toml.damaged"), "first damaged [");

    dir.write("configuration.toml", "second damaged [");
    ASSERT_EQ(configuration.checkConfiguration(), Status::noFile);
    configuration.createConfiguration();
    // The first damaged copy is kept; the second goes to the next free name, `.damaged.1`.
    EXPECT_EQ(dir.read("configuration.toml.damaged"), "first damaged [");
    EXPECT_EQ(dir.read("configuration.toml.damaged.1"), "second damaged [");
    EXPECT_EQ(configuration.checkConfiguration(), Status::success);
}

TEST_F(ConfigurationTest, LoadingAnUnparseableFileEndsTheProcess) {
    dir.write("configuration.toml", "not = [toml");
    PublicKey pub{};
    IdentitySecret priv;
    // Expects exit status 255 and a message on standard error beginning with the text shown.
    EXPECT_EXIT(configuration.loadConfiguration(pub, priv), ::testing::ExitedWithCode(255),
                "Конфиг не найден или поврежден. Ошибка: ");
}
