// Other people's text on a terminal and in JSON: no control reaches either.

#include <gtest/gtest.h>

#include "clientlib/contacts.h"
#include "clientlib/identity.h"
#include "clientlib/safeText.h"
#include "common/hex.h"
#include "support/tempDir.h"

TEST(SafeTextTest, HostileTextIsShownEscaped) {
    struct Case {
        const char* name;
        std::string text;
        std::string terminal;
        std::string json;
    };
    const std::vector<Case> cases{
        {"plain", "hello, мир ✓", "hello, мир ✓", "\"hello, мир ✓\""},
        {"escape sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07",
         "\"\\u001b[2J\\u001b]0;owned\\u0007\""},
        {"C1 CSI",
         "a\xc2\x9b"
         "31mb",
         "a\\u009b31mb", "\"a\\u009b31mb\""},
        {"DEL", "x\x7fy", "x\\x7fy", "\"x\\u007fy\""},
        {"line ends and tab", "1\r\n2\t3", "1\\x0d\\x0a2\\x093", "\"1\\u000d\\n2\\t3\""},
        {"NUL", std::string("a\0b", 3), "a\\x00b", "\"a\\u0000b\""},
        {"bidirectional override",
         "abc\xe2\x80\xae"
         "fdp.exe",
         "abc\\u202efdp.exe", "\"abc\\u202efdp.exe\""},
        {"bidirectional isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069",
         "\"\\u2066x\\u2069\""},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\u2028b", "\"a\\u2028b\""},
        {"invalid UTF-8",
         "a\xff\xc0\xaf"
         "b",
         "a\\xff\\xc0\\xafb", "\"a\\ufffd\\ufffd\\ufffdb\""},
        {"cut sequence", "end\xe2\x82", "end\\xe2\\x82", "\"end\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"quotes and backslash", "say \"hi\" \\o/", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay::terminalSafe(c.text), c.terminal) << c.name;
        EXPECT_EQ(relay::jsonString(c.text), c.json) << c.name;
    }
}

// A text of several lines is shown as lines under its header; nothing else in it changes
// how it is escaped, a lone carriage return or an escape sequence on a later line included.
TEST(SafeTextTest, LinesStayLinesEachMadeSafe) {
    // The text splits at each \n, dropping a \r just before it, and every later line gets the
    // prefix. A lone \r is escaped as \x0d, and a trailing \n leaves an empty prefixed line.
    const std::pair<std::string, std::string> cases[] = {
        {"one line", "one line"},
        {"first\nsecond", "first\n  > second"},
        {"windows\r\nline ends", "windows\n  > line ends"},
        {"a\rb\n\x1b[2Jc", "a\\x0db\n  > \\x1b[2Jc"},
        {"ends with one\n", "ends with one\n  > "},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(relay::terminalSafeLines(text, "  > "), shown);
}

// Contacts saved and loaded again keep both names. A name resolves to its key, and a full
// 64-hex-digit key resolves to itself.
TEST(ContactsTest, NamesResolveAndSurviveTheFile) {
    TempDir dir;
    std::string path = dir.file("alice.contacts.toml");
    PublicKey bob{}, carol{};
    bob.fill(0xb0);
    carol.fill(0xca);
    relay::Contacts contacts = relay::Contacts::load(path);
    EXPECT_TRUE(contacts.all().empty()) << "a missing file is a first use";
    contacts.add("bob", bob);
    contacts.add("Carol_2-x", carol);
    contacts.save(path);

    relay::Contacts again = relay::Contacts::load(path);
    EXPECT_EQ(again.resolve("bob"), bob);
    EXPECT_EQ(again.resolve(hex::plain(carol)), carol) << "a full key stands for itself";
    EXPECT_EQ(again.nameOf(carol), "Carol_2-x");
    // nameOf gives an empty result for a key with no name, and resolve throws for an unknown name.
    EXPECT_FALSE(again.nameOf(PublicKey{}));
    EXPECT_THROW(again.resolve("dave"), relay::ClientError);
    // remove tells whether the name was there, so a second removal of the same name gives false.
    EXPECT_TRUE(again.remove("bob"));
    EXPECT_FALSE(again.remove("bob"));
    // besideIdentity drops a trailing .toml from the identity path, then adds a dot and the
    // suffix: keys/alice.toml gives keys/alice.contacts.toml, and alice gives alice.counters.
    EXPECT_EQ(relay::besideIdentity("keys/alice.toml", "contacts.toml"),
              "keys/alice.contacts.toml");
    EXPECT_EQ(relay::besideIdentity("alice", "counters"), "alice.counters");
}

TEST(ContactsTest, BadNamesAndFilesAreRefused) {
    relay::Contacts contacts;
    PublicKey key{};
    key.fill(1);
    // The refused names are empty, contain a space, a dot or a control byte, are 33 characters
    // long, or are non-ASCII. Carol_2-x above shows that letters, digits, underscore and hyphen
    // are accepted.
    for (const std::string& name :
         std::vector<std::string>{"", "a b", "bob.smith", "x\x1b", std::string(33, 'a'), "é"}) {
        EXPECT_THROW(contacts.add(name, key), relay::ClientError) << name;
    }
    contacts.add("bob", key);
    PublicKey other{};
    other.fill(2);
    // Names and keys are each unique: adding a taken name throws, and so does adding a key that
    // already has a name.
    EXPECT_THROW(contacts.add("bob", other), relay::ClientError) << "the name is taken";
    EXPECT_THROW(contacts.add("robert", key), relay::ClientError) << "the key is bob already";

    TempDir dir;
    // Each file throws on load: a key that is not 64 hex digits, a number in place of a key, a
    // name with a space, an unclosed table header, and bytes that are not UTF-8.
    for (const std::string& content :
         std::vector<std::string>{"[contacts]\nbob = \"abc\"\n", "[contacts]\nbob = 5\n",
                                  "[contacts]\n\"a b\" = \"" + std::string(64, '0') + "\"\n",
                                  "[contacts\n", "[contacts]\nx = \"\xff\"\n"}) {
        dir.write("c.toml", content);
        EXPECT_THROW(relay::Contacts::load(dir.file("c.toml")), relay::ClientError) << content;
    }
}
