#include "core/cryptography/handshakeSteps.h"

#include <cstring>

std::optional<InitialSigned> openRequest(const RequestBytes& request, const unsigned char* serverPk,
                                         const unsigned char* serverSk) {
    std::array<unsigned char, kInitialSignedSize> opened;
    if (crypto_box_seal_open(opened.data(), request.data(), request.size(), serverPk, serverSk) !=
        0) {
        return std::nullopt;
    }
    InitialSigned record;
    std::memcpy(&record, opened.data(), opened.size());
    return record;
}

bool verifyRequest(const InitialSigned& request) {
    return crypto_sign_ed25519_verify_detached(
               request.sign.data(), reinterpret_cast<const unsigned char*>(&request.initial),
               kInitialSize, request.initial.signPublicKey.data()) == 0;
}

bool deriveServerSessionKeys(SessionKeys& keys, const PublicKey& serverEphemeralPk,
                             const unsigned char* serverEphemeralSk, const PublicKey& clientPk) {
    return crypto_kx_server_session_keys(keys.rx.data(), keys.tx.data(), serverEphemeralPk.data(),
                                         serverEphemeralSk, clientPk.data()) == 0;
}

bool sealReply(ReplyBytes& reply, const PublicKey& serverEphemeralPk, const PublicKey& clientPk,
               const unsigned char* serverSk) {
    Response response{};
    response.pubkey = serverEphemeralPk;
    storeBigEndian32(response.acceptVersion.data(), kAcceptedVersion);
    reply.fill(0);
    randombytes_buf(reply.data(), kReplyNonceSize);
    return crypto_box_easy(reply.data() + kReplyNonceSize,
                           reinterpret_cast<const unsigned char*>(&response), kResponseSize,
                           reply.data(), clientPk.data(), serverSk) == 0;
}
