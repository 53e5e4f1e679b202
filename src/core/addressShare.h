#pragma once
// A bounded pool of places (connections, connections not yet upgraded, TLS handshakes under
// way) in which each source address has a share: a crowd from one address fills its own
// share, never the whole pool, so it cannot keep anyone else out. Only the loop's thread
// uses it.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/addressKey.h"

class AddressShare {
    using Counts = std::unordered_map<AddressKey, std::uint32_t, AddressKeyHash>;

  public:
    AddressShare(std::size_t total, std::size_t perAddress)
        : total_(total), perAddress_(perAddress) {}
    // 0: no share per address (where every connection comes through one proxy).
    void setPerAddress(std::size_t perAddress) { perAddress_ = perAddress; }
    AddressShare(const AddressShare&) = delete;
    AddressShare& operator=(const AddressShare&) = delete;

    // One place, given back when it goes.
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        ~Place() { release(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        void release();

      private:
        friend class AddressShare;
        Place(AddressShare* pool, Counts::value_type* entry) : pool_(pool), entry_(entry) {}
        AddressShare* pool_ = nullptr;
        Counts::value_type* entry_ = nullptr;  // elements keep their address across rehashing
    };

    enum class Refusal { none, addressFull, poolFull };
    // A place for `address`, or why there is none.
    std::optional<Place> take(const boost::asio::ip::address& address, Refusal& why);

    std::size_t used() const { return used_; }
    std::size_t perAddress() const { return perAddress_; }

  private:
    void giveBack_(Counts::value_type* entry);

    Counts counts_;
    std::size_t used_ = 0;
    std::size_t total_;
    std::size_t perAddress_;
};
