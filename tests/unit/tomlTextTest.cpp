#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/tomlText.h"

namespace {

// The description and place of the error, or "parsed".
std::string outcome(const std::string& text) {
    try {
        (void)parseTomlText(text, "test.toml");
        return "parsed";
    } catch (const toml::parse_error& error) {
        std::ostringstream refused;
        refused << error.description() << " at " << error.source().begin;
        return refused.str();
    }
}

}  // namespace

TEST(TomlText, ValidTomlParses) {
    struct Case {
        const char* name;
        std::string text;
        const char* path;  // a value the document must hold
    };
    const std::vector<Case> cases{
        {"byte order mark", "\xef\xbb\xbf[keys]\npublic = 'x'\n", "keys.public"},
        {"quoted part after a bare one, in an inline table", "p = { a.\"b\" = 1 }\n", "p.a.b"},
        {"bare part after a quoted one, in an inline table", "p = { \"a\".b = 1 }\n", "p.a.b"},
        {"non-ASCII quoted part, in an inline table", "p = { a.\"\xc3\xa9\" = 1 }\n",
         "p.a.\xc3\xa9"},
        {"non-ASCII after a line-ending backslash", "x = \"\"\"a\\\n\n \xd0\xb6\"\"\"\n", "x"},
        {"non-ASCII where TOML allows it",
         "# комментарий\n[x]\nnote = \"жж\"\nlit = '''é\n'''\n\"ключ\" = 1\n", "x.ключ"},
        {"nested and multi-line arrays", "n = [[1, 2], [ 'a' ]]\nm = [\n[ 3 ], # ]\n]\n",
         "m[0][0]"},
        {"inline tables", "t = { a = 'é', bc=\"ж\", d = [1, {e = 2}] }\n", "t.d[1].e"},
        {"every kind of value",
         "v = [+1_000, 0x1F, 0o17, 0b1, 1.5e-3, 6E+2, -inf, nan, true, "
         "1979-05-27T07:32:00.99Z, 07:32:00, 1979-05-27 07:32:00+01:00, 1979-05-27]\n",
         "v[12]"},
        {"arrays of tables", "[[ \"list\" ]]\n[[list]]\nx = 1\n", "list[1].x"},
        {"CRLF line ends", "[keys]\r\npublic = 'x'\r\n", "keys.public"},
    };
    for (const auto& c : cases) {
        try {
            toml::table table = parseTomlText(c.text, "test.toml");
            EXPECT_TRUE(table.at_path(c.path)) << c.name;
        } catch (const toml::parse_error& error) {
            ADD_FAILURE() << c.name << ": " << error.description();
        }
    }
}

// Each of these reached undefined behaviour inside toml++ 3.3 as Debian builds it: a point
// marked unreachable, or an assumption about the text that did not hold. Each is a parse
// error now (and the sanitizer build would stop on anything else).
TEST(TomlText, TextThatMisledTheParserIsRefused) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"non-ASCII bare key", "\xc3\xa9 = 1\n"},
        {"non-ASCII after a key", "x = { pyivate \xc3\xa9 }\n"},
        {"quote after a sign", "x = { p = +'yiz \xc3\xa9\n"},
        {"array closed by a brace", "x = [ 1,\n # c\n }\n"},
        {"escape that is not one", "x = \"\"\"a\\ \xc3\xa9\n\"\"\"\n"},
        {"quote inside a bare value", "x = { p = +2[2\"\xc3\xa9\" }\n"},
        {"date with a one-digit time", "d = 1979-05-27 7\n"},
        {"date-time whose time is not one", "y = 2721-11-13t:\x11t\n"},
        {"the same with separators", "d = 1979-05_-27_ 7\n"},
        {"the same in an inline table", "t = { a.b = 1979-05-27 7 }\n"},
        {"value that starts with a terminator", "e=27!1-10-y\"_ 2# u\n"},
        {"table header without a name", "[)eys]\n"},
        {"array-of-tables header without a name", "[[ {x]]\n"},
        {"after a multi-line string", "a = \"\"\"x\"\"\"\"\" \xd0\xb6\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_NE(outcome(text), "parsed") << name;
    }
}

// What no TOML file holds is refused before the parser, with its place.
TEST(TomlText, InvalidUtf8AndNulAreRefusedWithTheirPlace) {
    const std::vector<std::pair<std::string, const char*>> cases{
        {"# \x80\n", "invalid UTF-8 at line 1, column 3"},
        {"a = 1\n# \xc0\xaf\n", "invalid UTF-8 at line 2, column 3"},
        {"# \xed\xa0\x80\n", "invalid UTF-8 at line 1, column 3"},
        {"a = 1\n# \xe2\x82", "invalid UTF-8 at line 2, column 3"},
        {std::string("# \xc3\xa9\0\n", 6), "a NUL character at line 1, column 4"},
    };
    for (const auto& [text, says] : cases) {
        EXPECT_EQ(outcome(text), says);
    }
}

// Every seed of the TOML fuzz targets, among them each input found to reach undefined
// behaviour in the library, goes through the parser the server uses without harm.
TEST(TomlText, EveryFuzzSeedIsParsedOrRefusedCleanly) {
    int seeds = 0;
    // The tomlParser target's seeds are these too (a link).
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(RELAY_FUZZ_CORPUS) + "/configuration")) {
        std::ifstream in(entry.path(), std::ios::binary);
        (void)outcome(std::string(std::istreambuf_iterator<char>(in), {}));
        ++seeds;
    }
    EXPECT_GE(seeds, 16);
}
