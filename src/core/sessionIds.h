#pragma once
// Session ids: increasing from 1, never given twice while the earlier holder is alive,
// even once the 32-bit counter has come round.

#include <cstdint>

class SessionIds {
  public:
    explicit SessionIds(std::uint32_t first = 1) : next_(first) {}

    // The next id for which `inUse(id)` is false.
    template <typename InUse>
    std::uint32_t take(InUse&& inUse) {
        while (inUse(next_)) ++next_;
        return next_++;
    }

  private:
    std::uint32_t next_;
};
