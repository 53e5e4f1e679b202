/*
 * Tests the hex helpers: appendDump writes two lowercase digits and a space for each byte,
 * appendPlain and plain write the digits alone, and decodeExact and decode read hex back only when
 * the length and every character fit.
 */
#include <gtest/gtest.h>

#include "common/hex.h"

TEST(Hex, DumpAndPlainFormats) {
    Bytes bytes{0x0a, 0xff, 0x00};
    std::string dump;
    hex::appendDump(dump, bytes);
    EXPECT_EQ(dump, "0a ff 00 ");
    EXPECT_EQ(hex::plain(bytes), "0aff00");
    std::string empty;
    hex::appendDump(empty, {});
    EXPECT_EQ(empty, "");
}

// Each byte is written with a copy wider than its text: what comes before is kept, nothing
// is left after, for every length and byte value.
TEST(Hex, AppendingKeepsWhatIsThereAndAddsExactlyTheText) {
    // All 256 byte values; each length is taken from the end, so length 1 is just 0xff and 256
    // covers every value.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{256}}) {
        std::span<const unsigned char> bytes(all.data() + all.size() - length, length);
        std::string expectedDump = "line: ", expectedPlain = "key ";
        for (unsigned char b : bytes) {
            constexpr char digits[] = "0123456789abcdef";
            // For b = 0xab this adds digits[10] and digits[11], "ab", then a space.
            expectedDump += {digits[b >> 4], digits[b & 15], ' '};
            expectedPlain += {digits[b >> 4], digits[b & 15]};
        }
        std::string dump = "line: ", plain = "key ";
        hex::appendDump(dump, bytes);
        hex::appendPlain(plain, bytes);
        EXPECT_EQ(dump, expectedDump) << length;
        EXPECT_EQ(plain, expectedPlain) << length;
    }
}

TEST(Hex, DecodeIsStrictAboutLengthAndDigits) {
    std::array<unsigned char, 2> out{};
    // Upper- and lower-case digits are both read.
    EXPECT_TRUE(hex::decodeExact("aBcD", out));
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[1], 0xcd);
    // Three digits cannot fill two bytes; 'g' and a space are not digits.
    EXPECT_FALSE(hex::decodeExact("abc", out));
    EXPECT_FALSE(hex::decodeExact("abcg", out));
    EXPECT_FALSE(hex::decodeExact("ab cd", out));
    // An odd number of digits gives no value from decode either.
    EXPECT_FALSE(hex::decode("0").has_value());
}
