#include "core/personalDelivery.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Session.h"
#include "core/account/Account.h"
#include "core/mailbox.h"
#include "core/metrics.h"
#include "core/peers.h"
#include "core/serverState.h"

PersonalDelivery& PersonalDelivery::getInstance() {
    static PersonalDelivery instance;
    return instance;
}

namespace {

DeliveryOutcome outcomeOf(StoreResult result) {
    switch (result) {
        case StoreResult::stored:
            return DeliveryOutcome::stored;
        case StoreResult::full:
            return DeliveryOutcome::full;
        case StoreResult::disk:
        case StoreResult::closed:
            break;
    }
    return DeliveryOutcome::unavailable;
}

// Whether a session other than the sender's own is live here for the account: a message to
// one's own account with no other device on line waits like any other.
bool othersLive(const std::vector<std::uint32_t>* sessions, std::uint32_t sender) {
    if (sessions == nullptr || sessions->empty()) return false;
    return sessions->size() > 1 || sessions->front() != sender;
}

}  // namespace

void PersonalDelivery::tell_(Session& sender, const PublicKey& recipient, std::uint64_t ordinal,
                             DeliveryOutcome outcome) {
    if (!sender.ledger.acknowledging()) return;
    sender.addStatus(recipient, ordinal, outcome);
    // A sender that never reads its STATUS packets is a slow consumer like any other.
    if (sender.queuedBytes > kMaxQueuedBytes) {
        ServerState::getInstance().endSlowConsumer(sender.sessionId);
    }
}

void PersonalDelivery::fromSession(Session& sender, const PublicKey& recipient, Bytes body) {
    Peers& peers = Peers::current();
    AccountManager& accounts = AccountManager::getInstance();
    const std::uint64_t ordinal = ++sender.personalsSent;
    const auto* sessions = accounts.liveSessions(recipient.data());
    if (othersLive(sessions, sender.sessionId)) {
        // Peers may hold sessions of the account too.
        peers.publishPersonal(sender.accountKey, recipient, body);
        ServerState::getInstance().sendDirectTo(std::move(body), *sessions, sender.sessionId);
        tell_(sender, recipient, ordinal, DeliveryOutcome::live);
        return;
    }
    if (peers.heldElsewhere(recipient)) {
        peers.publishPersonal(sender.accountKey, recipient, body);
        tell_(sender, recipient, ordinal, DeliveryOutcome::live);
        return;
    }
    const bool registered = accounts.accountExists(recipient.data());
    // Pseudo-IRC senders need no account and no proof of work, so they may not fill anyone's
    // mailbox. In a cluster the mailbox hands what it keeps to the peers itself.
    if (registered && Mailbox::current().present() && sender.action != actions::IRCCSERVER) {
        Mailbox::keep(recipient, sender.accountKey, body,
                      [this, id = sender.sessionId, recipient, ordinal](StoreResult result) {
                          auto session = ServerState::getInstance().getSession(id);
                          if (session) tell_(*session, recipient, ordinal, outcomeOf(result));
                      });
        return;
    }
    peers.publishPersonal(sender.accountKey, recipient, body);
    if (!peers.present()) metrics::counters.drop(metrics::DropReason::noRecipient);
    tell_(sender, recipient, ordinal,
          registered ? DeliveryOutcome::notKept : DeliveryOutcome::unknown);
}

void PersonalDelivery::sessionEnded(Session& session, ServerState& state) {
    // Oldest first: what was written and not confirmed, then what was never written.
    // Messages that also wait in a store stay there, and leave it only when confirmed.
    std::vector<SharedBody> back;
    for (DeliveryLedger::Written& written : session.ledger.takeUnconfirmed()) {
        if (written.body && written.storedId == 0) back.push_back(std::move(written.body));
    }
    for (const Message& message : session.messages) {
        if (message.owned && message.body->kept == 0) back.push_back(message.body);
    }
    if (back.empty()) return;

    AccountManager& accounts = AccountManager::getInstance();
    std::vector<std::shared_ptr<Session>> live;
    if (const auto* others = accounts.liveSessions(session.accountKey.data())) {
        for (std::uint32_t id : *others) {
            auto other = state.getSession(id);
            if (other && other->sessionId != session.sessionId && other->socket.is_open())
                live.push_back(std::move(other));
        }
    }
    // A message another session still answers for stays with it: that session had it since
    // it arrived (linked before it, and not its sender), or was handed it since. It hands
    // the message on itself if it ends unconfirmed.
    std::unordered_set<const Body*> heldByOthers;
    for (const auto& other : live) {
        for (const Message& message : other->messages) heldByOthers.insert(message.body.get());
        for (const DeliveryLedger::Written& written : other->ledger.unconfirmedEntries()) {
            if (written.body) heldByOthers.insert(written.body.get());
        }
    }
    std::erase_if(back, [&](const SharedBody& body) {
        return heldByOthers.contains(body.get()) ||
               std::any_of(live.begin(), live.end(), [&body](const auto& other) {
                   return body->seq > other->linkedAfter && body->fromSession != other->sessionId;
               });
    });
    if (back.empty()) return;
    // The rest goes to every other session (none had it), except to the device that sent it;
    // what no session can take goes to the mailbox. Stopping, every session is on its way out.
    std::vector<SharedBody> toMailbox;
    if (stopping_) live.clear();
    std::vector<std::vector<SharedBody>> handed(live.size());
    for (SharedBody& body : back) {
        bool taken = false;
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (live[i]->sessionId == body->fromSession) continue;
            handed[i].push_back(body);
            taken = true;
        }
        if (!taken) toMailbox.push_back(std::move(body));
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
        metrics::counters.handedToSessions += handed[i].size();
        live[i]->prependMessages(std::move(handed[i]));
        live[i]->writeTimer.cancel();
    }
    if (toMailbox.empty() || !Mailbox::current().present() ||
        !accounts.accountExists(session.accountKey.data())) {
        return;
    }
    for (const SharedBody& body : toMailbox) {
        Mailbox::StoreDone done;
        if (stopping_) {
            ++handedWhileStopping_.total;
            done = [this](StoreResult result) {
                ++(result == StoreResult::stored ? handedWhileStopping_.kept
                                                 : handedWhileStopping_.refused);
            };
        }
        Mailbox::keep(session.accountKey, body->sender, body->data, std::move(done),
                      KeepKind::handedBack);
    }
    metrics::counters.handedToMailbox += toMailbox.size();
}
