#pragma once
// What a receiver remembers of the personal messages it accepted, to refuse one delivered
// again: per sending device of each account, the counters it has taken. No I/O here;
// MessageCounters keeps it in a file.
//
// Memory is bounded whoever writes: contacts keep their state (a few devices each), and
// everyone else shares a small pool where the device heard from least recently is
// forgotten first. A forgotten device's old messages would be taken again, which only a
// stranger's sending from more devices than the pool holds can bring about.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace relay {

// One sending device of one account.
struct DeviceKey {
    PublicKey sender{};
    std::uint64_t device = 0;
    auto operator<=>(const DeviceKey&) const = default;
};

// The counters taken from one device. Each is taken once, in any order among the last
// kRecent taken; below those, nothing is (two processes of one device may deliver a little
// out of order, but never that far). Counters are clock readings, far apart, so the recent
// ones are kept as values rather than as bits of a bitmap.
class CounterWindow {
  public:
    static constexpr std::size_t kRecent = 16;

    // True, and remembered, when `counter` was not taken before.
    bool accept(std::uint64_t counter);
    // Refuses `floor` and everything below: what an earlier process took.
    void raiseFloor(std::uint64_t floor);
    std::uint64_t highest() const { return highest_; }

  private:
    std::uint64_t floor_ = 0;                      // taken, or too old to tell
    std::uint64_t highest_ = 0;                    // the newest taken, or the floor
    std::array<std::uint64_t, kRecent> recent_{};  // taken, above the floor
    std::size_t count_ = 0;
};

class ReceiveState {
  public:
    // A contact who sends from many devices cannot push out the others' state.
    static constexpr std::size_t kDevicesPerContact = 8;
    // Far above any real address book (the contacts file holds at most 1 MiB).
    static constexpr std::size_t kContactDevices = 16384;
    // Strangers are anyone with a key: enough for the ones a person actually hears from.
    static constexpr std::size_t kStrangerDevices = 1024;

    explicit ReceiveState(std::set<PublicKey> contacts = {});

    bool accept(const DeviceKey& key, std::uint64_t counter);
    void raiseFloor(const DeviceKey& key, std::uint64_t floor);
    // 0 for a device not known.
    std::uint64_t highest(const DeviceKey& key) const;
    std::size_t size() const { return entries_.size(); }
    // Every device known with its highest counter, least recently heard from first.
    std::vector<std::pair<DeviceKey, std::uint64_t>> byRecency() const;

  private:
    struct Entry {
        CounterWindow window;
        std::uint64_t used = 0;
    };
    using ByUse = std::map<std::uint64_t, DeviceKey>;
    CounterWindow& touch(const DeviceKey& key);
    void makeRoomFor(const DeviceKey& key);
    void forget(DeviceKey key);

    std::set<PublicKey> contacts_;
    std::map<DeviceKey, Entry> entries_;
    ByUse contactsByUse_;
    ByUse strangersByUse_;
    std::uint64_t uses_ = 0;
};

}  // namespace relay
