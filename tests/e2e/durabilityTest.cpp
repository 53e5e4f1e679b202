// State files under trouble: unreadable, linked elsewhere, or on a disk that fills up.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "support/provenRegistrations.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::Identity;

namespace {

// Builds `count` distinct keys without generating identities: every byte starts as 0x5a, then the
// first sizeof(std::size_t) bytes are overwritten with the index in the machine's byte order, so
// key 0 and key 1 differ only in those leading bytes.
std::vector<PublicKey> someKeys(std::size_t count) {
    std::vector<PublicKey> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        keys[i].fill(0x5a);
        std::memcpy(keys[i].data(), &i, sizeof i);
    }
    return keys;
}

// True when a REGISTER handshake opens a connection, false when Connection::open throws
// relay::ClientError; other exceptions propagate, and the opened connection is dropped at once.
bool registers(const ServerProcess& server, const Identity& identity) {
    try {
        Connection::open(server.address(), identity, server.key(), actions::REGISTER);
        return true;
    } catch (const relay::ClientError&) {
        return false;
    }
}

}  // namespace

TEST(Durability, AnAccountFileThatCannotBeReadStopsTheStartAndIsKept) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("accounts.bin"));
    // Not waiting for readiness, because the server is expected to exit before it ever gets there.
    ServerProcess server(dir, Launch{.waitReady = false});
    EXPECT_EQ(server.waitExit(), 255);
    EXPECT_NE(server.err().find("[CRITICAL] cannot read accounts.bin: Is a directory, exiting\n"),
              std::string::npos);
    // No public-key line on stdout shows the server stopped before announcing itself.
    EXPECT_EQ(server.out().find("server pubkey"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("accounts.bin")));
}

TEST(Durability, ALinkedAccountFileStaysALinkToTheCurrentFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("volume"));
    writeAccounts(dir, someKeys(1));
    std::filesystem::rename(dir.file("accounts.bin"), dir.file("volume/accounts.bin"));
    // The relative target resolves against the link's own directory, so it points at
    // dir/volume/accounts.bin.
    std::filesystem::create_symlink("volume/accounts.bin", dir.file("accounts.bin"));
    ServerProcess server(dir);
    EXPECT_NO_THROW(
        Connection::open(server.address(), provenRegistration(0, server.key()), server.key()));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("accounts.bin")));
    EXPECT_EQ(dir.readBytes("volume/accounts.bin").size(), 4u + 2 * 97u);
}

// A registration is answered only once its account is on disk; one whose save failed is
// kept in memory, saved by a retry once there is room, and registering again then succeeds.
TEST(Durability, AFullDiskNeverLosesAnAnsweredRegistration) {
    TempDir dir;
    // 4 + 1100 × 97 = 106,704 bytes, past the 102,400-byte file-size limit below, so writing the
    // temporary copy fails.
    writeAccounts(dir, someKeys(1100));  // about 107 kB, more than the disk will take
    ServerProcess server(dir, Launch{.maxFileSize = 100 * 1024});
    Identity identity = Identity::generate();
    EXPECT_FALSE(registers(server, identity));
    EXPECT_TRUE(
        server.waitForErr("accounts not saved, cannot write accounts.bin.tmp: File too large"));
    // The old file is untouched and the failed temporary copy is removed.
    EXPECT_EQ(dir.readBytes("accounts.bin").size(), 4u + 1100 * 97u);
    EXPECT_FALSE(dir.exists("accounts.bin.tmp"));

    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    // Lifts the file-size limit on the running server, giving its retry room to save.
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    EXPECT_TRUE(registers(server, identity));
    server.stop();

    // A fresh process can log the identity in only if the account reached disk.
    ServerProcess restarted(dir);
    EXPECT_NO_THROW(
        Connection::open(restarted.address(), identity, restarted.key(), actions::LOGIN));
}

TEST(Durability, AConfigurationThatCannotBeWrittenLeavesNoFile) {
    TempDir dir;
    {
        // With a limit of zero, no file can be written at all.
        ServerProcess server(dir, Launch{.waitReady = false, .maxFileSize = 0});
        EXPECT_EQ(server.waitExit(), 255);
        EXPECT_NE(server.err().find("configuration.toml not written, cannot write "
                                    "configuration.toml.tmp: File too large\n"),
                  std::string::npos)
            << server.err();
    }
    EXPECT_FALSE(dir.exists("configuration.toml"));
    EXPECT_FALSE(dir.exists("configuration.toml.tmp"));
    ServerProcess server(dir);  // with room, the next start creates it
    EXPECT_TRUE(dir.exists("configuration.toml"));
}
