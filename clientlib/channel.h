#pragma once
// The client's half of an established session: sealing frames with its sending key and
// counter, opening the server's frames with its receiving key and counter.

#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/secret.h"
#include "core/Session.h"
#include "core/cryptography/handshakeSteps.h"
#include "network/client/packet.h"

namespace relay {

class Channel {
  public:
    explicit Channel(SessionKeys& keys);

    // A whole frame (length prefix and sealed packet) ready for the socket.
    Bytes sealFrame(typeOfMessage type, const PublicKey& key, std::span<const unsigned char> body);
    // Appends the frame to `out`: lets a caller gather several frames into one write.
    void appendFrame(Bytes& out, typeOfMessage type, const PublicKey& key,
                     std::span<const unsigned char> body);
    // Opens one frame body (without its length prefix). Uses up a nonce whatever the outcome;
    // empty when it does not open or does not decode.
    std::optional<Packet> openFrame(std::span<const unsigned char> sealed);

    const NonceCounter& sendCounter() const { return txCounter_; }
    const NonceCounter& receiveCounter() const { return rxCounter_; }

  private:
    SecretKey32 rx_;
    SecretKey32 tx_;
    NonceCounter rxCounter_{};
    NonceCounter txCounter_{};
    Bytes scratch_;
};

}  // namespace relay
