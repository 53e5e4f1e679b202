/*
 * Rebuilds fixed test registrations from an index alone. Each index gets an Ed25519 identity and
 * an X25519 key-exchange pair, both derived from hashed seed text. The proof stored for that index
 * goes into a register record built from them. provenRegistration then signs the record with the
 * same identity, seals it to the server's key and returns the bytes together with the key-exchange
 * pair. Nothing is cached: each call derives everything again, and the same index always gives the
 * same result.
 */
#include "support/provenRegistrations.h"

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>

#include "clientlib/handshake.h"
#include "common/hex.h"

namespace {

// Found by ProvenRegistrations.DISABLED_FindProofs (run it with
// --gtest_also_run_disabled_tests to make them again).
constexpr std::array<const char*, kProvenRegistrations> kProofs{
    "0d4ed600000000000d64b2f6b5dd9d13b5c853104b5655e3d34af6557d875d03",
    "b4195d0000000000c9cf131f558ded47507c727f2e1a32bd7c1451f6332c75c4",
    "a32b3d0000000000cd270fdc53ce99380115639a5d8ead258d0d5322ca541d68",
    "a801760200000000c62d8ad6b4cc967e3bf0fd806d33e44d17bda1195da31867",
    "3ea6f001000000008b236a08408771668efd8c5643c3e3172b05315d52695bd5",
    "5c3b340000000000345f3ba658fa536a63f0bdd36c074dc8a1d2c9ef09d3083d",
    "539c3100000000001c2df7297612633e06ced4ebe51610bf542255acd2f28d38",
    "1b938b000000000002f73e87bdc898a9d0733cda0a514372963144f4605e8f3f",
};

// Unkeyed BLAKE2b of the text, 32 bytes. For example, seed("kx", 3) hashes "relay test kx 3", so
// the identity and the key exchange of one index never share a seed.
std::array<unsigned char, 32> seed(const char* what, std::size_t index) {
    const std::string text = std::string("relay test ") + what + " " + std::to_string(index);
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    return out;
}

relay::KeyExchange provenKeyExchange(std::size_t index) {
    relay::KeyExchange kx;
    crypto_kx_seed_keypair(kx.publicKey.data(), kx.secretKey.data(), seed("kx", index).data());
    return kx;
}

}  // namespace

relay::Identity provenIdentity(std::size_t index) {
    // Only this function checks the bound; provenKeyExchange does not, and kProofs.at throws the
    // same exception type for an index past the table.
    if (index >= kProvenRegistrations) throw std::out_of_range("no proven registration");
    relay::Identity identity;
    crypto_sign_seed_keypair(identity.publicKey.data(), identity.secretKey.data(),
                             seed("identity", index).data());
    return identity;
}

Initial provenInitial(std::size_t index) {
    Initial initial = relay::makeInitial(provenIdentity(index), provenKeyExchange(index).publicKey,
                                         actions::REGISTER);
    // The proof is copied in unchanged, so it only fits a record built exactly as the line above
    // builds it, from the same seeds and action.
    hex::decodeExact(kProofs.at(index), initial.proofOfWork);
    return initial;
}

relay::PreparedRequest provenRegistration(std::size_t index, const PublicKey& serverKey) {
    relay::PreparedRequest prepared;
    // The whole pair is kept, secret half included, because its public half is the one placed in
    // the sealed request.
    prepared.kx = provenKeyExchange(index);
    prepared.bytes = relay::sealRequest(
        relay::signInitial(provenInitial(index), provenIdentity(index)), serverKey);
    return prepared;
}
