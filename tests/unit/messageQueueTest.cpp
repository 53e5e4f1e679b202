/*
 * Drives MessageQueue with 20000 seeded random pushes and pops. After every step it checks the
 * front, the size and emptiness against std::deque, and at the end it compares a full iteration of
 * what is left.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "core/messageQueue.h"

namespace {

struct Item {
    // The body is n % 7 + 1 bytes, each holding n's low byte, so n = 9 gives two bytes of 9 and
    // the queued items vary in size.
    explicit Item(int n)
        : body(static_cast<std::size_t>(n % 7 + 1), static_cast<unsigned char>(n)), n(n) {}
    std::vector<unsigned char> body;
    int n;
};

}  // namespace

// Against a plain deque, through growth, draining and the compaction of taken-off slots.
TEST(MessageQueue, KeepsFifoOrderThroughAnyMixOfPushesAndPops) {
    MessageQueue<Item> queue;
    std::deque<int> expected;
    std::mt19937 random(7);
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Pushes whenever nothing is queued and otherwise two steps in three on average, so the
        // queue keeps growing while pops stay frequent.
        bool push = expected.empty() || random() % 3 != 0;
        if (push) {
            queue.emplace_back(next);
            expected.push_back(next++);
        } else {
            ASSERT_EQ(queue.front().n, expected.front());
            queue.pop_front();
            expected.pop_front();
        }
        ASSERT_EQ(queue.size(), expected.size());
        ASSERT_EQ(queue.empty(), expected.empty());
    }
    std::vector<int> seen;
    for (const Item& item : queue) seen.push_back(item.n);
    EXPECT_EQ(seen, std::vector<int>(expected.begin(), expected.end()));
}
