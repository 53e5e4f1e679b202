#include "core/connectionLimits.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace asio = boost::asio;

namespace {

// Descriptors pseudo-IRC sessions leave for logins: a tenth of those available for
// connections.
std::size_t reserveFor(std::size_t available) {
    return available / 10;
}

// Descriptors the process holds besides connections (standard streams, the listener, the
// loop's own), counted when the limits are set, with room for a few more (the metrics
// listener and its scrapes, the account file being written).
std::size_t descriptorsInUse() {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count + 4;
}

}  // namespace

ConnectionLimits& ConnectionLimits::instance() {
    static ConnectionLimits limits;
    return limits;
}

void ConnectionLimits::configure(std::size_t handshakes, std::size_t perAddress,
                                 std::size_t descriptors) {
    handshakeCap_ = handshakes;
    perAddress_.setPerAddress(perAddress);
    std::size_t inUse = descriptorsInUse();
    descriptors_ = descriptors > inUse ? descriptors - inUse : 0;
    reserve_ = reserveFor(descriptors_);
}

void ConnectionLimits::attach(asio::io_context& loop) {
    room_.emplace(loop, asio::steady_timer::time_point::max());
}

std::optional<ConnectionLimits::Slot> ConnectionLimits::admit(const asio::ip::address& address) {
    AddressShare::Refusal why{};
    std::optional<Slot> slot = perAddress_.take(address, why);
    peakConnections_ = std::max(peakConnections_, connections());
    return slot;
}

void ConnectionLimits::handshakeEnded() {
    bool wasFull = handshakesFull();
    --handshakes_;
    if (wasFull && !handshakesFull() && room_) room_->cancel();
}

asio::awaitable<void> ConnectionLimits::waitForHandshakeRoom() {
    // The timer never expires by itself: a handshake that ends below the cap cancels it.
    while (handshakesFull() && room_) co_await room_->async_wait(asio::as_tuple(asio::deferred));
}
