/*
 * Turns an address into a 16-byte key and hashes it. IPv4 and IPv4-mapped IPv6 addresses fill the
 * last four bytes, leaving twelve zeros; any other IPv6 address fills all sixteen.
 */
#include "core/addressKey.h"

#include <cstdint>
#include <cstring>

AddressKey addressKey(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    AddressKey key{};
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    if (address.is_v4() || mapped) {
        const auto bytes = mapped ? ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_bytes()
                                  : address.to_v4().to_bytes();
        std::memcpy(key.data() + 12, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(key.data(), bytes.data(), bytes.size());
    }
    return key;
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const noexcept {
    std::uint64_t a, b;
    // memcpy reads the two halves without any alignment requirement on the array.
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull));
}
