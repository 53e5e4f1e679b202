#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cctype>
#include <filesystem>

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
    std::array<unsigned char, 32> seed;
    seed.fill(fill);
    PublicKey publicKey;
    IdentitySecret secretKey;
    crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
    return {hex::plain(publicKey), hex::plain({secretKey.data(), secretKey.size()})};
}

const HexPair kPair = pairFromSeed(7);
const std::string kPublic = kPair.publicHex;
const std::string kPrivate = kPair.privateHex;

std::string keysFile(const std::string& pub, const std::string& priv) {
    return "[keys]\npublic = \"" + pub + "\"\nprivate = \"" + priv + "\"\n";
}

class ConfigurationTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedChdir inDir{dir.path()};
    Configuration& configuration = Configuration::getInstance();
};

}  // namespace

TEST_F(ConfigurationTest, CheckClassifiesFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file at all
        Status expected;
    };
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
        {"inline table and extras",
         "title = 1\nkeys = { public = '" + kPublic + "', private = '" + kPrivate +
             "', extra = 3 }\n[other]\nx = 1\n",
         Status::success},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.file("configuration.toml"));
        if (c.content) dir.write("configuration.toml", *c.content);
        EXPECT_EQ(configuration.checkConfiguration(), c.expected) << c.name;
    }
}

TEST_F(ConfigurationTest, CreatedFileHoldsAMatchingPairAndLoads) {
    ASSERT_EQ(configuration.checkConfiguration(), Status::noFile);
    configuration.createConfiguration();
    ASSERT_EQ(configuration.checkConfiguration(), Status::success);
    auto table = toml::parse_file("configuration.toml");
    std::string pub = *table["keys"]["public"].value<std::string>();
    std::string priv = *table["keys"]["private"].value<std::string>();
    EXPECT_EQ(priv.substr(64), pub);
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
    EXPECT_EQ(text("keys", "private"), std::string(kPrivate.size(), '\0'));
    EXPECT_EQ(text("cluster", "cluster_key"), clusterKey) << "still to be read into the options";
    configuration.wipeClusterKey();
    EXPECT_EQ(text("cluster", "cluster_key"), std::string(64, '\0'));
}

TEST_F(ConfigurationTest, UpperCaseHexLoadsTheSameBytes) {
    auto upper = [](std::string text) {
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
        EXPECT_EXIT(configuration.checkConfiguration(), testing::ExitedWithCode(255),
                    "does not belong to its private key")
            << name;
    }
}

TEST_F(ConfigurationTest, TextTheParserCannotTakeSafelyIsRefusedFirst) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"lone continuation byte", "# \x80\n" + keysFile(kPublic, kPrivate)},
        {"overlong slash", "# \xc0\xaf\n" + keysFile(kPublic, kPrivate)},
        {"surrogate", "# \xed\xa0\x80\n" + keysFile(kPublic, kPrivate)},
        {"cut sequence", keysFile(kPublic, kPrivate) + "# \xe2\x82"},
        {"NUL", std::string("# \0\n", 4) + keysFile(kPublic, kPrivate)},
        // Where toml++ 3 would reach undefined behaviour: non-ASCII outside strings, nameless
        // headers.
        {"non-ASCII bare key", keysFile(kPublic, kPrivate) + "x = { pyivate \xc3\xa9 }\n"},
        {"quote after a sign", keysFile(kPublic, kPrivate) + "x = { p = +'yiz \xc3\xa9\n"},
        {"array closed by a brace", keysFile(kPublic, kPrivate) + "x = [ 1,\n # c\n }\n"},
        {"escape that is not one",
         keysFile(kPublic, kPrivate) + "x = \"\"\"a\\ \xc3\xa9\n\"\"\"\n"},
        {"quote inside a bare value",
         keysFile(kPublic, kPrivate) + "x = { p = +2[2\"\xc3\xa9\" }\n"},
        {"line-ending backslash before non-ASCII",
         keysFile(kPublic, kPrivate) + "x = \"\"\"a\\\n\n \xef\xbb\xbd\"\"\"\n"},
        {"date with a one-digit time", keysFile(kPublic, kPrivate) + "d = 1979-05-27 7\n"},
        {"date-time whose time is not one",
         keysFile(kPublic, kPrivate) + "y = 2721-11-13t:\x11t\n"},
        {"the same with separators", keysFile(kPublic, kPrivate) + "d = 1979-05_-27_ 7\n"},
        {"the same in an inline table",
         keysFile(kPublic, kPrivate) + "t = { a.b = 1979-05-27 7 }\n"},
        {"table header without a name", "[)eys]\n" + keysFile(kPublic, kPrivate)},
        {"array-of-tables header without a name", keysFile(kPublic, kPrivate) + "[[ {x]]\n"},
        {"after a multi-line string",
         "a = \"\"\"x\"\"\"\"\" \xd0\xb6\n" + keysFile(kPublic, kPrivate)},
    };
    for (const auto& [name, content] : cases) {
        dir.write("configuration.toml", content);
        testing::internal::CaptureStderr();
        EXPECT_EQ(configuration.checkConfiguration(), Status::noFile) << name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(" at byte "), std::string::npos)
            << name;
    }
    // Non-ASCII text where TOML allows it is welcome, and so are nested and multi-line arrays.
    dir.write("configuration.toml", "# комментарий\n" + keysFile(kPublic, kPrivate) +
                                        "[x]\nnote = \"жж\"\nlit = '''é\n'''\n"
                                        "nested = [[1, 2], [ 'a' ]]\nlines = [\n[ 3 ], # ]\n]\n"
                                        "inline = { a = 'é', bc=\"ж\", d = [1, {e = 2}] }\n"
                                        "when = 1979-05-27 07:32:00\n"
                                        "values = [+1_000, 0x1F, 0o17, 0b1, 1.5e-3, 6E+2, -inf, "
                                        "nan, true, 1979-05-27T07:32:00.99Z, 07:32:00, "
                                        "1979-05-27 07:32:00+01:00, 1979-05-27]\n"
                                        "[[ \"list\" ]]\n[[list]]\n");
    EXPECT_EQ(configuration.checkConfiguration(), Status::success);
}

TEST_F(ConfigurationTest, DamagedFileIsKeptNeverOverwritten) {
    dir.write("configuration.toml", "first damaged [");
    ASSERT_EQ(configuration.checkConfiguration(), Status::noFile);
    configuration.createConfiguration();
    EXPECT_EQ(dir.read("configuration.toml.damaged"), "first damaged [");

    dir.write("configuration.toml", "second damaged [");
    ASSERT_EQ(configuration.checkConfiguration(), Status::noFile);
    configuration.createConfiguration();
    EXPECT_EQ(dir.read("configuration.toml.damaged"), "first damaged [");
    EXPECT_EQ(dir.read("configuration.toml.damaged.1"), "second damaged [");
    EXPECT_EQ(configuration.checkConfiguration(), Status::success);
}

TEST_F(ConfigurationTest, LoadingAnUnparseableFileEndsTheProcess) {
    dir.write("configuration.toml", "not = [toml");
    PublicKey pub{};
    IdentitySecret priv;
    EXPECT_EXIT(configuration.loadConfiguration(pub, priv), ::testing::ExitedWithCode(255),
                "Конфиг не найден или поврежден. Ошибка: ");
}
