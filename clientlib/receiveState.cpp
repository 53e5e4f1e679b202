/*
 * Keeps one counter window per sending device and bounds how many are kept. touch() creates or
 * refreshes an entry and stamps it with a growing use number, indexed in one of two recency maps
 * depending on whether the sender is a contact. makeRoomFor() evicts the least recently used entry
 * of the right group before a new one is added.
 */
#include "clientlib/receiveState.h"

#include <algorithm>
#include <limits>

namespace relay {

bool CounterWindow::accept(std::uint64_t counter) {
    auto end = recent_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (counter <= floor_ || std::find(recent_.begin(), end, counter) != end) return false;
    highest_ = std::max(highest_, counter);
    if (count_ < kRecent) {
        recent_[count_++] = counter;
        return true;
    }
    // With the window full of 101 to 116 and floor 0: 200 pushes 101 into the floor (now 101) and
    // takes its slot, while 50 instead becomes the floor itself and takes no slot.
    auto oldest = std::min_element(recent_.begin(), end);
    floor_ = std::min(*oldest, counter);
    *oldest = std::max(*oldest, counter);
    return true;
}

void CounterWindow::raiseFloor(std::uint64_t floor) {
    floor_ = std::max(floor_, floor);
    highest_ = std::max(highest_, floor_);
    auto end = recent_.begin() + static_cast<std::ptrdiff_t>(count_);
    // remove_if compacts the survivors to the front; slots past count_ are ignored.
    count_ = static_cast<std::size_t>(
        std::remove_if(recent_.begin(), end, [&](std::uint64_t c) { return c <= floor_; }) -
        recent_.begin());
}

ReceiveState::ReceiveState(std::set<PublicKey> contacts) : contacts_(std::move(contacts)) {}

bool ReceiveState::accept(const DeviceKey& key, std::uint64_t counter) {
    return touch(key).accept(counter);
}

void ReceiveState::raiseFloor(const DeviceKey& key, std::uint64_t floor) {
    touch(key).raiseFloor(floor);
}

std::uint64_t ReceiveState::highest(const DeviceKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.window.highest();
}

std::vector<std::pair<DeviceKey, std::uint64_t>> ReceiveState::byRecency() const {
    std::vector<std::pair<std::uint64_t, const DeviceKey*>> order;
    order.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) order.emplace_back(entry.used, &key);
    std::sort(order.begin(), order.end());
    std::vector<std::pair<DeviceKey, std::uint64_t>> out;
    out.reserve(order.size());
    for (const auto& [used, key] : order) out.emplace_back(*key, highest(*key));
    return out;
}

CounterWindow& ReceiveState::touch(const DeviceKey& key) {
    ByUse& byUse = contacts_.contains(key.sender) ? contactsByUse_ : strangersByUse_;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        makeRoomFor(key);
        it = entries_.emplace(key, Entry{}).first;
    } else {
        byUse.erase(it->second.used);
    }
    // Use numbers never repeat, so they key the recency maps without collisions, and their order
    // is age.
    it->second.used = ++uses_;
    byUse.emplace(it->second.used, key);
    return it->second.window;
}

void ReceiveState::makeRoomFor(const DeviceKey& key) {
    if (!contacts_.contains(key.sender)) {
        if (strangersByUse_.size() >= kStrangerDevices) forget(strangersByUse_.begin()->second);
        return;
    }
    // The sender's devices are adjacent in the map: find its least recently used one.
    auto first = entries_.lower_bound({key.sender, 0});
    std::size_t devices = 0;
    const DeviceKey* stalest = nullptr;
    std::uint64_t stalestUse = std::numeric_limits<std::uint64_t>::max();
    for (auto it = first; it != entries_.end() && it->first.sender == key.sender; ++it) {
        ++devices;
        if (it->second.used < stalestUse) {
            stalestUse = it->second.used;
            stalest = &it->first;
        }
    }
    // A contact at 8 devices loses its own stalest one; otherwise, once 16384 contact devices are
    // held, the oldest among all contacts goes.
    if (devices >= kDevicesPerContact) {
        forget(*stalest);
    } else if (contactsByUse_.size() >= kContactDevices) {
        forget(contactsByUse_.begin()->second);
    }
}

// Takes the key by value because callers pass references into map nodes that this method erases.
void ReceiveState::forget(DeviceKey key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    ByUse& byUse = contacts_.contains(key.sender) ? contactsByUse_ : strangersByUse_;
    byUse.erase(it->second.used);
    entries_.erase(it);
}

}  // namespace relay
