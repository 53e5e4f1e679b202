/*
 * Sets the budget's limit and drives its pause. A charge that reaches the high mark pauses
 * reading, and a sweep timer calls the onPaused handler every second while the pause lasts. A
 * release down to the low mark resumes by cancelling the gate that the read loops wait on. Before
 * attach there are no timers, so pauses are still counted but nothing waits or sweeps.
 */
#include "core/memoryBudget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSmallestDefault = std::size_t{64} << 20;
constexpr std::size_t kLargestDefault = std::size_t{1} << 30;
constexpr auto kSweepInterval = std::chrono::seconds(1);

}  // namespace

MemoryBudget& MemoryBudget::instance() {
    static MemoryBudget budget;
    return budget;
}

MemoryBudget::MemoryBudget() {
    setLimit(defaultLimit());
}

std::size_t MemoryBudget::defaultLimit() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    // If either sysconf call fails the result is 0, which the clamp lifts to 64 MiB; 16 GiB of RAM
    // gives 2 GiB, which is capped at 1 GiB.
    std::size_t physical = pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) *
                                                           static_cast<std::size_t>(pageSize)
                                                     : 0;
    return std::clamp(physical / 8, kSmallestDefault, kLargestDefault);
}

void MemoryBudget::setLimit(std::size_t bytes) {
    high_ = bytes;
    // Dividing before multiplying keeps the product in range; 1 GiB gives a resume mark of 768
    // MiB.
    low_ = bytes / 4 * 3;
}

void MemoryBudget::attach(asio::io_context& loop) {
    gate_.emplace(loop, asio::steady_timer::time_point::max());
    sweep_.emplace(loop);
}

void MemoryBudget::pause_() {
    paused_ = true;
    ++pauses_;
    armSweep_();
}

void MemoryBudget::armSweep_() {
    if (!sweep_ || !whilePaused_) return;
    sweep_->expires_after(kSweepInterval);
    sweep_->async_wait([this](boost::system::error_code ec) {
        // A cancel from resume_ arrives as an error and ends the cycle; the timer is armed again
        // only if the pause outlasts the handler.
        if (ec || !paused_) return;
        whilePaused_();
        if (paused_) armSweep_();
    });
}

void MemoryBudget::resume_() {
    paused_ = false;
    if (gate_) gate_->cancel();
    if (sweep_) sweep_->cancel();
}

asio::awaitable<void> MemoryBudget::waitUntilOpen() {
    // The gate never expires by itself: only a resume cancels the waits on it.
    while (paused_ && gate_) co_await gate_->async_wait(asio::as_tuple(asio::deferred));
}
