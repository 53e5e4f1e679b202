// The request decoder. The first byte picks what the rest is:
//   0: the raw 213 bytes off the wire;
//   1: any 165-byte plaintext, sealed to the server's key (past the box, into the checks);
//   2: any 101-byte Initial, signed by a test identity it is made to name, then sealed
//      (past the signature, into the proof and the reply).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/cryptography/handshakeSteps.h"
#include "core/serverKeys.h"

namespace {

struct Fixture {
    ServerKeys server;
    PublicKey clientPublic{};
    IdentitySecret clientSecret;

    static Fixture make() {
        if (sodium_init() < 0) __builtin_trap();
        unsigned char seed[32];
        std::memset(seed, 1, sizeof seed);
        PublicKey publicKey;
        IdentitySecret secretKey;
        crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed);
        auto keys = ServerKeys::fromIdentity(publicKey, secretKey);
        if (!keys) __builtin_trap();
        Fixture fixture{std::move(*keys), {}, {}};
        std::memset(seed, 2, sizeof seed);
        crypto_sign_seed_keypair(fixture.clientPublic.data(), fixture.clientSecret.data(), seed);
        return fixture;
    }
};

constexpr std::size_t kPlainSize = kRequestSize - crypto_box_SEALBYTES;
static_assert(kPlainSize == sizeof(InitialSigned));

void consume(const RequestBytes& request, const ServerKeys& keys) {
    auto result = consumeRequest(request, keys);
    if (const auto* accepted = std::get_if<AcceptedRequest>(&result)) {
        std::optional<CreatedReply> reply = createReply(accepted->initial, keys);
        (void)reply;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture = Fixture::make();
    if (size < 1) return 0;
    std::uint8_t mode = data[0] % 3;
    ++data, --size;
    RequestBytes request{};
    if (mode == 0) {
        std::memcpy(request.data(), data, std::min(size, request.size()));
    } else {
        unsigned char plain[kPlainSize] = {};
        std::memcpy(plain, data, std::min(size, sizeof plain));
        if (mode == 2) {
            std::memcpy(plain, fixture.clientPublic.data(), fixture.clientPublic.size());
            crypto_sign_detached(plain + sizeof(Initial), nullptr, plain, sizeof(Initial),
                                 fixture.clientSecret.data());
        }
        crypto_box_seal(request.data(), plain, sizeof plain, fixture.server.kxPublic.data());
    }
    consume(request, fixture.server);
    return 0;
}
