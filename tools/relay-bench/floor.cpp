/*
 * Times, on one thread's CPU clock, the sealing and opening of a frame body and the server's half
 * of a handshake. perCall repeats one operation until a CPU budget is used and returns the
 * average, and measureFloor fills a CryptoFloor with the three results.
 */
#include "floor.h"

#include <sodium.h>

#include <time.h>

#include <array>
#include <vector>

#include "clientlib/handshake.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/cryptography/transport.h"
#include "network/client/packet.h"

namespace bench {
namespace {

double threadSeconds() {
    timespec ts{};
    // This is CPU time of the calling thread only, so sleeps and other threads' work do not count.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `op` until it has used about `budget` seconds of CPU; the cost of one call.
template <typename Op>
double perCall(Op op, double budget = 0.3) {
    op();  // warm up
    double start = threadSeconds();
    std::size_t calls = 0;
    // The clock is read once per 64 calls, which spreads its cost thinly; with 0.3 s spent over
    // 3,000,000 calls the result is 1e-7 s.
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
    // The plaintext is the packet header plus the body, every byte 7; sealed has room for the tag
    // as well.
    std::vector<unsigned char> plain(kPacketHeaderSize + bodySize, 7);
    std::vector<unsigned char> sealed(plain.size() + kTagSize);
    floor.sealSeconds = perCall(
        [&] { sealInto(sealed.data(), plain.data(), plain.size(), nonce.data(), key.data()); });
    // This leaves sealed holding plain's ciphertext under this key and nonce, so each openInto in
    // the next loop checks a valid tag.
    sealInto(sealed.data(), plain.data(), plain.size(), nonce.data(), key.data());
    floor.openSeconds = perCall(
        [&] { openInto(plain.data(), sealed.data(), sealed.size(), nonce.data(), key.data()); });

    // The server's side of one handshake: open, verify, key pair, derive, box.
    relay::Identity server = relay::Identity::generate();
    auto serverKeys = ServerKeys::fromIdentity(server.publicKey, server.secretKey);
    if (!serverKeys) return floor;  // a fresh key always converts
    relay::Identity client = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    // The client's request is built once, outside the timing, so only the server's consumeRequest
    // and createReply are measured.
    RequestBytes request = relay::sealRequest(
        relay::signInitial(relay::makeInitial(client, kx.publicKey, actions::IRCCSERVER), client),
        serverKeys->kxPublic);
    floor.handshakeSeconds = perCall(
        [&] {
            auto consumed = consumeRequest(request, *serverKeys);
            // std::get throws if consumeRequest did not return an AcceptedRequest.
            createReply(std::get<AcceptedRequest>(consumed).initial, *serverKeys);
        },
        0.5);
    return floor;
}

}  // namespace bench
