/*
 * Unit tests of AccountManager against real files, in a fresh temporary directory per test. They
 * cover the on-disk layout: a 4-byte little-endian count followed by 97-byte records. They also
 * cover damaged and duplicated files, session lists, registering a key again, a failed save and
 * its retry, symbolic links, and a writer killed at random moments. Each test calls settle before
 * it reads the file.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/account/Account.h"
#include "support/serverProcess.h"
#include "support/tempDir.h"

namespace {

// Every byte is set to fill, so keys from different fills are distinct.
PublicKey keyOf(unsigned char fill) {
    PublicKey key;
    key.fill(fill);
    return key;
}

class AccountTest : public ::testing::Test {
  protected:
    TempDir dir;
    AccountManager accounts;
    // Runs before each test body, so every test saves into its own directory.
    void SetUp() override { accounts.setPath(dir.file("accounts.bin")); }
    // What the read loop delivers over; empty for an unknown key.
    std::vector<std::uint32_t> liveSessions(const PublicKey& key) const {
        const auto* sessions = accounts.liveSessions(key.data());
        return sessions ? *sessions : std::vector<std::uint32_t>{};
    }
};

}  // namespace

TEST_F(AccountTest, FirstAccountCreatesTheFile) {
    accounts.loadAccounts();
    // Loading a missing file creates nothing; the file appears only with the first save.
    EXPECT_FALSE(dir.exists("accounts.bin"));
    accounts.addAccount(keyOf(1));
    accounts.settle();
    Bytes file = dir.readBytes("accounts.bin");
    // One record: a count of 1 in little-endian order, then 97 bytes whose name field starts at
    // file offset 4 and whose byte 64 is 1.
    ASSERT_EQ(file.size(), 4u + 97u);
    EXPECT_EQ((Bytes{file[0], file[1], file[2], file[3]}), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[4])), "Nickname");
    EXPECT_EQ(file[4 + 64], 1);
    // No temporary file is left behind after a completed save.
    EXPECT_FALSE(dir.exists("accounts.bin.tmp"));
}

TEST_F(AccountTest, RoundTripThroughTheFile) {
    for (unsigned char i = 1; i <= 5; ++i) accounts.addAccount(keyOf(i));
    accounts.settle();
    AccountManager reloaded;
    reloaded.setPath(dir.file("accounts.bin"));
    reloaded.loadAccounts();
    EXPECT_EQ(reloaded.size(), 5u);
    for (unsigned char i = 1; i <= 5; ++i) EXPECT_TRUE(reloaded.accountExists(keyOf(i).data()));
    EXPECT_FALSE(reloaded.accountExists(keyOf(6).data()));
}

TEST_F(AccountTest, DamagedFilesLoadWhatIsWhole) {
    auto record = [](unsigned char fill, const char* name, unsigned char state) {
        AccountData data;
        std::strncpy(data.name.data(), name, data.name.size());
        data.publicKey = keyOf(fill);
        data.state = state;
        return data;
    };
    Bytes three = encodeAccounts({record(1, "a", 0), record(2, "b", 0), record(3, "c", 0)});
    // Dropping the last 50 bytes leaves two whole records and part of a third.
    Bytes cut(three.begin(), three.end() - 50);  // third record cut short
    Bytes duplicates = encodeAccounts({record(1, "first", 1), record(1, "second", 2)});
    Bytes huge = encodeAccounts({record(9, "x", 0)});
    // The count was 1, stored as {1,0,0,0}; setting byte 3 to 0xff makes it 0xff000001, yet only
    // the one record present loads.
    huge[3] = 0xff;  // claims about 4 billion records

    struct Case {
        const char* name;
        Bytes file;
        std::size_t expected;
    };
    // Each manager first holds 7 saved accounts, so the expected size shows whether the load
    // replaced them. "shorter than count" keeps all 7, so a file too short for its own count
    // leaves memory untouched, while "count only" empties it.
    std::vector<Case> cases{{"cut", cut, 2},
                            {"count only", Bytes{0, 0, 0, 0}, 0},
                            {"duplicates", duplicates, 1},
                            {"huge count", huge, 1},
                            {"shorter than count", Bytes{1, 0}, 7}};
    for (const auto& c : cases) {
        AccountManager loaded;
        loaded.setPath(dir.file("accounts.bin"));
        for (unsigned char i = 0; i < 7; ++i) loaded.addAccount(keyOf(100 + i));
        loaded.settle();
        dir.writeBytes("accounts.bin", c.file);
        loaded.loadAccounts();
        EXPECT_EQ(loaded.size(), c.expected) << c.name;
    }
    AccountManager loaded;
    loaded.setPath(dir.file("accounts.bin"));
    // Of two records for one key, the later one wins: name "second" and state 2.
    dir.writeBytes("accounts.bin", duplicates);
    loaded.loadAccounts();
    auto account = loaded.getAccount(keyOf(1));
    ASSERT_TRUE(account);
    EXPECT_STREQ(account->data.name.data(), "second");
    EXPECT_EQ(account->data.state, 2);
}

// The next save stores each account once, as the registry holds it, whatever the file held.
TEST_F(AccountTest, AKeyStoredTwiceIsSavedOnceWithItsLastRecord) {
    AccountData first = newAccountRecord(keyOf(1));
    AccountData last = first;
    last.state = 2;
    dir.writeBytes("accounts.bin", encodeAccounts({first, newAccountRecord(keyOf(2)), last}));
    accounts.loadAccounts();
    accounts.addAccount(keyOf(3));
    accounts.settle();
    std::vector<AccountData> saved = decodeAccounts(dir.readBytes("accounts.bin"));
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].publicKey, keyOf(1));
    // Key 1 keeps its first position but takes the state of its last record, 2.
    EXPECT_EQ(saved[0].state, 2);
    EXPECT_EQ(saved[1].publicKey, keyOf(2));
    EXPECT_EQ(saved[2].publicKey, keyOf(3));
}

TEST_F(AccountTest, SessionListsFollowLinkingAndUnlinking) {
    accounts.addAccount(keyOf(1));
    PublicKey key = keyOf(1);
    accounts.addSession(key.data(), 5);
    accounts.addSession(key.data(), 5);
    accounts.addSession(key.data(), 7);
    // The same session added twice is kept twice; removing it removes every copy.
    EXPECT_EQ(liveSessions(key), (std::vector<std::uint32_t>{5, 5, 7}));
    accounts.removeSession(key.data(), 5);
    EXPECT_EQ(liveSessions(key), (std::vector<std::uint32_t>{7}));

    PublicKey unknown = keyOf(2);
    accounts.addSession(unknown.data(), 1);
    // Sessions for a key with no account are not kept, and no account is created for it.
    accounts.removeSession(unknown.data(), 1);
    EXPECT_TRUE(liveSessions(unknown).empty());
    EXPECT_FALSE(accounts.getAccount(unknown));
}

TEST_F(AccountTest, RegisteringAgainLeavesTheAccountAsItIs) {
    PublicKey key = keyOf(1);
    accounts.addAccount(key);
    accounts.settle();
    accounts.addSession(key.data(), 3);
    Bytes before = dir.readBytes("accounts.bin");
    // An existing key gets ticket 0, and neither the file bytes nor the live sessions change.
    EXPECT_EQ(accounts.addAccount(key.data()), 0u);  // nothing to wait for
    accounts.settle();
    EXPECT_EQ(liveSessions(key), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(dir.readBytes("accounts.bin"), before);
}

// A save that fails is never reported as done; the account stays, and the retry saves it.
TEST_F(AccountTest, FailedSaveIsRetriedAndNeverReportedAsDone) {
    accounts.addAccount(keyOf(1));
    accounts.settle();
    Bytes before = dir.readBytes("accounts.bin");
    // A directory where the temporary file would go makes creating that file fail.
    std::filesystem::create_directory(dir.file("accounts.bin.tmp"));  // blocks the new file
    std::vector<bool> outcomes;
    auto record = [&](bool saved) { outcomes.push_back(saved); };
    testing::internal::CaptureStderr();
    std::uint64_t ticket = accounts.addAccount(keyOf(2));
    // A non-zero ticket means a save is pending for this account.
    ASSERT_NE(ticket, 0u);
    accounts.whenSaved(ticket, record);
    accounts.settle();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("accounts not saved, cannot create "), std::string::npos) << err;
    // The failure is reported as exactly one line on stderr.
    EXPECT_EQ(countOf(err, "\n"), 1);
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_EQ(dir.readBytes("accounts.bin"), before);
    EXPECT_TRUE(accounts.accountExists(keyOf(2).data()));

    // Registering again waits for the retry, which succeeds once the disk takes the file.
    EXPECT_EQ(accounts.addAccount(keyOf(2)), ticket);
    // Each whenSaved registration is answered once, so this one waits for the retried save.
    accounts.whenSaved(ticket, record);
    std::filesystem::remove(dir.file("accounts.bin.tmp"));
    // Up to 100 rounds 50 ms apart, about five seconds, with settle driving the retry.
    for (int i = 0; i < 100 && outcomes.size() < 2; ++i) {
        ::usleep(50000);
        accounts.settle();
    }
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
    AccountManager reloaded;
    reloaded.setPath(dir.file("accounts.bin"));
    ASSERT_TRUE(reloaded.loadAccounts());
    EXPECT_TRUE(reloaded.accountExists(keyOf(2).data()));
}

TEST_F(AccountTest, AFileThatCannotBeReadStopsTheStart) {
    std::filesystem::create_directory(dir.file("accounts.bin"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(accounts.loadAccounts());
    std::string err = testing::internal::GetCapturedStderr();
    // The exact message, including the system's text for a directory, and nothing more.
    EXPECT_EQ(err,
              "[CRITICAL] cannot read " + dir.file("accounts.bin") + ": Is a directory, exiting\n");
}

// The link keeps naming the current file: the rewrite happens beside its target.
TEST_F(AccountTest, ASymbolicLinkIsFollowed) {
    std::filesystem::create_directory(dir.file("elsewhere"));
    std::filesystem::create_symlink("elsewhere/real.bin", dir.file("accounts.bin"));
    accounts.addAccount(keyOf(1));
    accounts.settle();
    accounts.addAccount(keyOf(2));
    accounts.settle();
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("accounts.bin")));
    // The target holds both records, 4 + 2 × 97 = 198 bytes, and the link was not replaced by a
    // regular file.
    EXPECT_EQ(dir.readBytes("elsewhere/real.bin").size(), 4u + 2 * 97u);
    EXPECT_FALSE(dir.exists("accounts.bin.tmp"));
}

// A writer killed at random instants always leaves a whole file behind.
TEST_F(AccountTest, RewriteSurvivesAKillAtAnyInstant) {
    // A file exists from the start, so a child killed before its first rewrite still
    // leaves one to check (a slow start under the sanitizers does that). Saves go through a
    // writer thread: settled, so the file is there before the first child starts.
    accounts.addAccount(keyOf(1));
    accounts.settle();
    // Eight rounds; round r kills the writer after 20 + 7r ms, from 20 to 69 ms, to hit different
    // instants of a rewrite.
    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AccountManager writer;
            writer.setPath(dir.file("accounts.bin"));
            writer.loadAccounts();
            // Loops forever, adding and saving one new key per step; only SIGKILL ends the child.
            for (unsigned i = 0;; ++i) {
                PublicKey key{};
                std::memcpy(key.data(), &i, sizeof i);
                // The round in the last byte keeps these keys apart from those earlier rounds
                // saved, since adding a known key would not rewrite the file.
                key[31] = static_cast<unsigned char>(round);
                writer.addAccount(key);
                writer.settle();
            }
        }
        ::usleep(20000 + 7000 * round);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        Bytes file = dir.readBytes("accounts.bin");
        ASSERT_GE(file.size(), 4u);
        std::uint32_t count = loadLittleEndian32(file.data());
        // A whole file holds exactly as many 97-byte records as its count says; a torn write would
        // break the equality.
        EXPECT_EQ(file.size(), 4u + 97u * count) << "round " << round;
    }
}
