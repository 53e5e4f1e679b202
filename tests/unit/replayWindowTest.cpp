// The window a node keeps over each origin's sequence numbers on the bus.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cluster/replayWindow.h"

using cluster::ReplayWindow;

namespace {

constexpr std::uint64_t kWindow = ReplayWindow::kWindow;
// The ring's size in bits: kRingWords words of kWordBits each.
constexpr std::uint64_t kRing = ReplayWindow::kRingWords * ReplayWindow::kWordBits;

// The numbers in earlier are all accepted from origin 7 before sequence is tried; accepted is the
// answer expected for sequence.
struct Case {
    const char* name;
    std::vector<std::uint64_t> earlier;  // taken first, one origin
    std::uint64_t sequence;
    bool accepted;
};

}  // namespace

TEST(ReplayWindow, TakesEachSequenceNumberOnceWithinTheWindow) {
    // Traced: after 1 and 10 + kWindow, 10 lies exactly kWindow below the highest number and is
    // taken, while 9 lies kWindow + 1 below and is not. After a jump to 1000000, 999999 is new
    // while 2 is far out of the window.
    const Case cases[] = {
        {"the first", {}, 1, true},
        {"in order", {1, 2, 3}, 4, true},
        {"a gap, then one behind", {1, 2, 5}, 3, true},
        {"reordered within the window", {1, 3000}, 2, true},
        {"a duplicate of the highest", {1, 2, 3}, 3, false},
        {"a duplicate behind the highest", {1, 2, 3}, 2, false},
        {"a duplicate after a reorder", {1, 3, 2}, 2, false},
        {"at the window's far edge", {1, 10 + kWindow}, 10, true},
        {"just past it", {1, 10 + kWindow}, 9, false},
        {"too old after a far jump", {1, 2, 1000000}, 2, false},
        {"new after a far jump", {1, 2, 1000000}, 999999, true},
        {"the jump itself again", {1, 2, 1000000}, 1000000, false},
        {"a duplicate near the far edge", {70, kRing + 4}, 70, false},
        {"a bit an old number left in a word the ring reuses", {70, kRing + 4}, 70 + kRing, true},
        {"the same after a jump past the ring", {10, 10 + kRing + 64}, 10 + kRing, true},
        {"zero, the first", {}, 0, true},
        {"the largest number", {1}, UINT64_MAX, true},
    };
    // Each case gets a fresh ReplayWindow, so no case sees another's numbers. For example, 70 +
    // kRing lies one whole ring above an earlier 70 and must still be taken.
    for (const Case& c : cases) {
        ReplayWindow window;
        for (std::uint64_t earlier : c.earlier)
            ASSERT_TRUE(window.accept(7, earlier)) << c.name << ": " << earlier;
        EXPECT_EQ(window.accept(7, c.sequence), c.accepted) << c.name;
    }
}

// Each origin keeps its own highest number and its own seen set, so origin 1's far jump leaves
// origin 2 refusing only its own 5.
TEST(ReplayWindow, OriginsHaveWindowsOfTheirOwn) {
    ReplayWindow window;
    EXPECT_TRUE(window.accept(1, 5));
    EXPECT_TRUE(window.accept(2, 5)) << "another origin";
    EXPECT_FALSE(window.accept(1, 5));
    EXPECT_TRUE(window.accept(1, 1000000));
    EXPECT_TRUE(window.accept(2, 6)) << "origin 1's jump does not move origin 2's window";
    EXPECT_FALSE(window.accept(2, 5));
}

// Beyond the cap the origin heard from least recently is forgotten: a payload of its comes
// in again, and the others' are still refused.
TEST(ReplayWindow, ForgetsTheLeastRecentOriginBeyondTheCap) {
    // A cap of 3 origins: accepting a fourth forgets the origin heard from least recently, which
    // is 2 here because 1 was heard again.
    ReplayWindow window(3);
    for (std::uint64_t origin : {1, 2, 3}) ASSERT_TRUE(window.accept(origin, 1));
    ASSERT_TRUE(window.accept(1, 2));  // 2 is now the least recent
    ASSERT_TRUE(window.accept(4, 1));
    // origins() counts the remembered origins, which stay at the cap.
    EXPECT_EQ(window.origins(), 3u);
    EXPECT_FALSE(window.accept(1, 1));
    EXPECT_FALSE(window.accept(3, 1));
    EXPECT_FALSE(window.accept(4, 1));
    EXPECT_TRUE(window.accept(2, 1)) << "forgotten";
}
