#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/inbox.h"

// A task that throws is reported and passed over: the tasks after it, and every later
// hand-off, still run.
TEST(Inbox, ATaskThatThrowsStopsNothing) {
    Inbox inbox;
    std::vector<int> ran;
    inbox.post([&] { ran.push_back(1); });
    inbox.post([] { throw std::runtime_error("boom"); });
    inbox.post([&] { ran.push_back(3); });
    testing::internal::CaptureStderr();
    inbox.runPending();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
    inbox.post([&] { ran.push_back(4); });
    inbox.runPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}
