#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "core/replayFilter.h"

namespace {

std::array<unsigned char, 213> requestNumber(std::uint32_t n) {
    std::array<unsigned char, 213> request{};
    std::memcpy(request.data(), &n, sizeof n);
    return request;
}

}  // namespace

// Everything within the window is caught, across table growth and a generation change;
// what is older than two windows is forgotten, so memory stays bounded.
TEST(ReplayFilterTest, RemembersAtLeastTheWindow) {
    constexpr std::uint32_t kWindow = 3000;  // past the first table's size
    ReplayFilter filter(kWindow);
    auto remembered = [&](std::uint32_t n) { return filter.seen(filter.digest(requestNumber(n))); };
    for (std::uint32_t n = 0; n < kWindow; ++n) {
        ASSERT_FALSE(remembered(n)) << n;
        filter.remember(filter.digest(requestNumber(n)));
    }
    for (std::uint32_t n = 0; n < kWindow; ++n) ASSERT_TRUE(remembered(n)) << n;
    for (std::uint32_t n = kWindow; n < 2 * kWindow; ++n) {
        filter.remember(filter.digest(requestNumber(n)));
    }
    for (std::uint32_t n = kWindow; n < 2 * kWindow; ++n) ASSERT_TRUE(remembered(n)) << n;
    EXPECT_TRUE(remembered(0)) << "the older generation still answers";
    filter.remember(filter.digest(requestNumber(2 * kWindow)));
    EXPECT_FALSE(remembered(0)) << "two windows back is forgotten";
    EXPECT_TRUE(remembered(2 * kWindow - 1));
}

TEST(ReplayFilterTest, DigestsAreKeyedPerProcess) {
    ReplayFilter one, two;
    auto request = requestNumber(1);
    EXPECT_NE(one.digest(request), two.digest(request));
    EXPECT_EQ(one.digest(request), one.digest(request));
}
