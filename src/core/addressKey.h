#pragma once
// A source address as a fixed-size key for counts per address: an IPv4 peer is the same key
// whether it came to an IPv4 socket or, mapped into IPv6, to a dual-stack one.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>

using AddressKey = std::array<unsigned char, 16>;

AddressKey addressKey(const boost::asio::ip::address& address);

struct AddressKeyHash {
    std::size_t operator()(const AddressKey& key) const noexcept;
};
