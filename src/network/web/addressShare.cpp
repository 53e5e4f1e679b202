/*
 * Counts connections per peer address against a per-address cap and a pool total. take turns the
 * address into a 16-byte key, with IPv4 and v4-mapped IPv6 in the last four bytes, then checks
 * both limits. On success it returns a Place pointing at its map entry. Releasing the Place gives
 * its count back, and an address whose count reaches zero leaves the map.
 */
#include "network/web/addressShare.h"

#include <cstring>
#include <utility>

std::size_t AddressShare::KeyHash::operator()(const Key& key) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    // Mixes both 8-byte halves of the 16-byte key into one hash value.
    return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull));
}

std::optional<AddressShare::Place> AddressShare::take(const boost::asio::ip::address& address,
                                                      Refusal& why) {
    Key key{};
    // An IPv4 peer on a dual-stack socket counts as the same address as on an IPv4 one.
    const boost::asio::ip::address plain =
        address.is_v6() && address.to_v6().is_v4_mapped()
            ? boost::asio::ip::address(
                  boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()))
            : address;
    if (plain.is_v4()) {
        auto bytes = plain.to_v4().to_bytes();
        std::memcpy(key.data() + 12, bytes.data(), bytes.size());
    } else {
        auto bytes = plain.to_v6().to_bytes();
        std::memcpy(key.data(), bytes.data(), bytes.size());
    }
    auto found = counts_.find(key);
    // A per-address cap of 0 means no cap. The address is checked first, so an address at its cap
    // reports addressFull even when the pool is full too.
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
    // Place keeps a pointer into counts_. This relies on unordered_map elements keeping their
    // address when later insertions rehash the table.
    return Place(this, &*entry);
}

void AddressShare::giveBack_(Counts::value_type* entry) {
    --used_;
    if (--entry->second == 0) {
        const Key key = entry->first;  // erasing destroys the element
        counts_.erase(key);
    }
}

AddressShare::Place::Place(Place&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

AddressShare::Place& AddressShare::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // Gives back this Place's own count before taking over the other's, so reassigning a held
        // Place does not keep its slot taken.
        release();
        pool_ = std::exchange(other.pool_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

void AddressShare::Place::release() {
    if (entry_ != nullptr) std::exchange(pool_, nullptr)->giveBack_(std::exchange(entry_, nullptr));
}
