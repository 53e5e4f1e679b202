#include <gtest/gtest.h>

#include <cstring>

#include "client/handshake.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/cryptography/proofOfWork.h"
#include "core/serverState.h"

namespace {

// A server's long-term X25519 pair, derived the way the server derives its own.
struct ServerKeys {
    PublicKey publicKey{};
    std::array<unsigned char, 32> secretKey{};
    ServerKeys() {
        relay::Identity identity = relay::Identity::generate();
        auto pair = deriveKeyExchangePair(identity.publicKey.data(), identity.secretKey.data());
        publicKey = pair->publicKey;
        secretKey = pair->secretKey;
    }
};

}  // namespace

TEST(HandshakeRecords, LayoutMatchesTheWire) {
    Initial initial{};
    initial.action = actions::REGISTER;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&initial);
    EXPECT_EQ(bytes[100], 1);
    EXPECT_EQ(kRequestSize, 213u);
    EXPECT_EQ(kReplySize, 76u);
}

TEST(Handshake, ClientAndServerAgreeOnKeysAndReply) {
    ServerKeys server;
    relay::Identity identity = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    Initial initial = relay::makeInitial(identity, kx.publicKey, actions::LOGIN);
    RequestBytes request =
        relay::sealRequest(relay::signInitial(initial, identity), server.publicKey);

    auto opened = openRequest(request, server.publicKey.data(), server.secretKey.data());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(verifyRequest(*opened));
    EXPECT_EQ(opened->initial.signPublicKey, identity.publicKey);

    relay::KeyExchange ephemeral = relay::KeyExchange::generate();
    SessionKeys serverKeys;
    ASSERT_TRUE(deriveServerSessionKeys(serverKeys, ephemeral.publicKey, ephemeral.secretKey.data(),
                                        opened->initial.pubkey));
    ReplyBytes reply;
    ASSERT_TRUE(
        sealReply(reply, ephemeral.publicKey, opened->initial.pubkey, server.secretKey.data()));

    auto response = relay::openReply(reply, server.publicKey, kx);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->pubkey, ephemeral.publicKey);
    EXPECT_EQ(response->acceptVersion, (std::array<unsigned char, 4>{0, 0, 0, 1}));

    SessionKeys clientKeys;
    ASSERT_TRUE(relay::deriveClientSessionKeys(clientKeys, kx, response->pubkey));
    EXPECT_EQ(0, std::memcmp(clientKeys.tx.data(), serverKeys.rx.data(), 32));
    EXPECT_EQ(0, std::memcmp(clientKeys.rx.data(), serverKeys.tx.data(), 32));

    ReplyBytes second;
    sealReply(second, ephemeral.publicKey, opened->initial.pubkey, server.secretKey.data());
    EXPECT_NE(0, std::memcmp(reply.data(), second.data(), kReplyNonceSize)) << "fresh nonce";
}

TEST(Handshake, RejectsForeignSealsAndBadSignatures) {
    ServerKeys server, other;
    relay::Identity identity = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    Initial initial = relay::makeInitial(identity, kx.publicKey, actions::LOGIN);
    InitialSigned signedRequest = relay::signInitial(initial, identity);

    RequestBytes foreign = relay::sealRequest(signedRequest, other.publicKey);
    EXPECT_FALSE(openRequest(foreign, server.publicKey.data(), server.secretKey.data()));

    // Any of the 101 signed bytes changed, action and version included, breaks the signature.
    for (std::size_t offset : {0u, 40u, 70u, 96u, 100u}) {
        InitialSigned altered = signedRequest;
        reinterpret_cast<unsigned char*>(&altered.initial)[offset] ^= 1;
        EXPECT_FALSE(verifyRequest(altered)) << offset;
    }
    // A signature over the whole record with `sign` zeroed is not a signature over `initial`.
    InitialSigned wrongScope{};
    wrongScope.initial = initial;
    crypto_sign_ed25519_detached(wrongScope.sign.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(&wrongScope),
                                 kInitialSignedSize, identity.secretKey.data());
    EXPECT_FALSE(verifyRequest(wrongScope));
}

TEST(ProofOfWork, FoundProofHoldsOnlyForItsRecord) {
    relay::Identity identity = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    Initial initial = relay::makeInitial(identity, kx.publicKey, actions::REGISTER);
    EXPECT_FALSE(proofOfWortk(initial));  // fails but for a 1 in 2^24 chance
    ASSERT_TRUE(relay::findProofOfWork(initial, 2));
    EXPECT_TRUE(proofOfWortk(initial));
    EXPECT_TRUE(proofOfWortk(initial)) << "same answer every time";
    for (std::size_t offset : {96u, 63u, 100u}) {
        Initial altered = initial;
        reinterpret_cast<unsigned char*>(&altered)[offset] ^= 1;
        EXPECT_FALSE(proofOfWortk(altered)) << offset;
    }
}

TEST(ProofOfWork, SearchCanBeCancelled) {
    relay::Identity identity = relay::Identity::generate();
    Initial initial = relay::makeInitial(identity, PublicKey{}, actions::REGISTER);
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(relay::findProofOfWork(initial, 2, {}, &cancel));
}
