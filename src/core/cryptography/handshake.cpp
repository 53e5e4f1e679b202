#include "core/cryptography/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cluster/clusterNode.h"
#include "common/diag.h"
#include "common/hex.h"
#include "common/scopeExit.h"
#include "core/account/Account.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/metrics.h"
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

using metrics::HandshakeAction;
using metrics::HandshakeResult;

HandshakeAction actionOf(const Initial& initial) {
    return metrics::actionLabel(static_cast<std::uint8_t>(initial.action));
}

void reportRejection(RequestRejection rejection, const RequestBytes& request) {
    if (rejection == RequestRejection::corrupted) {
        metrics::counters.handshake(HandshakeAction::none, HandshakeResult::corrupted);
        diag::out(" Initial Packet is corrupted \n");
        return;
    }
    if (rejection == RequestRejection::badSignature) {
        metrics::counters.handshake(HandshakeAction::none, HandshakeResult::badSignature);
    } else {
        metrics::counters.handshake(HandshakeAction::registration, HandshakeResult::badProof);
    }
    printRequest(request);
    diag::err(rejection == RequestRejection::badSignature ? "Error in signature check \n"
                                                          : "Error in PoW in registration\n");
}

// A login needs an account. False (with its line) when the request is refused.
// Waits for an operation that reports through a callback on the loop. Nothing when the
// loop is torn down first.
template <typename Result>
asio::awaitable<std::optional<Result>> awaitReport(
    const std::function<void(std::function<void(Result)>)>& start) {
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    // Shared with the callback, which may outlive this frame if the loop is torn down.
    auto result = std::make_shared<std::optional<Result>>();
    start([result, &wake](Result value) {
        if (result.use_count() == 1) return;  // the waiting handshake is gone
        *result = std::move(value);
        wake.cancel();
    });
    if (!*result) co_await wake.async_wait(asio::as_tuple(asio::deferred));
    co_return *result;
}

// A login needs a known account.
bool admitted(const Initial& initial) {
    return initial.action != actions::LOGIN ||
           AccountManager::getInstance().accountExists(initial.signPublicKey.data());
}

// In a cluster, an account registered on another node may not have reached this one yet:
// the shared bucket is asked before the login is refused.
asio::awaitable<bool> knownInCluster(const PublicKey& key) {
    cluster::ClusterNode* node = cluster::ClusterNode::active();
    if (node == nullptr) co_return false;
    auto known = co_await awaitReport<bool>(
        [node, &key](std::function<void(bool)> done) { node->lookupAccount(key, done); });
    co_return known.value_or(false);
}

// In a cluster, a session's reply waits until the bus has its account's subscription.
// Messages for the session meanwhile are queued for it.
asio::awaitable<void> subscribedInCluster() {
    cluster::ClusterNode* node = cluster::ClusterNode::active();
    co_await awaitReport<bool>(
        [node](std::function<void(bool)> done) { node->whenSubscribed([done] { done(true); }); });
}

void refuseUnknown() {
    metrics::counters.handshake(HandshakeAction::login, HandshakeResult::unknownAccount);
    diag::err("account not found\n");
}

// A registration creates its account and is answered only once the account is durable:
// a client told it is registered must still be after a crash. False when the save failed;
// the account stays in memory and the client may register again. In a cluster it is then
// shared, waiting at most registration_wait_ms.
asio::awaitable<bool> registerAccount(const PublicKey& key) {
    AccountManager& accounts = AccountManager::getInstance();
    std::uint64_t ticket = accounts.addAccount(key);
    if (ticket != 0) {
        auto saved =
            co_await awaitReport<bool>([&accounts, ticket](std::function<void(bool)> done) {
                accounts.whenSaved(ticket, done);
            });
        if (!saved.value_or(false)) co_return false;
    }
    if (auto* node = cluster::ClusterNode::active()) {
        co_await awaitReport<bool>([node, &key](std::function<void(bool)> done) {
            node->shareAccount(key, [done] { done(true); });
        });
    }
    co_return true;
}

void installKeys(Session& session, const Initial& initial, SessionKeys& keys) {
    AccountManager::getInstance().addSession(initial.signPublicKey.data(), session.sessionId);
    session.accountKey = initial.signPublicKey;
    session.action = initial.action;
    session.rxKey = std::move(keys.rx);
    session.txKey = std::move(keys.tx);
}

void printSending(const Session& session) {
    std::string lines = "generated response, sending \nSocket is open: ";
    lines += session.socket.is_open() ? "1\n" : "0\n";
    lines += "Socket remote endpoint: " + endpointText(session.socket) + "\n";
    diag::out(lines);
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

}  // namespace

asio::awaitable<void> exchangeSession(asio::ip::tcp::socket socket, ConnectionLimits::Slot slot) {
    ScopeExit handshakeDone([] { ConnectionLimits::instance().handshakeEnded(); });
    auto executor = co_await asio::this_coro::executor;
    ServerState& state = ServerState::getInstance();
    // Once registered, a session must be handed to its read loop or removed.
    std::optional<std::uint32_t> registered;
    ScopeExit removeUnlessServed([&] {
        if (registered) state.removeSession(*registered);
    });
    try {
        RequestBytes request;
        if (!co_await readRequest(socket, request)) {
            metrics::counters.handshake(HandshakeAction::none, HandshakeResult::incomplete);
            co_return;  // the socket closes with us
        }

        std::uint64_t digest = state.replays().digest(request);
        if (state.replays().seen(digest)) {
            metrics::counters.handshake(HandshakeAction::none, HandshakeResult::replayed);
            diag::err("replayed request refused\n");
            co_return;
        }
        auto consumed = consumeRequest(request, state.keys());
        if (const auto* rejection = std::get_if<RequestRejection>(&consumed)) {
            reportRejection(*rejection, request);
            co_return;
        }
        state.replays().remember(digest);
        const Initial initial = std::get<AcceptedRequest>(consumed).initial;
        printRequest(request);
        if (!admitted(initial) && (cluster::ClusterNode::active() == nullptr ||
                                   !co_await knownInCluster(initial.signPublicKey))) {
            refuseUnknown();
            co_return;
        }
        if (initial.action == actions::IRCCSERVER &&
            ConnectionLimits::instance().descriptorsShort()) {
            // Pseudo-IRC needs no account: the last descriptors are kept for those who have one.
            metrics::counters.handshake(HandshakeAction::irc, HandshakeResult::overCapacity);
            diag::err("pseudo irc session refused: descriptors are running short\n");
            co_return;
        }
        if (initial.action == actions::REGISTER) {
            bool saved = co_await registerAccount(initial.signPublicKey);
            if (!saved) {
                metrics::counters.handshake(HandshakeAction::registration,
                                            HandshakeResult::notSaved);
                co_return;
            }
        }

        auto reply = createReply(initial, state.keys());
        if (!reply) {
            metrics::counters.handshake(actionOf(initial), HandshakeResult::keyExchangeFailed);
            diag::err("error in generate session exchange keys\n");
            co_return;
        }
        registered = state.addSession(std::move(socket), initial.signPublicKey.data());
        std::shared_ptr<Session> session = state.getSession(*registered);
        session->slot = std::move(slot);
        installKeys(*session, initial, reply->keys);
        if (cluster::ClusterNode::active() != nullptr) co_await subscribedInCluster();
        metrics::counters.handshake(actionOf(initial), HandshakeResult::accepted);
        if (!reply->boxed) diag::out("айайай как плоха");
        printSending(*session);

        auto [ec, written] = co_await asio::async_write(session->socket, asio::buffer(reply->bytes),
                                                        asio::as_tuple(asio::deferred));
        if (ec) {
            diag::err("Error while sending response: " + ec.message() + "\n");
        } else {
            diag::out("sended correctly\n");
        }

        if (const char* started = startedLine(initial.action)) {
            asio::co_spawn(executor, clientHandler(session->sessionId), asio::detached);
            registered.reset();
            diag::out(started);
        } else if (initial.action == actions::FEDERATION) {
            state.removeSession(session->sessionId);
            registered.reset();
            diag::out("session with federation stated\n");
        }
        // Any other action: nothing would ever serve the session, so the guard removes it.
    } catch (const std::exception&) {
        // Out of memory, most likely; the guard above removes a registered session.
    }
}
