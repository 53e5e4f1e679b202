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

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/diag.h"
#include "common/hex.h"
#include "common/lifeline.h"
#include "common/scopeExit.h"
#include "core/account/Account.h"
#include "core/cryptography/handshakeSteps.h"
#include "core/endpoint.h"
#include "core/mailbox.h"
#include "core/metrics.h"
#include "core/peers.h"
#include "core/personalDelivery.h"
#include "core/serverState.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What a registration's wait for the peers leaves of the deadline, for the rest of the
// handshake (the bus's subscription, the reply).
constexpr auto kAfterSharing = std::chrono::seconds(5);

// Reads the whole request, or gives up after kHandshakeTimeout (or at the handshake's
// deadline, if that is sooner); false when it did not arrive. The timer closes the socket,
// which ends the read. Its handler refers to the socket in this frame, so when it is already
// due it is let run before the frame goes.
// Through a wrapped stream the request may come in any pieces, and what follows it in the
// last piece stays in the stream for the read loop.
asio::awaitable<boost::system::error_code> readWrapped(WrappedStream& stream,
                                                       RequestBytes& request) {
    boost::system::error_code ec;
    std::size_t have = 0;
    while (have < request.size() && !ec) {
        have += co_await stream.readSome(std::span(request).subspan(have), ec);
    }
    co_return ec;
}

template <bool kWrapped>
asio::awaitable<bool> readRequest(asio::ip::tcp::socket& socket, WrappedStream* stream,
                                  RequestBytes& request, Clock::time_point handshakeDeadline) {
    asio::steady_timer deadline(socket.get_executor(),
                                std::min(Clock::now() + kHandshakeTimeout, handshakeDeadline));
    deadline.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.close(ec);
    });
    boost::system::error_code ec;
    if constexpr (kWrapped) {
        ec = co_await readWrapped(*stream, request);
    } else {
        auto [readError, n] = co_await asio::async_read(socket, asio::buffer(request),
                                                        asio::as_tuple(asio::deferred));
        ec = readError;
    }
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

// Waits for an operation that reports through a callback on the loop, until `deadline`.
// Nothing when the deadline comes first; a report after that is ignored.
template <typename Result>
asio::awaitable<std::optional<Result>> awaitReport(
    Clock::time_point deadline, const std::function<void(std::function<void(Result)>)>& start) {
    asio::steady_timer wake(co_await asio::this_coro::executor, deadline);
    std::optional<Result> result;
    // Declared last, so gone first: a report after this frame has gone touches nothing.
    Lifeline lifeline;
    start([alive = lifeline.watch(), &result, &wake](Result value) {
        if (!alive.alive() || result) return;
        result = std::move(value);
        wake.cancel();
    });
    if (!result) co_await wake.async_wait(asio::as_tuple(asio::deferred));
    co_return result;
}

// A registration is answered only once its account is durable: a client told it is
// registered must still be after a crash. The same holds for a login that arrives while
// the account's save is still under way. Nothing when the deadline passed first.
asio::awaitable<std::optional<bool>> durable(std::uint64_t ticket, Clock::time_point deadline) {
    if (ticket == 0) co_return true;
    AccountManager& accounts = AccountManager::getInstance();
    co_return co_await awaitReport<bool>(deadline,
                                         [&accounts, ticket](std::function<void(bool)> done) {
                                             accounts.whenSaved(ticket, std::move(done));
                                         });
}

// Whether the request's action may go ahead, and if not, why not.
enum class Admission : std::uint8_t {
    admitted,
    unknownAccount,
    overCapacity,
    notSaved,
    saveTimedOut,
    lookupTimedOut,
};

asio::awaitable<Admission> admitLogin(const PublicKey& key, Clock::time_point deadline) {
    AccountManager& accounts = AccountManager::getInstance();
    if (!accounts.accountExists(key.data())) {
        // Registered on another node, perhaps, and not here yet: the peers are asked.
        Peers& peers = Peers::current();
        if (!peers.present()) co_return Admission::unknownAccount;
        auto known =
            co_await awaitReport<bool>(deadline, [&peers, &key](std::function<void(bool)> done) {
                peers.lookupAccount(key, std::move(done));
            });
        if (!known) co_return Admission::lookupTimedOut;
        if (!*known) co_return Admission::unknownAccount;
    }
    auto saved = co_await durable(accounts.pendingSave(key), deadline);
    if (!saved) co_return Admission::saveTimedOut;
    co_return *saved ? Admission::admitted : Admission::notSaved;
}

// The account is created, made durable, then shared with the peers (waiting for them at
// most as long as they say). A failed save leaves the account in memory and the client
// may register again.
asio::awaitable<Admission> admitRegistration(const PublicKey& key, Clock::time_point deadline) {
    auto saved = co_await durable(AccountManager::getInstance().addAccount(key), deadline);
    if (!saved) co_return Admission::saveTimedOut;
    if (!*saved) co_return Admission::notSaved;
    Peers& peers = Peers::current();
    if (peers.present()) {
        // Not waited for past the point that would leave the reply no time; the account is
        // still shared then, only later.
        co_await awaitReport<bool>(
            deadline - kAfterSharing, [&peers, &key](std::function<void(bool)> done) {
                peers.shareAccount(key, [done = std::move(done)] { done(true); });
            });
    }
    co_return Admission::admitted;
}

asio::awaitable<Admission> admit(const Initial& initial, Clock::time_point deadline) {
    switch (initial.action) {
        case actions::LOGIN:
            co_return co_await admitLogin(initial.signPublicKey, deadline);
        case actions::REGISTER:
            co_return co_await admitRegistration(initial.signPublicKey, deadline);
        case actions::IRCCSERVER:
            // Pseudo-IRC needs no account: the last descriptors are kept for those who have one.
            co_return ConnectionLimits::instance().descriptorsShort() ? Admission::overCapacity
                                                                      : Admission::admitted;
        default:
            co_return Admission::admitted;
    }
}

// The lines and counts of a request that was not admitted.
void reportRefusal(Admission admission, const Initial& initial) {
    switch (admission) {
        case Admission::unknownAccount:
            metrics::counters.handshake(HandshakeAction::login, HandshakeResult::unknownAccount);
            diag::err("account not found\n");
            break;
        case Admission::overCapacity:
            metrics::counters.handshake(HandshakeAction::irc, HandshakeResult::overCapacity);
            diag::err("pseudo irc session refused: descriptors are running short\n");
            break;
        case Admission::notSaved:
            metrics::counters.handshake(actionOf(initial), HandshakeResult::notSaved);
            break;
        case Admission::saveTimedOut:
            metrics::counters.handshake(actionOf(initial), HandshakeResult::timedOut);
            diag::err("handshake timed out waiting for the account to be saved\n");
            break;
        case Admission::lookupTimedOut:
            metrics::counters.handshake(actionOf(initial), HandshakeResult::timedOut);
            diag::err("handshake timed out waiting for the peers' answer about the account\n");
            break;
        case Admission::admitted:
            break;
    }
}

// In a cluster, a session's reply waits until the peers' messages for it reach this node;
// messages for the session meanwhile are queued for it. False when the deadline came first.
asio::awaitable<bool> subscribed(Clock::time_point deadline) {
    Peers& peers = Peers::current();
    if (!peers.present()) co_return true;
    auto done = co_await awaitReport<bool>(deadline, [&peers](std::function<void(bool)> report) {
        peers.whenSubscribed([report = std::move(report)] { report(true); });
    });
    co_return done.has_value();
}

void installKeys(Session& session, const Initial& initial, SessionKeys& keys) {
    AccountManager::getInstance().addSession(initial.signPublicKey.data(), session.sessionId);
    session.linkedAfter = PersonalDelivery::getInstance().lastSeq();
    session.accountKey = initial.signPublicKey;
    session.action = initial.action;
    session.rxKey = std::move(keys.rx);
    session.txKey = std::move(keys.tx);
    // Linked now: what the mailbox holds for the account is all it will ever hold for this
    // session, and goes out before anything live.
    if (Mailbox::current().present() &&
        (initial.action == actions::LOGIN || initial.action == actions::REGISTER)) {
        session.stored.expect();
        session.ledger.follow(std::chrono::steady_clock::now());
    }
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

// The reply as one message of the wrapped stream. Returns what went onto the TCP stream.
asio::awaitable<std::uint64_t> writeReply(Session& session, const ReplyBytes& reply) {
    boost::system::error_code ec;
    co_await session.stream->writeMessage(reply, ec);
    if (ec) {
        diag::err("Error while sending response: " + ec.message() + "\n");
        co_return 0;
    }
    diag::out("sended correctly\n");
    co_return session.stream->wireBytes(reply.size());
}

// A TCP connection's handshake holds nothing for a wrapped stream.
struct NoStream {
    WrappedStream* get() const { return nullptr; }
};

// One instantiation per transport: a TCP handshake's frame is what it was before there were
// others.
template <typename Stream>
asio::awaitable<void> exchange(asio::ip::tcp::socket socket, ConnectionLimits::Slot slot,
                               StartSession serve, Clock::duration within, Stream stream) {
    constexpr bool kWrapped = !std::is_same_v<Stream, NoStream>;
    if constexpr (kWrapped) stream->rebind(socket);
    ScopeExit handshakeDone([] { ConnectionLimits::instance().handshakeEnded(); });
    const Clock::time_point deadline = Clock::now() + within;
    auto executor = co_await asio::this_coro::executor;
    ServerState& state = ServerState::getInstance();
    // Once registered, a session must be handed to its read loop or removed.
    std::optional<std::uint32_t> registered;
    ScopeExit removeUnlessServed([&] {
        if (registered) state.removeSession(*registered);
    });
    try {
        RequestBytes request;
        if (!co_await readRequest<kWrapped>(socket, stream.get(), request, deadline)) {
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

        Admission admission = co_await admit(initial, deadline);
        if (admission != Admission::admitted) {
            reportRefusal(admission, initial);
            co_return;
        }

        auto reply = createReply(initial, state.keys());
        if (!reply) {
            metrics::counters.handshake(actionOf(initial), HandshakeResult::keyExchangeFailed);
            diag::err("error in generate session exchange keys\n");
            co_return;
        }
        // A server that is stopping hands its messages to the mailbox: no new session may
        // take any.
        if (PersonalDelivery::getInstance().stopping()) co_return;
        registered = state.addSession(std::move(socket), initial.signPublicKey.data());
        std::shared_ptr<Session> session = state.getSession(*registered);
        session->slot = std::move(slot);
        if constexpr (kWrapped) {
            stream->rebind(session->socket);
            session->stream = std::move(stream);
        }
        installKeys(*session, initial, reply->keys);
        if (!co_await subscribed(deadline)) {
            metrics::counters.handshake(actionOf(initial), HandshakeResult::timedOut);
            diag::err("handshake timed out waiting for the bus to subscribe\n");
            co_return;
        }
        metrics::counters.handshake(actionOf(initial), HandshakeResult::accepted);
        if (!reply->boxed) diag::out("айайай как плоха");
        printSending(*session);

        if constexpr (kWrapped) {
            session->ledger.handed(co_await writeReply(*session, reply->bytes));
        } else {
            // Written here rather than in a coroutine of its own: a frame allocated and freed
            // between the session's long-lived blocks would cost every idle session memory.
            auto [ec, written] = co_await asio::async_write(
                session->socket, asio::buffer(reply->bytes), asio::as_tuple(asio::deferred));
            if (ec) {
                diag::err("Error while sending response: " + ec.message() + "\n");
            } else {
                diag::out("sended correctly\n");
            }
            session->ledger.handed(written);
        }

        if (const char* started = startedLine(initial.action)) {
            asio::co_spawn(executor, serve(session->sessionId), asio::detached);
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

}  // namespace

asio::awaitable<void> exchangeSession(asio::ip::tcp::socket socket, ConnectionLimits::Slot slot,
                                      StartSession serve, Clock::duration within,
                                      std::unique_ptr<WrappedStream> stream) {
    if (stream) {
        return exchange(std::move(socket), std::move(slot), serve, within, std::move(stream));
    }
    return exchange(std::move(socket), std::move(slot), serve, within, NoStream{});
}
