#include "core/cryptography/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "common/diag.h"
#include "common/hex.h"
#include "core/account/Account.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/cryptography/proofOfWork.h"
#include "core/serverState.h"
#include "network/client/client.h"
#include "network/endpoint.h"

namespace asio = boost::asio;

namespace {

// Reads the whole request, or gives up after kHandshakeTimeout; false when it did not arrive.
// The deadline closes the socket, which ends the read. Its handler refers to the socket in
// this frame, so when it is already due it is let run before the frame goes.
asio::awaitable<bool> readRequest(asio::ip::tcp::socket& socket, RequestBytes& request) {
    asio::steady_timer deadline(socket.get_executor(), kHandshakeTimeout);
    deadline.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.close(ec);
    });
    auto [ec, n] =
        co_await asio::async_read(socket, asio::buffer(request), asio::as_tuple(asio::deferred));
    if (deadline.cancel() == 0) {
        co_await asio::post(socket.get_executor(), asio::deferred);
        co_return false;
    }
    co_return !ec;
}

void printRequest(const RequestBytes& request) {
    std::string& line = diag::scratch();
    hex::appendPlain(line, request);
    line += '\n';
    diag::out(line);
}

const char* startedLine(actions action) {
    switch (action) {
        case actions::LOGIN:
            return "session with login stated\n";
        case actions::REGISTER:
            return "session with register stated\n";
        case actions::IRCCSERVER:
            return "session with pseudo irc stated\n";
        default:
            return nullptr;
    }
}

asio::awaitable<void> finishHandshake(std::shared_ptr<Session> session, const Initial& initial,
                                      SessionKeys& keys, const PublicKey& serverEpherPubkey,
                                      asio::any_io_executor executor);

}  // namespace

asio::awaitable<void> exchangeSession(asio::ip::tcp::socket socket) {
    auto executor = co_await asio::this_coro::executor;
    ServerState& state = ServerState::getInstance();
    AccountManager& accounts = AccountManager::getInstance();

    RequestBytes encryptedPacket;
    if (!co_await readRequest(socket, encryptedPacket)) co_return;  // socket closes with us

    auto decryptedPacket = openRequest(encryptedPacket, state.getPubkey(), state.getPrivkey());
    if (!decryptedPacket) {
        diag::out(" Initial Packet is corrupted \n");
        co_return;
    }
    const Initial& initial = decryptedPacket->initial;

    PublicKey serverEpherPubkey;
    SecretKey32 serverEpherPrivkey;
    crypto_kx_keypair(serverEpherPubkey.data(), serverEpherPrivkey.data());

    printRequest(encryptedPacket);

    if (!verifyRequest(*decryptedPacket)) {
        diag::err("Error in signature check \n");
        co_return;
    }
    if (initial.action == actions::REGISTER) {
        if (!proofOfWortk(initial)) {
            diag::err("Error in PoW in registration\n");
            co_return;
        }
        accounts.addAccount(initial.signPublicKey);
    }
    if (initial.action == actions::LOGIN && !accounts.accountExists(initial.signPublicKey.data())) {
        diag::err("account not found\n");
        co_return;
    }

    SessionKeys keys;
    bool derived =
        deriveServerSessionKeys(keys, serverEpherPubkey, serverEpherPrivkey.data(), initial.pubkey);
    serverEpherPrivkey.wipe();
    if (!derived) {
        diag::err("error in generate session exchange keys\n");
        co_return;
    }

    std::uint32_t sessionId = state.addSession(std::move(socket), initial.signPublicKey.data());
    try {
        co_await finishHandshake(state.getSession(sessionId), initial, keys, serverEpherPubkey,
                                 executor);
    } catch (...) {
        // A registered session must always have a read loop, or be removed.
        state.removeSession(sessionId);
    }
}

namespace {

asio::awaitable<void> finishHandshake(std::shared_ptr<Session> session, const Initial& initial,
                                      SessionKeys& keys, const PublicKey& serverEpherPubkey,
                                      asio::any_io_executor executor) {
    ServerState& state = ServerState::getInstance();
    AccountManager& accounts = AccountManager::getInstance();
    accounts.addSession(initial.signPublicKey.data(), session->sessionId);
    session->accountKey = initial.signPublicKey;
    std::memcpy(session->rxKey.data(), keys.rx.data(), keys.rx.size());
    std::memcpy(session->txKey.data(), keys.tx.data(), keys.tx.size());
    keys.rx.wipe();
    keys.tx.wipe();

    ReplyBytes responsePacket;
    if (!sealReply(responsePacket, serverEpherPubkey, initial.pubkey, state.getPrivkey())) {
        diag::out("айайай как плоха");
    }

    std::string lines = "generated response, sending \nSocket is open: ";
    lines += session->socket.is_open() ? "1\n" : "0\n";
    lines += "Socket remote endpoint: " + endpointText(session->socket) + "\n";
    diag::out(lines);

    boost::system::error_code ec;
    co_await asio::async_write(session->socket, asio::buffer(responsePacket),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        diag::err("Error while sending response: " + ec.message() + "\n");
    } else {
        diag::out("sended correctly\n");
    }

    if (const char* started = startedLine(initial.action)) {
        asio::co_spawn(executor, clientHandler(session->sessionId), asio::detached);
        diag::out(started);
    } else if (initial.action == actions::FEDERATION) {
        state.removeSession(session->sessionId);
        diag::out("session with federation stated\n");
    } else {
        // Nothing would ever serve or remove a session of an unknown action.
        state.removeSession(session->sessionId);
    }
}

}  // namespace
