#pragma once
// One process-wide budget for what the relay holds on behalf of slow recipients: message
// bodies (each counted once, however many sessions share it), the queue entries that point
// at them and the sealed batches being written. Above the high-water mark the read loops
// stop reading, so TCP pushes back on whoever is sending; below the low-water mark they
// read again. Only the loop's thread uses it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class MemoryBudget {
  public:
    static MemoryBudget& instance();
    MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The default: an eighth of physical memory, between 64 MiB and 1 GiB.
    static std::size_t defaultLimit();
    void setLimit(std::size_t bytes);
    std::size_t limit() const { return high_; }
    // Reading resumes once what is used falls to this.
    std::size_t resumeMark() const { return low_; }

    // Called every second while a pause lasts: the server ends recipients that have
    // stopped reading and, while that is not enough, those that hold the most, whose
    // queues would otherwise hold the budget for as long as they take to drain.
    void onPaused(std::function<void()> whilePaused) { whilePaused_ = std::move(whilePaused); }
    void attach(boost::asio::io_context& loop);

    void charge(std::size_t bytes) {
        used_ += bytes;
        if (used_ > peak_) peak_ = used_;
        if (!paused_ && used_ >= high_) pause_();
    }
    void release(std::size_t bytes) {
        used_ -= bytes;
        if (paused_ && used_ <= low_) resume_();
    }

    std::size_t used() const { return used_; }
    bool paused() const { return paused_; }
    std::uint64_t pauses() const { return pauses_; }
    // The most used since the last call; starts again from what is used now.
    std::size_t takePeak() { return std::exchange(peak_, used_); }

    // Returns at once when not paused; otherwise when the pause ends.
    boost::asio::awaitable<void> waitUntilOpen();

  private:
    void pause_();
    void armSweep_();
    void resume_();

    std::size_t used_ = 0;
    std::size_t peak_ = 0;
    std::size_t high_ = 0;
    std::size_t low_ = 0;
    std::uint64_t pauses_ = 0;
    bool paused_ = false;
    // Every paused read loop waits on this one timer; cancelling it wakes them all.
    std::optional<boost::asio::steady_timer> gate_;
    std::optional<boost::asio::steady_timer> sweep_;
    std::function<void()> whilePaused_;
};
