// Identity files whose private key is sealed under a passphrase: what opens, and the one line
// each kind of bad file gives.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "clientlib/sealedIdentity.h"
#include "common/hex.h"
#include "support/tempDir.h"

using relay::ClientError;
using relay::Identity;

namespace {

// Counts the times it was asked.
struct Prompt {
    // The text every call of the prompt returns; cases pass a wrong passphrase, or one with a
    // trailing space, to see what load does with it.
    std::string passphrase;
    // How many times load called the prompt: the tests expect 1 for a file that reaches decryption
    // and 0 for one in the clear or one rejected before any key is derived.
    int asked = 0;
    // The returned function captures this, so the Prompt must outlive the load that calls it;
    // every caller here keeps it as a local across that call.
    relay::PassphrasePrompt ask() {
        return [this] {
            ++asked;
            return passphrase;
        };
    }
};

// Turns a load into one comparable string: the ClientError message if load throws one, otherwise
// the marker "(opened)". Any other exception propagates and fails the test.
std::string loadError(const std::string& path, const relay::PassphrasePrompt& ask) {
    try {
        Identity::load(path, ask);
    } catch (const ClientError& error) {
        return error.what();
    }
    return "(opened)";
}

// The text with the line that starts with `name = ` replaced (or removed, when `line` is
// empty).
std::string withLine(const std::string& text, const std::string& name, const std::string& line) {
    // The search starts with the preceding newline, so only a whole key at the start of a line
    // matches, never a key that merely ends in the same letters.
    std::string prefix = name + " = ";
    std::size_t start = text.find("\n" + prefix);
    EXPECT_NE(start, std::string::npos) << name;
    // Step past that newline so the replacement starts the line itself.
    start += 1;
    // end is just after the line's own newline, so the old line and its break are both dropped and
    // replaced by `line` plus a newline, or by nothing.
    std::size_t end = text.find('\n', start) + 1;
    return text.substr(0, start) + (line.empty() ? "" : line + "\n") + text.substr(end);
}

// The value of `name = '…'` in the text.
std::string valueOf(const std::string& text, const std::string& name) {
    // The offset is measured from the match and skips the newline, the name, " = " and the opening
    // quote: for "salt" that is 1 + 4 + 4 = 9 = 4 + 5 characters, landing on the first digit of
    // the value.
    std::size_t start = text.find("\n" + name + " = '") + name.size() + 5;
    // The value runs to the next single quote; the tests read only hexadecimal values, which
    // contain none.
    return text.substr(start, text.find('\'', start) - start);
}

}  // namespace

TEST(SealedIdentityTest, RoundTripAskingOnlyWhenSealed) {
    // libsodium must be initialised before keys are generated or a passphrase is stretched;
    // sodium_init returns 0 or 1 on success and a negative value only on failure.
    ASSERT_GE(sodium_init(), 0);
    TempDir dir;
    std::string path = dir.file("alice.toml");
    Identity alice = Identity::generate();
    alice.save(path, false, "correct horse battery");

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Only the owner may read or write the file that holds the sealed key.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string text = dir.read("alice.toml");
    // The header holds 2 passes; the memory limit checked next is 67108864 = 64 × 1024 × 1024
    // bytes, the 64 MiB the timing line below prints.
    EXPECT_NE(text.find("[sealed]\nkdf = 'argon2id13'\nops = '2'"), std::string::npos) << text;
    EXPECT_NE(text.find("mem = '67108864'"), std::string::npos) << text;
    // Neither the whole 64-byte secret key nor its first 32 bytes, the seed in libsodium's Ed25519
    // layout, may appear in hex anywhere in the file.
    EXPECT_EQ(text.find(hex::plain({alice.secretKey.data(), alice.secretKey.size()})),
              std::string::npos);
    EXPECT_EQ(text.find(hex::plain({alice.secretKey.data(), 32})), std::string::npos);

    // With an empty prompt, load refuses with this line rather than trying to open the file.
    EXPECT_EQ(loadError(path, {}), path + " is sealed under a passphrase");
    Prompt prompt{"correct horse battery"};
    // The unlock time is only printed, never asserted, so a slow machine cannot fail the test.
    auto started = std::chrono::steady_clock::now();
    Identity opened = Identity::load(path, prompt.ask());
    auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    std::printf("[ measure  ] unlocking with the interactive limits (2 passes, 64 MiB): %.0f ms\n",
                took.count());
    EXPECT_EQ(prompt.asked, 1);
    EXPECT_EQ(opened.publicKey, alice.publicKey);
    // Compares the full secret key, which includes the seed the identity was generated from.
    EXPECT_EQ(
        0, sodium_memcmp(opened.secretKey.data(), alice.secretKey.data(), alice.secretKey.size()));

    // Written back in the clear, it opens without asking; sealed again, under a fresh salt.
    opened.save(path, true);
    Prompt unused{"anything"};
    EXPECT_EQ(Identity::load(path, unused.ask()).publicKey, alice.publicKey);
    // A file in the clear must open without calling the prompt.
    EXPECT_EQ(unused.asked, 0);
    opened.save(path, true, "another");
    // Resealing under a new passphrase writes a new salt rather than reusing the first file's.
    EXPECT_NE(valueOf(dir.read("alice.toml"), "salt"), valueOf(text, "salt"));
    Prompt second{"another"};
    EXPECT_EQ(Identity::load(path, second.ask()).publicKey, alice.publicKey);
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mode stays 0600 after the file is rewritten.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(SealedIdentityTest, EachBadFileGivesItsOneLine) {
    TempDir dir;
    Identity alice = Identity::generate();
    Identity other = Identity::generate();
    // The lowest limits, so the table runs quickly; the reader takes any within bounds.
    const std::string good =
        relay::sealedIdentityText(alice.publicKey, alice.secretKey, "open sesame", {1, 8192});
    std::string privateHex = valueOf(good, "private");
    std::string tampered = privateHex;
    // Flips one hex digit of the ciphertext: position 10 becomes '1' if it was '0', else '0', so
    // it always changes.
    tampered[10] = tampered[10] == '0' ? '1' : '0';

    struct Case {
        const char* what;
        std::string text;
        std::string passphrase;
        std::string error;  // after "PATH"
        // Only cases that reach decryption call the prompt; every malformed field is rejected
        // before asking.
        bool asks;
    };
    const std::string pass = "open sesame";
    // A wrong passphrase, an altered ciphertext and a different public key, which the seal binds
    // as additional data, all fail authentication and give the same "wrong passphrase for PATH"
    // line; every structural fault gives "PATH: reason" instead.
    std::vector<Case> cases{
        {"the right passphrase", good, pass, "", true},
        {"a wrong passphrase", good, "open sesame ", "wrong passphrase for ", true},
        {"the private key altered", withLine(good, "private", "private = '" + tampered + "'"), pass,
         "wrong passphrase for ", true},
        {"another public key (the additional data)",
         withLine(good, "public", "public = '" + hex::plain(other.publicKey) + "'"), pass,
         "wrong passphrase for ", true},
        {"no public key", withLine(good, "public", ""), pass, ": needs [keys] with a string public",
         false},
        {"a short public key",
         withLine(good, "public", "public = '" + hex::plain(other.publicKey).substr(2) + "'"), pass,
         ": public must be 64 hexadecimal digits", false},
        {"a private key in the clear as well",
         withLine(good, "public",
                  "public = '" + hex::plain(alice.publicKey) + "'\nprivate = '" +
                      hex::plain({alice.secretKey.data(), alice.secretKey.size()}) + "'"),
         pass, ": holds both a private key in the clear and a sealed one", false},
        {"[sealed] not a table",
         "sealed = 'yes'\n[keys]\npublic = '" + hex::plain(alice.publicKey) + "'\n", pass,
         ": [sealed] must be a table", false},
        {"another kdf", withLine(good, "kdf", "kdf = 'argon2i13'"), pass,
         ": sealed.kdf must be 'argon2id13'", false},
        {"no kdf", withLine(good, "kdf", ""), pass, ": [sealed] needs a string kdf", false},
        {"ops 0", withLine(good, "ops", "ops = '0'"), pass,
         ": sealed.ops must be a whole number from 1 to 16", false},
        {"ops 17", withLine(good, "ops", "ops = '17'"), pass,
         ": sealed.ops must be a whole number from 1 to 16", false},
        {"ops signed", withLine(good, "ops", "ops = '+2'"), pass,
         ": sealed.ops must be a whole number from 1 to 16", false},
        {"ops a TOML number", withLine(good, "ops", "ops = 2"), pass,
         ": [sealed] needs a string ops", false},
        {"mem below 8 KiB", withLine(good, "mem", "mem = '8191'"), pass,
         ": sealed.mem must be a whole number of bytes from 8192 to 1073741824", false},
        {"mem above 1 GiB", withLine(good, "mem", "mem = '1073741825'"), pass,
         ": sealed.mem must be a whole number of bytes from 8192 to 1073741824", false},
        {"mem beyond 64 bits", withLine(good, "mem", "mem = '99999999999999999999'"), pass,
         ": sealed.mem must be a whole number of bytes from 8192 to 1073741824", false},
        {"no mem", withLine(good, "mem", ""), pass, ": [sealed] needs a string mem", false},
        {"a short salt", withLine(good, "salt", "salt = '" + valueOf(good, "salt").substr(2) + "'"),
         pass, ": sealed.salt must be 32 hexadecimal digits", false},
        {"a nonce not hexadecimal",
         withLine(good, "nonce", "nonce = 'x" + valueOf(good, "nonce").substr(1) + "'"), pass,
         ": sealed.nonce must be 48 hexadecimal digits", false},
        {"a long private key", withLine(good, "private", "private = '" + privateHex + "00'"), pass,
         ": sealed.private must be 160 hexadecimal digits", false},
        {"no private key", withLine(good, "private", ""), pass, ": [sealed] needs a string private",
         false},
    };
    for (const Case& c : cases) {
        // Every case overwrites the same file, so each load sees only that case's text.
        dir.write("id.toml", c.text);
        std::string path = dir.file("id.toml");
        // A fresh Prompt per case, so its count starts at 0.
        Prompt prompt{c.passphrase};
        std::string error = loadError(path, prompt.ask());
        // An empty error means the file must open; one starting with ':' follows the path; any
        // other precedes it.
        if (c.error.empty()) {
            EXPECT_EQ(error, "(opened)") << c.what;
        } else if (c.error.starts_with(":")) {
            EXPECT_EQ(error, path + c.error) << c.what;
        } else {
            EXPECT_EQ(error, c.error + path) << c.what;
        }
        EXPECT_EQ(prompt.asked, c.asks ? 1 : 0) << c.what;
    }
}

TEST(SealedIdentityTest, TheWebClientsFileOpens) {
    std::string path = std::string(RELAY_WEB_FIXTURES) + "/sealed-identity.toml";
    // The fixture comes from the web client; without it the test is skipped rather than failed.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
    // A passphrase one letter off gives the same line as every other authentication failure.
    EXPECT_EQ(loadError(path, [] { return std::string("correct horsf"); }),
              "wrong passphrase for " + path);
    Prompt prompt{"correct horse"};
    Identity identity = Identity::load(path, prompt.ask());
    PublicKey derived;
    IdentitySecret rebuilt;
    // Rebuilds the key pair from the first 32 bytes of the opened secret key; a matching public
    // key shows the web client stored the seed in the layout this side expects.
    crypto_sign_seed_keypair(derived.data(), rebuilt.data(), identity.secretKey.data());
    EXPECT_EQ(derived, identity.publicKey);
}
