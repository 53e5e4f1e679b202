/*
 * Tests the handshake records and the checks made on them. A client builds an Initial with
 * makeInitial, signs it, and seals it to the server's key-exchange key; consumeRequest opens and
 * verifies it, returning either the accepted request or a rejection reason. createReply answers an
 * accepted Initial with a boxed reply and server-side session keys, and the client opens the reply
 * and derives the matching keys from it. The proof of work a registration needs is found with
 * findProofOfWork and checked with proofOfWortk.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "clientlib/handshake.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/cryptography/proofOfWork.h"
#include "core/serverKeys.h"

#include <optional>
#include <variant>

namespace {

// A server's keys, built the way the server builds its own.
ServerKeys makeServerKeys() {
    // Keys for a freshly generated identity, made from its public and secret key pair.
    relay::Identity identity = relay::Identity::generate();
    return std::move(*ServerKeys::fromIdentity(identity.publicKey, identity.secretKey));
}

// The opened Initial when the request was accepted, otherwise null, so a test can ASSERT on it.
const Initial* accepted(const std::variant<AcceptedRequest, RequestRejection>& consumed) {
    const auto* request = std::get_if<AcceptedRequest>(&consumed);
    return request ? &request->initial : nullptr;
}

// The opposite view: the rejection reason, or nullopt when the request was accepted, so comparing
// with nullopt means accepted.
std::optional<RequestRejection> rejection(
    const std::variant<AcceptedRequest, RequestRejection>& consumed) {
    if (const auto* r = std::get_if<RequestRejection>(&consumed)) return *r;
    return std::nullopt;
}

}  // namespace

TEST(HandshakeRecords, LayoutMatchesTheWire) {
    Initial initial{};
    initial.action = actions::REGISTER;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&initial);
    // The action byte sits at offset 100 of the record, and REGISTER is stored there as 1.
    EXPECT_EQ(bytes[100], 1);
    // Both sizes are fixed on the wire: 213 bytes for a request, 76 for a reply.
    EXPECT_EQ(kRequestSize, 213u);
    EXPECT_EQ(kReplySize, 76u);
}

TEST(Handshake, ClientAndServerAgreeOnKeysAndReply) {
    ServerKeys server = makeServerKeys();
    relay::Identity identity = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    Initial initial = relay::makeInitial(identity, kx.publicKey, actions::LOGIN);
    RequestBytes request =
        relay::sealRequest(relay::signInitial(initial, identity), server.kxPublic);

    auto consumed = consumeRequest(request, server);
    const Initial* opened = accepted(consumed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->signPublicKey, identity.publicKey);
    EXPECT_EQ(opened->action, actions::LOGIN);

    auto reply = createReply(*opened, server);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->boxed);
    auto response = relay::openReply(reply->bytes, server.kxPublic, kx);
    ASSERT_TRUE(response);
    // Version 1, as four big-endian bytes.
    EXPECT_EQ(response->acceptVersion, (std::array<unsigned char, 4>{0, 0, 0, 1}));

    SessionKeys clientKeys;
    ASSERT_TRUE(relay::deriveClientSessionKeys(clientKeys, kx, response->pubkey));
    // What the client sends with, the server receives with, and the other way round; each key is
    // 32 bytes.
    EXPECT_EQ(0, std::memcmp(clientKeys.tx.data(), reply->keys.rx.data(), 32));
    EXPECT_EQ(0, std::memcmp(clientKeys.rx.data(), reply->keys.tx.data(), 32));

    auto second = createReply(*opened, server);
    ASSERT_TRUE(second);
    // Two replies to one request differ in their leading nonce bytes.
    EXPECT_NE(0, std::memcmp(reply->bytes.data(), second->bytes.data(), kReplyNonceSize))
        << "fresh nonce";
    EXPECT_NE(relay::openReply(second->bytes, server.kxPublic, kx)->pubkey, response->pubkey)
        << "fresh key-exchange pair";
}

TEST(Handshake, RejectsForeignSealsBadSignaturesAndMissingProofs) {
    ServerKeys server = makeServerKeys(), other = makeServerKeys();
    relay::Identity identity = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    Initial initial = relay::makeInitial(identity, kx.publicKey, actions::LOGIN);
    InitialSigned signedRequest = relay::signInitial(initial, identity);
    auto consume = [&](const InitialSigned& record) {
        return rejection(consumeRequest(relay::sealRequest(record, server.kxPublic), server));
    };

    // Sealed to another server's key, the request cannot be opened and counts as corrupted, as an
    // all-zero request does.
    EXPECT_EQ(rejection(consumeRequest(relay::sealRequest(signedRequest, other.kxPublic), server)),
              RequestRejection::corrupted);
    EXPECT_EQ(rejection(consumeRequest(RequestBytes{}, server)), RequestRejection::corrupted);
    // The unaltered record is accepted.
    EXPECT_EQ(consume(signedRequest), std::nullopt);

    // Any of the 101 signed bytes changed, action and version included, breaks the signature.
    for (std::size_t offset : {0u, 40u, 70u, 96u, 100u}) {
        InitialSigned altered = signedRequest;
        // Flips the lowest bit of one byte; offset 100 is the action byte.
        reinterpret_cast<unsigned char*>(&altered.initial)[offset] ^= 1;
        EXPECT_EQ(consume(altered), RequestRejection::badSignature) << offset;
    }
    // A signature over the whole record with `sign` zeroed is not a signature over `initial`.
    InitialSigned wrongScope{};
    wrongScope.initial = initial;
    // Signs the whole kInitialSignedSize-byte record with `sign` still zero, a different message
    // from the one the server verifies.
    crypto_sign_ed25519_detached(wrongScope.sign.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(&wrongScope),
                                 kInitialSignedSize, identity.secretKey.data());
    EXPECT_EQ(consume(wrongScope), RequestRejection::badSignature);

    // A registration needs its proof; the other actions do not.
    Initial registration = relay::makeInitial(identity, kx.publicKey, actions::REGISTER);
    // Registration alone is refused without a proof. The record is signed again after the search,
    // because the search changes the record the signature covers.
    EXPECT_EQ(consume(relay::signInitial(registration, identity)), RequestRejection::badProof);
    ASSERT_TRUE(relay::findProofOfWork(registration, 2));
    EXPECT_EQ(consume(relay::signInitial(registration, identity)), std::nullopt);
}

TEST(Handshake, AKeyExchangeKeyThatCannotBeUsedGetsNoReply) {
    ServerKeys server = makeServerKeys();
    Initial initial = relay::makeInitial(relay::Identity::generate(), PublicKey{}, actions::LOGIN);
    EXPECT_FALSE(createReply(initial, server)) << "the all-zero point is refused";
}

TEST(ProofOfWork, FoundProofHoldsOnlyForItsRecord) {
    relay::Identity identity = relay::Identity::generate();
    relay::KeyExchange kx = relay::KeyExchange::generate();
    Initial initial = relay::makeInitial(identity, kx.publicKey, actions::REGISTER);
    EXPECT_FALSE(proofOfWortk(initial));  // fails but for a 1 in 2^24 chance
    ASSERT_TRUE(relay::findProofOfWork(initial, 2));
    EXPECT_TRUE(proofOfWortk(initial));
    EXPECT_TRUE(proofOfWortk(initial)) << "same answer every time";
    // Flipping a bit at offset 96, 63 or 100 makes the found proof fail, so the proof covers those
    // bytes.
    for (std::size_t offset : {96u, 63u, 100u}) {
        Initial altered = initial;
        reinterpret_cast<unsigned char*>(&altered)[offset] ^= 1;
        EXPECT_FALSE(proofOfWortk(altered)) << offset;
    }
}

TEST(ProofOfWork, SearchCanBeCancelled) {
    relay::Identity identity = relay::Identity::generate();
    Initial initial = relay::makeInitial(identity, PublicKey{}, actions::REGISTER);
    // cancel is already true when the search starts, so no proof is returned; the third argument
    // is left default-constructed.
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(relay::findProofOfWork(initial, 2, {}, &cancel));
}
