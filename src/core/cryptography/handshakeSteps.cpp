/*
 * Turns the sealed 213-byte request into a checked Initial and builds the 76-byte reply with this
 * connection's session keys. consumeRequest opens the anonymous sealed box with the server's
 * key-exchange pair, then checks the Ed25519 signature and, for REGISTER alone, the proof of work.
 * createReply takes an accepted Initial, makes a fresh key pair, derives rx and tx against the
 * client's pubkey and boxes a Response to that same key.
 */
#include "core/cryptography/handshakeSteps.h"

#include <cstring>

#include "core/cryptography/proofOfWork.h"

namespace {

// The detached signature covers exactly the first kInitialSize bytes of the record, which
// records.h pins as the Initial.
bool signatureHolds(const InitialSigned& request) {
    return crypto_sign_ed25519_verify_detached(
               request.sign.data(), reinterpret_cast<const unsigned char*>(&request.initial),
               kInitialSize, request.initial.signPublicKey.data()) == 0;
}

bool boxResponse(ReplyBytes& reply, const PublicKey& ephemeralPublic, const PublicKey& clientKx,
                 const ServerKeys& keys) {
    Response response{};
    response.pubkey = ephemeralPublic;
    storeBigEndian32(response.acceptVersion.data(), kAcceptedVersion);
    // The reply is the nonce followed by the box. Zeroing it first means a failed box leaves only
    // the nonce and zeros.
    reply.fill(0);
    randombytes_buf(reply.data(), kReplyNonceSize);
    // The box uses the server's long-term kx secret, not the ephemeral one, so opening it shows
    // that the reply comes from the key the request was sealed to.
    return crypto_box_easy(reply.data() + kReplyNonceSize,
                           reinterpret_cast<const unsigned char*>(&response), kResponseSize,
                           reply.data(), clientKx.data(), keys.kxSecret.data()) == 0;
}

}  // namespace

std::variant<AcceptedRequest, RequestRejection> consumeRequest(const RequestBytes& request,
                                                               const ServerKeys& keys) {
    std::array<unsigned char, kInitialSignedSize> opened;
    if (crypto_box_seal_open(opened.data(), request.data(), request.size(), keys.kxPublic.data(),
                             keys.kxSecret.data()) != 0) {
        return RequestRejection::corrupted;
    }
    InitialSigned record;
    // Both sides are kInitialSignedSize bytes (165, asserted), so the copy fills the record
    // exactly.
    std::memcpy(&record, opened.data(), opened.size());
    if (!signatureHolds(record)) return RequestRejection::badSignature;
    if (record.initial.action == actions::REGISTER && !proofOfWortk(record.initial)) {
        return RequestRejection::badProof;
    }
    return AcceptedRequest{record.initial};
}

std::optional<CreatedReply> createReply(const Initial& initial, const ServerKeys& keys) {
    PublicKey ephemeralPublic;
    SecretKey32 ephemeralSecret;
    crypto_kx_keypair(ephemeralPublic.data(), ephemeralSecret.data());
    std::optional<CreatedReply> reply{std::in_place};
    bool derived = crypto_kx_server_session_keys(reply->keys.rx.data(), reply->keys.tx.data(),
                                                 ephemeralPublic.data(), ephemeralSecret.data(),
                                                 initial.pubkey.data()) == 0;
    // The secret is wiped whether or not derivation succeeded.
    ephemeralSecret.wipe();
    if (!derived) return std::nullopt;
    reply->boxed = boxResponse(reply->bytes, ephemeralPublic, initial.pubkey, keys);
    return reply;
}
