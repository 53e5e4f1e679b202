#include "floor.h"

#include <sodium.h>

#include <time.h>

#include <array>
#include <vector>

#include "client/handshake.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/cryptography/transport.h"
#include "network/client/packet.h"

namespace bench {
namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `op` until it has used about `budget` seconds of CPU; the cost of one call.
template <typename Op>
double perCall(Op op, double budget = 0.3) {
    op();  // warm up
    double start = threadSeconds();
    std::size_t calls = 0;
    while (threadSeconds() - start < budget) {
        for (int i = 0; i < 64; ++i) op();
        calls += 64;
    }
    return (threadSeconds() - start) / static_cast<double>(calls);
}

}  // namespace

CryptoFloor measureFloor(std::size_t bodySize) {
    CryptoFloor floor;
    std::array<unsigned char, 32> key;
    randombytes_buf(key.data(), key.size());
    std::array<unsigned char, 24> nonce{};
    std::vector<unsigned char> plain(kPacketHeaderSize + bodySize, 7);
    std::vector<unsigned char> sealed(plain.size() + kTagSize);
    floor.sealSeconds = perCall(
        [&] { sealInto(sealed.data(), plain.data(), plain.size(), nonce.data(), key.data()); });
    sealInto(sealed.data(), plain.data(), plain.size(), nonce.data(), key.data());
    floor.openSeconds = perCall(
        [&] { openInto(plain.data(), sealed.data(), sealed.size(), nonce.data(), key.data()); });

    // The server's side of one handshake: open, key pair, verify, derive, box.
    relay::Identity server = relay::Identity::generate();
    std::array<unsigned char, 32> serverPk, serverSk;
    if (crypto_sign_ed25519_pk_to_curve25519(serverPk.data(), server.publicKey.data()) != 0) {
        return floor;  // a fresh key always converts
    }
    crypto_sign_ed25519_sk_to_curve25519(serverSk.data(), server.secretKey.data());
    PublicKey serverKey;
    std::copy(serverPk.begin(), serverPk.end(), serverKey.begin());
    relay::Identity client = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    RequestBytes request = relay::sealRequest(
        relay::signInitial(relay::makeInitial(client, kx.publicKey, actions::IRCCSERVER), client),
        serverKey);
    floor.handshakeSeconds = perCall(
        [&] {
            auto opened = openRequest(request, serverPk.data(), serverSk.data());
            PublicKey ephemeralPk;
            SecretKey32 ephemeralSk;
            crypto_kx_keypair(ephemeralPk.data(), ephemeralSk.data());
            verifyRequest(*opened);
            SessionKeys keys;
            deriveServerSessionKeys(keys, ephemeralPk, ephemeralSk.data(), opened->initial.pubkey);
            ReplyBytes reply;
            sealReply(reply, ephemeralPk, opened->initial.pubkey, serverSk.data());
        },
        0.5);
    return floor;
}

}  // namespace bench
