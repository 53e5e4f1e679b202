/*
 * Carries out the client's handshake steps with libsodium: a fresh key-exchange pair for each
 * connection, a request record holding the identity key and the exchange key, a proof-of-work
 * search spread over threads, an Ed25519 signature over the record, a sealed box to the server's
 * key, then opening the reply and deriving the session keys. The proof must be found before
 * signing, since the signature covers the proof bytes. The same KeyExchange must both open the
 * reply and derive the keys.
 */
#include "clientlib/handshake.h"

#include <sodium.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/cryptography/proofOfWork.h"

namespace relay {

KeyExchange KeyExchange::generate() {
    KeyExchange kx;
    crypto_kx_keypair(kx.publicKey.data(), kx.secretKey.data());
    return kx;
}

Initial makeInitial(const Identity& identity, const PublicKey& kxPublic, actions action) {
    Initial initial{};
    initial.signPublicKey = identity.publicKey;
    initial.pubkey = kxPublic;
    storeBigEndian32(initial.version.data(), kAcceptedVersion);
    initial.action = action;
    return initial;
}

namespace {

// Hashes between looks at the shared flags; small enough to stop promptly.
constexpr std::uint64_t kProofBatch = 4096;

void searchProof(Initial candidate, std::uint64_t start, std::uint64_t step,
                 std::atomic<bool>& found, std::atomic<std::uint64_t>& tried, Initial& result,
                 const std::atomic<bool>* cancel) {
    // Thread t tries t, t+step, t+2·step and so on, in batches of kProofBatch. With 4 threads,
    // thread 1 covers 1 to 16381, then resumes at 16385, so no two threads try the same value.
    for (std::uint64_t n = start;; n += step * kProofBatch) {
        if (found.load(std::memory_order_relaxed)) return;
        if (cancel && cancel->load(std::memory_order_relaxed)) return;
        for (std::uint64_t i = 0; i < kProofBatch; ++i) {
            std::uint64_t value = n + i * step;
            // The counter fills the first 8 bytes in native byte order, while the random bytes
            // after them stay fixed.
            std::memcpy(candidate.proofOfWork.data(), &value, sizeof value);
            if (proofOfWortk(candidate)) {
                // Only the first thread to find a proof writes `result`; the others return once
                // they see the flag.
                if (!found.exchange(true)) result = candidate;
                return;
            }
        }
        // Counted per whole batch, so progress lags by up to one batch per thread.
        tried.fetch_add(kProofBatch, std::memory_order_relaxed);
    }
}

}  // namespace

bool findProofOfWork(Initial& initial, unsigned threads, const ProofProgress& progress,
                     const std::atomic<bool>* cancel) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // A random start keeps two searches for the same record from repeating each other.
    randombytes_buf(initial.proofOfWork.data() + 8, initial.proofOfWork.size() - 8);

    std::atomic<bool> found{false};
    std::atomic<std::uint64_t> tried{0};
    Initial result = initial;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(searchProof, initial, t, threads, std::ref(found), std::ref(tried),
                             std::ref(result), cancel);
    }
    // Polls every 100 ms to report progress. Joining before reading `result` makes the finder's
    // write visible here.
    while (!found.load() && !(cancel && cancel->load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (progress) progress(tried.load());
    }
    for (auto& worker : workers) worker.join();
    if (!found.load()) return false;
    initial = result;
    return true;
}

InitialSigned signInitial(const Initial& initial, const Identity& identity) {
    InitialSigned request{};
    request.initial = initial;
    crypto_sign_ed25519_detached(request.sign.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(&request.initial),
                                 kInitialSize, identity.secretKey.data());
    return request;
}

RequestBytes sealRequest(const InitialSigned& request, const PublicKey& serverKey) {
    RequestBytes sealed;
    crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(&request),
                    kInitialSignedSize, serverKey.data());
    return sealed;
}

std::optional<Response> openReply(const ReplyBytes& reply, const PublicKey& serverKey,
                                  const KeyExchange& kx) {
    Response response;
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(&response),
                             reply.data() + kReplyNonceSize, kReplySize - kReplyNonceSize,
                             reply.data(), serverKey.data(), kx.secretKey.data()) != 0) {
        return std::nullopt;
    }
    return response;
}

bool deriveClientSessionKeys(SessionKeys& keys, const KeyExchange& kx,
                             const PublicKey& serverEphemeralKey) {
    return crypto_kx_client_session_keys(keys.rx.data(), keys.tx.data(), kx.publicKey.data(),
                                         kx.secretKey.data(), serverEphemeralKey.data()) == 0;
}

}  // namespace relay
