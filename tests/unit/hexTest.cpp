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

TEST(Hex, DecodeIsStrictAboutLengthAndDigits) {
    std::array<unsigned char, 2> out{};
    EXPECT_TRUE(hex::decodeExact("aBcD", out));
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[1], 0xcd);
    EXPECT_FALSE(hex::decodeExact("abc", out));
    EXPECT_FALSE(hex::decodeExact("abcg", out));
    EXPECT_FALSE(hex::decodeExact("ab cd", out));
    EXPECT_FALSE(hex::decode("0").has_value());
}
