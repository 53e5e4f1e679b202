#pragma once
// Bus messages on their way from the library's delivery thread to the loop. They are packed
// one after another into a buffer that the loop swaps out and reads in one go: one hand-off
// per batch rather than per message, and, once the two buffers have grown to the traffic,
// no allocation per message on either thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "common/bytes.h"

namespace cluster {

class BusArrivals {
  public:
    using Each = std::function<void(std::uintptr_t generation, std::string_view subject,
                                    std::span<const unsigned char> payload)>;

    // Beyond this much waiting, the loop is far behind: further messages are dropped.
    static constexpr std::size_t kMaxWaitingBytes = 64 << 20;

    // Any thread. True when the buffer was empty, so the loop must be told.
    bool add(std::uintptr_t generation, std::string_view subject,
             std::span<const unsigned char> payload);
    // The loop's thread: every message waiting now, in the order added, each once. When
    // `each` throws, the rest are still handed out and the first exception is rethrown
    // after them. Returns how many were dropped since the last call that returned.
    std::uint64_t drain(const Each& each);

  private:
    static constexpr std::size_t kHeaderSize = sizeof(std::uintptr_t) + 2 * sizeof(std::uint32_t);
    // A buffer this large after a burst is given back rather than kept for the next.
    static constexpr std::size_t kKeptCapacity = 1 << 20;

    std::mutex mutex_;
    Bytes waiting_;
    std::uint64_t dropped_ = 0;
    Bytes reading_;  // the loop's
};

}  // namespace cluster
