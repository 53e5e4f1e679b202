/*
 * Counts places per address and in total. take checks the address's share first, then the pool,
 * and returns a Place that points at the address's map entry. A Place's release or destruction
 * calls giveBack_, which erases an entry whose count reaches zero, so counts_ holds only addresses
 * that still have places.
 */
#include "core/addressShare.h"

#include <utility>

std::optional<AddressShare::Place> AddressShare::take(const boost::asio::ip::address& address,
                                                      Refusal& why) {
    const AddressKey key = addressKey(address);
    auto found = counts_.find(key);
    // The share is checked first: with perAddress 2, an address holding 2 is refused as
    // addressFull even when the pool has room.
    if (perAddress_ != 0 && found != counts_.end() && found->second >= perAddress_) {
        why = Refusal::addressFull;
        return std::nullopt;
    }
    if (used_ >= total_) {
        why = Refusal::poolFull;
        return std::nullopt;
    }
    auto [entry, added] = counts_.try_emplace(key, 0);
    ++entry->second;
    ++used_;
    why = Refusal::none;
    // The pointer stays valid: unordered_map elements keep their address while other keys are
    // inserted.
    return Place(this, &*entry);
}

void AddressShare::giveBack_(Counts::value_type* entry) {
    --used_;
    if (--entry->second == 0) {
        const AddressKey key = entry->first;  // erasing destroys the element
        counts_.erase(key);
    }
}

AddressShare::Place::Place(Place&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

AddressShare::Place& AddressShare::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::exchange(other.pool_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

void AddressShare::Place::release() {
    // Both fields are nulled before giveBack_, so a second release, or a moved-from Place, gives
    // nothing back.
    if (entry_ != nullptr) std::exchange(pool_, nullptr)->giveBack_(std::exchange(entry_, nullptr));
}
