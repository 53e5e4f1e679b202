#pragma once
// What the protocol's own cryptography costs on this machine: the floor under the server's
// cost per delivery and per handshake, measured in the same run.

#include <cstddef>

namespace bench {

struct CryptoFloor {
    double sealSeconds = 0;       // one frame body sealed (packet of 37 + size bytes)
    double openSeconds = 0;       // one frame body opened
    double handshakeSeconds = 0;  // the server's libsodium calls for one handshake
};

CryptoFloor measureFloor(std::size_t bodySize);

}  // namespace bench
