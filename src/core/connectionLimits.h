#pragma once
// Caps on connections, so that no one source and no flood of half-open handshakes can take
// every descriptor: handshakes in progress (above the cap the listener stops accepting, and
// the kernel's backlog holds the rest), connections per source address (pending and
// established), and a reserve of descriptors that pseudo-IRC sessions, which need no
// account, may not take: registered users can still log in when they run short.
// Only the loop's thread uses it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/addressShare.h"

class ConnectionLimits {
  public:
    static ConnectionLimits& instance();

    // Zero means no cap. `descriptors` is the process's limit on open files.
    void configure(std::size_t handshakes, std::size_t perAddress, std::size_t descriptors);
    void attach(boost::asio::io_context& loop);

    // One connection's place under the caps, held for its whole life (handshake, then
    // session); letting it go makes room for another.
    using Slot = AddressShare::Place;

    // A slot for a connection from `address`, or nothing when that address is at its cap.
    std::optional<Slot> admit(const boost::asio::ip::address& address);

    // Handshakes in progress: counted from accept until the session starts or is refused.
    void handshakeStarted() { ++handshakes_; }
    void handshakeEnded();
    bool handshakesFull() const { return handshakeCap_ != 0 && handshakes_ >= handshakeCap_; }
    boost::asio::awaitable<void> waitForHandshakeRoom();

    // False when addresses mean nothing (connections_per_address = 0: behind a proxy).
    bool capsPerAddress() const { return perAddress_.perAddress() != 0; }

    // True when the connections open leave less than the reserve of descriptors.
    bool descriptorsShort() const { return connections() + reserve_ >= descriptors_; }

    std::size_t connections() const { return perAddress_.used(); }
    // The most connections open at once since the last resetPeak().
    std::size_t peak() const { return peakConnections_; }
    void resetPeak() { peakConnections_ = connections(); }
    std::size_t handshakes() const { return handshakes_; }

  private:
    AddressShare perAddress_{SIZE_MAX, 1024};
    std::size_t handshakeCap_ = 4096;
    std::size_t handshakes_ = 0;
    std::size_t peakConnections_ = 0;
    std::size_t descriptors_ = SIZE_MAX;
    std::size_t reserve_ = 0;
    std::optional<boost::asio::steady_timer> room_;
};
