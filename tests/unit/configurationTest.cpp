#include <gtest/gtest.h>

#include <filesystem>

#include "common/hex.h"
#include "core/Configuration.h"
#include "support/tempDir.h"

namespace {

using Status = Configuration::Status;

const std::string kPublic(64, 'a');
const std::string kPrivate(128, 'b');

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

TEST_F(ConfigurationTest, UpperCaseHexLoadsTheSameBytes) {
    std::string pub = "0123456789ABCDEF" + std::string(48, 'F');
    dir.write("configuration.toml", keysFile(pub, std::string(128, 'C')));
    PublicKey loadedPublic{};
    IdentitySecret loadedPrivate;
    configuration.loadConfiguration(loadedPublic, loadedPrivate);
    EXPECT_EQ(hex::plain(loadedPublic), "0123456789abcdef" + std::string(48, 'f'));
    EXPECT_EQ(loadedPrivate.data()[0], 0xcc);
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
