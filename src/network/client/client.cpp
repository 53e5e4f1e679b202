#include "network/client/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

#include "common/diag.h"
#include "core/account/Account.h"
#include "core/cryptography/transport.h"
#include "core/serverState.h"
#include "network/client/frameReader.h"
#include "network/client/packet.h"
#include "network/endpoint.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Shared by every session: each chunk is consumed before the loop suspends again.
std::array<unsigned char, kReadChunkBytes> readChunk;
Bytes plainScratch;

void dispatch(Session& session, Packet& packet) {
    switch (packet.type) {
        case typeOfMessage::PERSONAL: {
            const auto* sessions = AccountManager::getInstance().liveSessions(packet.publicKey.data());
            if (sessions == nullptr) break;
            ServerState::getInstance().sendDirectTo(std::move(packet.data), *sessions,
                                                    session.sessionId);
            break;
        }
        case typeOfMessage::BROADCAST:
            ServerState::getInstance().sendBroadcast(std::move(packet.data), session.sessionId);
            break;
        default:
            break;  // RECIVED from a client, or anything else: dropped after its dump
    }
}

void handleFrame(Session& session, std::span<const unsigned char> body) {
    plainScratch.resize(body.size() >= kTagSize ? body.size() - kTagSize : 0);
    bool opened = openInto(plainScratch.data(), body.data(), body.size(),
                           session.rxCounter.data(), session.rxKey.data());
    // A body that does not open still uses up its nonce, keeping both ends in step.
    advanceCounter(session.rxCounter.data());
    Packet packet = opened ? Packet(plainScratch.data(), plainScratch.size()) : Packet();
    diag::outDump(packet.data);
    dispatch(session, packet);
}

// Reads and handles frames until the connection ends or breaks the frame limit.
asio::awaitable<void> readFrames(Session& session) {
    FrameReader reader;
    plainScratch.reserve(kMaxFrameBodySize);
    session.socket.non_blocking(true);
    for (;;) {
        co_await session.socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        boost::system::error_code ec;
        std::size_t n = session.socket.read_some(asio::buffer(readChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return;  // end of stream or a broken connection
        reader.feed({readChunk.data(), n});
        std::span<const unsigned char> body;
        for (;;) {
            FrameReader::Status status = reader.next(body);
            if (status == FrameReader::Status::incomplete) break;
            if (status == FrameReader::Status::tooLarge) co_return;  // "Packet too large"
            handleFrame(session, body);
        }
        reader.keepRest();
    }
}

std::string sessionLine(std::uint32_t id, const PeerName& peer, std::string_view separator,
                        std::string_view ending) {
    std::string line = "client id " + std::to_string(id) + "   " + peer.address;
    line += separator;
    line += peer.port;
    line += ending;
    return line;
}

// Seals as many waiting messages as fit one write, each under its own counter value,
// without advancing the session's counter. Returns how many were sealed.
std::size_t sealBatch(Session& session, Bytes& out) {
    out.clear();
    NonceCounter nonce = session.txCounter;
    std::size_t count = 0;
    for (const Message& message : session.messages) {
        std::size_t sealedSize = kPacketHeaderSize + message.data.size() + kTagSize;
        if (count > 0 && out.size() + kFrameLengthSize + sealedSize > kMaxWriteBatchBytes) break;
        plainScratch.clear();
        appendPacket(plainScratch, typeOfMessage::RECIVED, message.senderPublicKey.data(),
                     message.data.data(), message.data.size());
        std::size_t at = out.size();
        out.resize(at + kFrameLengthSize + sealedSize);
        storeBigEndian32(out.data() + at, static_cast<std::uint32_t>(sealedSize));
        if (!sealInto(out.data() + at + kFrameLengthSize, plainScratch.data(), plainScratch.size(),
                      nonce.data(), session.txKey.data())) {
            out.resize(at);
            break;
        }
        diag::outDump(message.data);
        advanceCounter(nonce.data());
        ++count;
    }
    return count;
}

}  // namespace

asio::awaitable<void> clientHandler(std::uint32_t sessionId) {
    diag::out("clientHanlded started\n");
    auto executor = co_await asio::this_coro::executor;
    ServerState& state = ServerState::getInstance();
    std::shared_ptr<Session> session = state.getSession(sessionId);
    if (!session) co_return;  // ended before its read loop began

    PeerName peer;
    try {
        refreshPeerName(session->socket, peer);
        diag::out(peer.address + " connected\n");
        refreshPeerName(session->socket, peer);
        diag::out(sessionLine(sessionId, peer, ":", " ended handshake\n"));
        asio::co_spawn(executor, writeLoop(sessionId), asio::detached);
        co_await readFrames(*session);
    } catch (...) {
        // Whatever ended the session, it is removed below.
    }
    try {
        refreshPeerName(session->socket, peer);
        diag::out(sessionLine(sessionId, peer, "", " dissconnected\n"));
    } catch (...) {
    }
    state.removeSession(sessionId);
}

asio::awaitable<void> writeLoop(std::uint32_t sessionId) {
    std::shared_ptr<Session> session = ServerState::getInstance().getSession(sessionId);
    if (!session) co_return;
    Bytes out;
    for (;;) {
        // Removal closes the socket and wakes us: the session has nobody left to serve.
        if (!session->socket.is_open()) co_return;
        if (session->messages.empty()) {
            session->writeTimer.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code woken;
            co_await session->writeTimer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            continue;
        }
        std::size_t count = sealBatch(*session, out);
        if (count == 0) co_return;
        boost::system::error_code ec;
        co_await asio::async_write(session->socket, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Wakes the read loop, which removes the session.
            boost::system::error_code ignored;
            session->socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            advanceCounter(session->txCounter.data());
            session->popMessage();
        }
        if (out.capacity() > 2 * kMaxWriteBatchBytes) Bytes().swap(out);
    }
}
