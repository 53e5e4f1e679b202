/*
 * Owns the server keys and the registry of live sessions, and fans messages out as one shared body
 * per message. Broadcasts and direct deliveries queue that body on each target through deliver_,
 * which marks in slow_ any session that would pass kMaxQueuedBytes. Each delivery path then calls
 * endSlowConsumers_ to remove the marked sessions. removeSession confirms what TCP acknowledged,
 * unlinks the session from its account and lets PersonalDelivery hand back what it held, then
 * closes the socket and wakes the write loop. Under memory pressure relievePressure ends stalled
 * sessions first, then the largest holders until enough would be freed.
 */
#include "core/serverState.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "common/diag.h"
#include "core/Configuration.h"
#include "core/account/Account.h"
#include "core/mailbox.h"
#include "core/memoryBudget.h"
#include "core/peers.h"
#include "core/personalDelivery.h"

ServerState& ServerState::getInstance() {
    static ServerState instance;
    return instance;
}

namespace {

// Loads the identity from configuration and, if its public key cannot be converted, reports it and
// asks diag to exit the process before any ServerState is built without exchange keys.
ServerKeys keysFromConfiguration() {
    PublicKey publicKey;
    IdentitySecret secretKey;
    Configuration::getInstance().loadConfiguration(publicKey, secretKey);
    auto keys = ServerKeys::fromIdentity(publicKey, secretKey);
    if (!keys) {
        diag::err(
            "[CRITICAL] The identity key in configuration.toml is not a valid Ed25519 "
            "public key (cannot convert it to X25519), exiting\n");
        diag::exitProcess(-1);
    }
    return std::move(*keys);
}

}  // namespace

// getInstance uses this constructor, so the keys are read from configuration on the first call.
ServerState::ServerState() : ServerState(keysFromConfiguration()) {}

ServerState::ServerState(ServerKeys keys) : keys_(std::move(keys)) {}

std::uint32_t ServerState::addSession(boost::asio::ip::tcp::socket socket,
                                      const unsigned char* account) {
    // ids_.take is given a test of whether a candidate id is already registered.
    std::uint32_t id = ids_.take(
        [this](std::uint32_t id) { return sessions_.contains(static_cast<std::int32_t>(id)); });
    // Ids are kept as int32 keys; every lookup must use the same cast, so that each id maps to one
    // key.
    sessions_.emplace(static_cast<std::int32_t>(id),
                      std::make_shared<Session>(std::move(socket), id, account));
    return id;
}

std::shared_ptr<Session> ServerState::getSession(std::uint32_t sessionId) const {
    auto it = sessions_.find(static_cast<std::int32_t>(sessionId));
    if (it == sessions_.end()) return {};
    return it->second;
}

void ServerState::removeSession(std::uint32_t sessionId, Ending ending) {
    auto it = sessions_.find(static_cast<std::int32_t>(sessionId));
    if (it == sessions_.end()) return;
    Session& session = *it->second;
    // The last word by TCP: what the peer acknowledged is confirmed.
    session.confirmByTcp(ending == Ending::peerDone ? DeliveryLedger::Look::peerDone
                                                    : DeliveryLedger::Look::serverEnds);
    // Unlinked now, not when the last handle goes: a message sent meanwhile must find the
    // account without a session, and be kept, rather than go to a session that is gone.
    AccountManager& accounts = AccountManager::getInstance();
    accounts.removeSession(session.accountKey.data(), session.sessionId);
    // Runs while the session is still registered and its queue is intact, because it reads
    // session.messages and the ledger; dropMessages must come after it.
    PersonalDelivery::getInstance().sessionEnded(session, *this);
    // A close that fails must not leave a session registered that nothing will serve.
    boost::system::error_code ignored;
    session.socket.close(ignored);
    // A write loop asleep on the timer learns of the removal only through this.
    session.writeTimer.cancel();
    session.dropMessages();
    // Erasing drops only the registry's handle; other shared_ptr holders keep the Session object
    // alive.
    sessions_.erase(it);
}

// Unlike endAll, this unlinks nothing from accounts and hands nothing back: sessions are only
// confirmed by TCP, closed and released.
void ServerState::removeAll() {
    for (auto& [id, session] : sessions_) {
        session->confirmByTcp(DeliveryLedger::Look::serverEnds);
        boost::system::error_code ignored;
        session->socket.close(ignored);
        session->writeTimer.cancel();
    }
    sessions_.clear();
}

void ServerState::endAll() {
    // The ids are copied first because removeSession erases from sessions_, which would break a
    // loop over the map itself.
    std::vector<std::uint32_t> ids;
    ids.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) ids.push_back(static_cast<std::uint32_t>(id));
    for (std::uint32_t id : ids) removeSession(id, Ending::byServer);
}

bool ServerState::deliver_(Session& session, const SharedBody& body, std::uint32_t senderId,
                           bool owned) {
    // For example, with 4,194,000 bytes queued a 400-byte body is refused whatever the overhead,
    // since 4,194,400 already passes 4,194,304.
    if (session.queuedBytes + body->data.size() + kQueuedMessageOverheadBytes > kMaxQueuedBytes) {
        // This only marks the session: the caller's endSlowConsumers_ removes it after the loop
        // over sessions_ has finished, so the map is never erased from mid-loop.
        slow_.push_back(session.sessionId);
        // Ended at once, it hands the message back with the rest of what it holds.
        if (owned) session.addMessage(body, senderId, owned);
        return false;
    }
    session.addMessage(body, senderId, owned);
    // Wakes a write loop sleeping on the timer, so the new message is written without waiting.
    session.writeTimer.cancel();
    return true;
}

void ServerState::endStalled(std::chrono::steady_clock::time_point before) {
    for (const auto& [id, session] : sessions_) {
        // Only sessions with messages waiting count; an idle session that sent nothing is not
        // stalled.
        if (session->holdsMessages() && session->lastProgress < before) {
            slow_.push_back(session->sessionId);
        }
    }
    endSlowConsumers_();
}

void ServerState::relievePressure(std::chrono::steady_clock::time_point stalledBefore) {
    endStalled(stalledBefore);
    MemoryBudget& budget = MemoryBudget::instance();
    // Bodies on their way to the mailbox leave by themselves: ending sessions frees none.
    const std::size_t held =
        budget.used() - std::min(budget.used(), Mailbox::current().stats().queuedBytes);
    // Acts only while the budget is paused, and asks only for the excess: 70 MB held against a 60
    // MB resume mark asks endLargest_ to free 10 MB.
    if (budget.paused() && held > budget.resumeMark()) endLargest_(held - budget.resumeMark());
}

namespace {

// Counts one more holder of `body` as ended; true when that was the last, so the body goes.
// `holders` keeps, for each shared body met so far, how many holders are not counted yet.
bool lastHolder(const SharedBody& body, std::unordered_map<const Body*, long>& holders) {
    // A use_count of 1 means this is the only reference, so ending the session frees the body with
    // no bookkeeping.
    if (body.use_count() == 1) return true;
    // The first meeting records every holder and later meetings count down. A body held by three
    // sessions that are all ended here counts as freed at the third; holders outside them keep the
    // count above zero.
    auto it = holders.try_emplace(body.get(), body.use_count()).first;
    return --it->second == 0;
}

}  // namespace

void ServerState::endLargest_(std::size_t bytes) {
    std::vector<std::pair<std::size_t, std::uint32_t>> largest;
    for (const auto& [id, session] : sessions_) {
        if (session->queuedBytes > 0)
            largest.emplace_back(session->queuedBytes, session->sessionId);
    }
    // Sorted by queued bytes, largest first; ties go to the higher id under pair comparison.
    std::sort(largest.begin(), largest.end(), std::greater<>());
    // queuedBytes counts a broadcast body in full for each holder, the budget once: what
    // ending a session frees is its entries and the bodies nobody left still holds.
    std::unordered_map<const Body*, long> holders;
    std::size_t freed = 0;
    for (auto [queued, id] : largest) {
        // Checked before each session. If the first ending is estimated to free 8 MB of the 10 MB
        // asked, a second session is ended too.
        if (freed >= bytes) break;
        const Session& session = *sessions_.at(static_cast<std::int32_t>(id));
        for (const Message& message : session.messages) {
            freed += kQueuedMessageOverheadBytes;
            if (lastHolder(message.body, holders))
                freed += message.body->data.size() + kBodyOverheadBytes;
        }
        // Bodies waiting in the session's store are counted in full, with their overhead and no
        // sharing check.
        for (const StoredDelivery::Entry& entry : session.stored.waiting()) {
            freed += entry.body->data.size() + kBodyOverheadBytes;
        }
        // Only marked here; endSlowConsumers_ removes all the chosen sessions after the loop, so
        // sessions_.at stays valid throughout.
        slow_.push_back(id);
    }
    endSlowConsumers_();
}

void ServerState::census(metrics::Gauges& gauges) const {
    for (const auto& [id, session] : sessions_) {
        ++gauges.liveSessions[static_cast<std::size_t>(
            metrics::actionLabel(static_cast<std::uint8_t>(session->action)))];
        gauges.queuedBytes += session->queuedBytes;
        if (session->stream) ++gauges.webSessions;
    }
}

void ServerState::endSlowConsumers_() {
    for (std::uint32_t id : slow_) {
        auto session = getSession(id);
        // An id can be marked twice, for example by endStalled and deliver_, or may already be
        // removed by an earlier entry; the lookup skips it then.
        if (!session) continue;
        std::string line = "client id " + std::to_string(id) +
                           " ended as a slow consumer: " + std::to_string(session->queuedBytes) +
                           " bytes queued\n";
        diag::err(line);
        removeSession(id, Ending::byServer);
        ++metrics::counters.slowConsumers;
    }
    // Cleared after the loop, so no mark outlives the call.
    slow_.clear();
}

void ServerState::sendBroadcast(Bytes data, std::uint32_t senderId) {
    auto sender = getSession(senderId);
    // A sender that is no longer registered sends nothing.
    if (!sender) return;
    broadcast_(std::move(data), sender->accountKey, senderId);
}

void ServerState::sendDirectTo(Bytes data, std::span<const std::uint32_t> sessions,
                               std::uint32_t senderId) {
    auto sender = getSession(senderId);
    if (!sender) return;
    // The last argument makes the message owned unless the sender is IRCCSERVER; only owned
    // messages get a sequence number and are handed back when a session ends.
    direct_(std::move(data), sender->accountKey, sessions, senderId,
            sender->action != actions::IRCCSERVER);
}

void ServerState::broadcastRemote(Bytes data, const PublicKey& sender) {
    // Passing kNoSession as the exception excludes nobody, so every local session receives the
    // broadcast.
    broadcast_(std::move(data), sender, kNoSession);
}

void ServerState::deliverRemote(Bytes data, const PublicKey& sender,
                                std::span<const std::uint32_t> sessions, std::uint64_t kept) {
    // Remote personal messages are always owned and carry kept, their sequence in the shared
    // store, into the body.
    direct_(std::move(data), sender, sessions, kNoSession, true, kept);
}

void ServerState::broadcast_(Bytes data, const PublicKey& sender, std::uint32_t except) {
    SharedBody body;
    for (auto& [key, session] : sessions_) {
        if (static_cast<std::uint32_t>(key) == except) continue;
        // The body is made at the first recipient, so data is moved only once and a broadcast with
        // no recipients creates no body.
        if (!body) body = makeBody(std::move(data), sender);
        // deliver_ returns a bool, so the counter grows by one for each session that actually
        // queued the body.
        metrics::counters.broadcastDeliveries += deliver_(*session, body, except, false);
    }
    endSlowConsumers_();
}

void ServerState::direct_(Bytes data, const PublicKey& sender,
                          std::span<const std::uint32_t> sessions, std::uint32_t except, bool owned,
                          std::uint64_t kept) {
    SharedBody body;
    for (std::uint32_t id : sessions) {
        if (id == except) continue;
        auto it = sessions_.find(static_cast<std::int32_t>(id));
        // Ids that are listed but no longer registered are skipped.
        if (it == sessions_.end()) continue;
        if (!body) {
            // Owned messages take the next PersonalDelivery sequence, which sessionEnded compares
            // with each session's linkedAfter; unowned ones get 0.
            body = makeBody(std::move(data), sender, kept,
                            owned ? PersonalDelivery::getInstance().nextSeq() : 0, except);
        }
        metrics::counters.personalDeliveries += deliver_(*it->second, body, except, owned);
    }
    endSlowConsumers_();
}
