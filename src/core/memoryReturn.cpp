#include "core/memoryReturn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "core/memoryBudget.h"

namespace asio = boost::asio;

namespace {

constexpr auto kCheckInterval = std::chrono::seconds(2);

// The most the heap held in use at any check since the last trim.
std::size_t peakInUse = 0;

}  // namespace

bool trimIfWorthIt() {
    std::size_t inUse = ::mallinfo2().uordblks;
    peakInUse = std::max(peakInUse, inUse);
    // A burst between two checks is seen through the budget, which keeps its own peak.
    MemoryBudget& budget = MemoryBudget::instance();
    std::size_t budgetFreed = budget.takePeak() - budget.used();
    std::size_t freed = std::max(peakInUse - inUse, budgetFreed);
    if (freed < kTrimAfterFreedBytes) return false;
    ::malloc_trim(0);
    peakInUse = inUse;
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
