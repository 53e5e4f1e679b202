#include "core/memoryReturn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/connectionLimits.h"
#include "core/memoryBudget.h"

namespace asio = boost::asio;

namespace {

constexpr auto kCheckInterval = std::chrono::seconds(2);
// Each connection leaves a few kilobytes free when it ends; this many ending make a trim
// worthwhile even when no check saw the heap at its peak.
constexpr std::size_t kTrimAfterClosedConnections = 256;

// The most the heap held in use at any check since the last trim, and the least it had
// free: free bytes beyond that lowest mark were freed since, and their pages are resident.
std::size_t peakInUse = 0;
std::size_t lowestFree = SIZE_MAX;

}  // namespace

bool trimIfWorthIt() {
    struct mallinfo2 info = ::mallinfo2();
    peakInUse = std::max(peakInUse, info.uordblks);
    lowestFree = std::min(lowestFree, info.fordblks);
    // A burst between two checks is seen through the budget, which keeps its own peak, or
    // as free space the heap did not have before.
    MemoryBudget& budget = MemoryBudget::instance();
    std::size_t budgetFreed = budget.takePeak() - budget.used();
    std::size_t freed =
        std::max({peakInUse - info.uordblks, info.fordblks - lowestFree, budgetFreed});
    ConnectionLimits& limits = ConnectionLimits::instance();
    std::size_t closed = limits.peak() - limits.connections();
    if (freed < kTrimAfterFreedBytes && closed < kTrimAfterClosedConnections) return false;
    ::malloc_trim(0);
    limits.resetPeak();
    peakInUse = info.uordblks;
    lowestFree = ::mallinfo2().fordblks;
    return true;
}

asio::awaitable<void> memoryReturn() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kCheckInterval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::deferred));
        if (ec) co_return;
        trimIfWorthIt();
    }
}
