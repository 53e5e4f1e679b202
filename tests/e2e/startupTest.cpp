/*
 * End-to-end checks of the server's start-up, each on a fresh temporary directory. They cover what
 * it prints and how it exits when configuration.toml is missing, extended, fatal, unreadable or
 * unparsable, and when the relay port is taken. Fatal and unreadable files end in exit status 255
 * with a [CRITICAL] line on stderr and the file left untouched, while an unparsable file is moved
 * aside and replaced. The key printed by one run is compared with the next to show that the
 * identity persists in the directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "natsServer.h"
#include "support/scrape.h"
#include "support/serverProcess.h"

namespace {

// The exact stdout of a first start up to the server key, matched at position 0.
const char* kStartLines =
    "config checked - no file, creating default config\n"
    "trying to crteate config \n"
    "trying to write\n"
    "successfullt created new config and keys"
    "trying load accounts\n"
    "loaded accounts\n"
    "server pubkey  ";

}  // namespace

TEST(Startup, FirstStartCreatesKeysAndASecondReusesThem) {
    TempDir dir;
    std::string firstKey;
    {
        ServerProcess server(dir);
        EXPECT_EQ(server.out().rfind(kStartLines, 0), 0u) << server.out();
        // Whatever follows the prefix should be the server key as 64 lowercase hex digits, then a
        // newline.
        std::string line = server.out().substr(std::string(kStartLines).size());
        ASSERT_GE(line.size(), 65u);
        // The first non-hex character sits at index 64, so the key is exactly 64 digits long.
        EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 64u);
        EXPECT_EQ(line[64], '\n');
        firstKey = line.substr(0, 64);
        EXPECT_TRUE(dir.exists("configuration.toml"));
    }
    // Same directory: the config is found, and the key printed is the one from the first run.
    ServerProcess again(dir);
    EXPECT_EQ(again.out(),
              "config checked success\ntrying load accounts\nloaded accounts\n"
              "server pubkey  " +
                  firstKey + "\n");
}

// As an operator following the README would: `cat >> configuration.toml` adds nothing
// between the file and the table.
TEST(Startup, TableAppendedToTheCreatedFileTakesEffectUnderTheSameKey) {
    TempDir dir;
    PublicKey firstKey;
    {
        ServerProcess first(dir);
        firstKey = first.key();
    }
    // The appended table points metrics at a free port. A 200 from it shows the table was read,
    // and the unchanged key and absent .damaged file show the rest of the file still parsed.
    std::uint16_t port = freeTcpPort();
    dir.write("configuration.toml", dir.read("configuration.toml") +
                                        "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                                        "\"\n");
    ServerProcess again(dir);
    EXPECT_EQ(again.key(), firstKey);
    EXPECT_FALSE(dir.exists("configuration.toml.damaged"));
    EXPECT_NE(httpGet(port, "/metrics").find("HTTP/1.1 200"), std::string::npos);
}

TEST(Startup, FatalConfigurationsEndWithStatus255) {
    struct Case {
        const char* name;
        std::string config;
        std::string line;
    };
    // The first two cases fail value checks (two-character keys, then 'z' as digits) and share the
    // bad-value message. The third has keys of the right lengths in hex and expects the message
    // about the pair not matching.
    std::vector<Case> cases{
        {"wrong length", "[keys]\npublic = 'ab'\nprivate = 'cd'\n",
         "[CRITICAL] Bad value in configuraton, exiting\n"},
        {"not hexadecimal",
         "[keys]\npublic = '" + std::string(64, 'z') + "'\nprivate = '" + std::string(128, 'a') +
             "'\n",
         "[CRITICAL] Bad value in configuraton, exiting\n"},
        {"keys that do not belong together",
         "[keys]\npublic = '" + std::string(64, '0') + "'\nprivate = '" + std::string(128, '0') +
             "'\n",
         "[CRITICAL] The public key in configuration.toml does not belong to its private key, "
         "exiting\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("configuration.toml", c.config);
        ServerProcess server(dir, false);
        EXPECT_EQ(server.waitExit(), 255) << c.name;
        EXPECT_NE(server.err().find(c.line), std::string::npos) << c.name << ": " << server.err();
        // No key line is printed, so start-up stopped before reaching it.
        EXPECT_EQ(server.out().find("server pubkey"), std::string::npos) << c.name;
        EXPECT_EQ(dir.read("configuration.toml"), c.config) << c.name << ": left as it is";
    }
}

// A file that exists but cannot be read says nothing about the identity in it: start-up
// stops and leaves it, rather than moving it aside and cutting every client off.
TEST(Startup, UnreadableConfigurationStopsStartupAndIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> make;
        const char* reason;
    };
    // Each case makes configuration.toml unreadable in its own way, and the reason text is the one
    // expected inside the server's message.
    std::vector<Case> cases{
        {"a directory",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.path() + "/configuration.toml");
         },
         "Is a directory"},
        {"over 1 MiB",
         [](const TempDir& d) { d.write("configuration.toml", std::string(1024 * 1024 + 1, '#')); },
         "File too large"},
    };
    // Root reads whatever the mode says.
    if (::geteuid() != 0) {
        cases.push_back({"no permission",
                         [](const TempDir& d) {
                             // The content does not matter, since mode 0 makes opening the file
                             // fail before any parse.
                             d.write("configuration.toml", "[keys]\n");
                             ::chmod((d.path() + "/configuration.toml").c_str(), 0);
                         },
                         "Permission denied"});
    }
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir);
        ServerProcess server(dir, false);
        EXPECT_EQ(server.waitExit(), 255) << c.name;
        // The whole of stderr must be exactly this one line.
        EXPECT_EQ(server.err(), std::string("[CRITICAL] cannot read configuration.toml: ") +
                                    c.reason + ", exiting\n")
            << c.name;
        EXPECT_FALSE(dir.exists("configuration.toml.damaged")) << c.name;
        // No default config is created in its place.
        EXPECT_EQ(server.out().find("creating default config"), std::string::npos) << c.name;
    }
}

TEST(Startup, DamagedConfigurationIsKeptAside) {
    TempDir dir;
    dir.write("configuration.toml", "this is [not toml");
    ServerProcess server(dir);
    // The unparsable content is moved aside unchanged, and start-up then carries on as on a first
    // start, with a new identity.
    EXPECT_EQ(dir.read("configuration.toml.damaged"), "this is [not toml");
    EXPECT_NE(server.err().find("configuration.toml could not be parsed; it is kept as "
                                "configuration.toml.damaged and a NEW identity was created"),
              std::string::npos)
        << server.err();
    EXPECT_NE(server.out().find("config checked - no file, creating default config\n"),
              std::string::npos);
}

TEST(Startup, PortInUseEndsWithStatus1AfterTheKeyLine) {
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;  // earlier tests leave connections of port 8081 in TIME_WAIT
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The relay port of a fresh directory is held here by a listening socket, so the server's own
    // bind fails.
    address.sin_port = htons(8081);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    TempDir dir;
    ServerProcess server(dir, false);
    // A busy port gives status 1, not the 255 of a fatal configuration.
    EXPECT_EQ(server.waitExit(), 1);
    ::close(blocker);
    // The key line still appears, so keys are set up before the listener fails.
    EXPECT_NE(server.out().find("server pubkey  "), std::string::npos);
    // find and rfind agree only when the text occurs at most once, and the next check makes sure
    // it occurs.
    EXPECT_EQ(server.err().rfind("listener error "), server.err().find("listener error "));
    EXPECT_NE(server.err().find("listener error "), std::string::npos);
}
