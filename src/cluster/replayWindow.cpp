#include "cluster/replayWindow.h"

#include <algorithm>

namespace cluster {

bool ReplayWindow::Window::accept(std::uint64_t sequence) {
    if (sequence < highest && highest - sequence > kWindow) return false;
    std::uint64_t index = sequence / kWordBits;
    if (sequence > highest) {
        // The words the window slides over held numbers a whole ring behind: cleared.
        std::uint64_t current = highest / kWordBits;
        std::uint64_t advance = std::min<std::uint64_t>(index - current, kRingWords);
        for (std::uint64_t i = 1; i <= advance; ++i) ring[(current + i) % kRingWords] = 0;
        highest = sequence;
    }
    std::uint64_t& word = ring[index % kRingWords];
    std::uint64_t bit = std::uint64_t{1} << (sequence % kWordBits);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
}

bool ReplayWindow::accept(std::uint64_t origin, std::uint64_t sequence) {
    Window& window = windowOf(origin);
    if (!window.accept(sequence)) return false;
    window.lastUsed = ++clock_;
    return true;
}

ReplayWindow::Window& ReplayWindow::windowOf(std::uint64_t origin) {
    if (last_ != nullptr && lastOrigin_ == origin) return *last_;
    auto it = windows_.find(origin);
    if (it == windows_.end()) {
        if (windows_.size() >= maxOrigins_) forgetLeastRecent();
        it = windows_.emplace(origin, Window{}).first;
    }
    lastOrigin_ = origin;
    last_ = &it->second;  // elements of an unordered_map stay where they are
    return *last_;
}

// A scan, but only when an origin not seen before arrives while the table is full.
void ReplayWindow::forgetLeastRecent() {
    auto oldest = std::min_element(windows_.begin(), windows_.end(), [](auto& a, auto& b) {
        return a.second.lastUsed < b.second.lastUsed;
    });
    if (oldest == windows_.end()) return;
    if (&oldest->second == last_) last_ = nullptr;
    windows_.erase(oldest);
}

}  // namespace cluster
