#pragma once
// Which bus payloads a node has taken already. Every node numbers what it publishes under
// an origin drawn at random when it starts; a payload captured on the bus and published
// again carries the same pair, so a node keeps, per origin, a sliding window over the
// sequence numbers it has taken, as WireGuard does for its data packets: a bitmap behind the
// highest number seen. What is older than the window, or in it already, is refused.
//
// Only payloads that opened under the cluster key may be offered: anyone can put bytes on
// the bus, and those must move no window. Origins come and go with processes, so the
// windows kept are capped and the one heard from least recently is forgotten first. What a
// window cannot know: a payload from before this process started, or from an origin it has
// forgotten, is taken once more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace cluster {

class ReplayWindow {
  public:
    static constexpr std::size_t kWordBits = 64;
    static constexpr std::size_t kRingWords = 64;
    // How far behind an origin's highest sequence number a payload may come: the ring less
    // the word the highest number sits in, so no word is reused while still inside it.
    static constexpr std::uint64_t kWindow = (kRingWords - 1) * kWordBits;
    // About 0.6 MB at most. Only the origins of running peers matter, and those are heard
    // from all the time.
    static constexpr std::size_t kMaxOrigins = 1024;

    explicit ReplayWindow(std::size_t maxOrigins = kMaxOrigins) : maxOrigins_(maxOrigins) {}

    // True the first time this pair is offered, unless it is too old; it is then recorded.
    bool accept(std::uint64_t origin, std::uint64_t sequence);
    std::size_t origins() const { return windows_.size(); }

  private:
    struct Window {
        std::uint64_t highest = 0;
        std::uint64_t lastUsed = 0;
        std::array<std::uint64_t, kRingWords> ring{};
        bool accept(std::uint64_t sequence);
    };

    Window& windowOf(std::uint64_t origin);
    void forgetLeastRecent();

    std::size_t maxOrigins_;
    std::uint64_t clock_ = 0;
    std::unordered_map<std::uint64_t, Window> windows_;
    // Payloads come in runs from one origin: the last one's window, found without hashing.
    std::uint64_t lastOrigin_ = 0;
    Window* last_ = nullptr;
};

}  // namespace cluster
