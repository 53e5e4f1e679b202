#pragma once
// Gives memory freed after a burst back to the system. glibc returns only the top of its
// heap by itself; the free pages between live blocks (a burst's bodies and batches, closed
// connections' state) stay resident until malloc_trim walks the heap and releases them.
// A check every few seconds trims once the heap, or the memory budget, holds at least
// kTrimAfterFreedBytes less than at its peak since the last trim, or a few hundred
// connections have ended since then: after a burst, not during steady load. The check reads the
// allocator's statistics and costs microseconds.

#include <boost/asio/awaitable.hpp>

#include <cstddef>

// Freed bytes that make a trim worth its walk over the heap.
constexpr std::size_t kTrimAfterFreedBytes = 1024 * 1024;

// True when malloc_trim ran.
bool trimIfWorthIt();

boost::asio::awaitable<void> memoryReturn();
