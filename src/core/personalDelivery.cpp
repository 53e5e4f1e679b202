#include "core/personalDelivery.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/Session.h"
#include "core/account/Account.h"
#include "core/mailbox.h"
#include "core/metrics.h"
#include "core/peers.h"
#include "core/serverState.h"
#include "network/client/packet.h"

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
    sender.statuses.add(recipient, ordinal, outcome);
    sender.writeTimer.cancel();
}

void PersonalDelivery::fromSession(Session& sender, Packet& packet) {
    Peers& peers = Peers::current();
    AccountManager& accounts = AccountManager::getInstance();
    const std::uint64_t ordinal = ++sender.personalsSent;
    const PublicKey recipient = packet.publicKey;
    const auto* sessions = accounts.liveSessions(recipient.data());
    if (othersLive(sessions, sender.sessionId)) {
        // Peers may hold sessions of the account too.
        peers.publishPersonal(sender.accountKey, recipient, packet.data);
        ServerState::getInstance().sendDirectTo(std::move(packet.data), *sessions,
                                                sender.sessionId);
        tell_(sender, recipient, ordinal, DeliveryOutcome::live);
        return;
    }
    if (peers.heldElsewhere(recipient)) {
        peers.publishPersonal(sender.accountKey, recipient, packet.data);
        tell_(sender, recipient, ordinal, DeliveryOutcome::live);
        return;
    }
    const bool registered = accounts.accountExists(recipient.data());
    // Pseudo-IRC senders need no account and no proof of work, so they may not fill anyone's
    // mailbox. In a cluster the mailbox hands what it keeps to the peers itself.
    if (registered && Mailbox::current().present() && sender.action != actions::IRCCSERVER) {
        Mailbox::keep(recipient, sender.accountKey, packet.data,
                      [this, id = sender.sessionId, recipient, ordinal](StoreResult result) {
                          auto session = ServerState::getInstance().getSession(id);
                          if (session) tell_(*session, recipient, ordinal, outcomeOf(result));
                      });
        return;
    }
    peers.publishPersonal(sender.accountKey, recipient, packet.data);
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
    if (!live.empty() && !stopping_) {
        // A session linked after a message arrived never had it; the others have it.
        for (const auto& other : live) {
            std::vector<SharedBody> lacking;
            for (const SharedBody& body : back) {
                if (body->seq <= other->linkedAfter) lacking.push_back(body);
            }
            metrics::counters.handedToSessions += lacking.size();
            other->prependMessages(std::move(lacking));
            other->writeTimer.cancel();
        }
        return;
    }
    // Stopping, the other sessions hand back what they have themselves as they go.
    std::erase_if(back, [&live](const SharedBody& body) {
        return std::any_of(live.begin(), live.end(),
                           [&body](const auto& other) { return body->seq > other->linkedAfter; });
    });
    if (back.empty() || !Mailbox::current().present() ||
        !accounts.accountExists(session.accountKey.data())) {
        return;
    }
    for (const SharedBody& body : back) {
        Mailbox::StoreDone done;
        if (stopping_) {
            ++handedWhileStopping_.total;
            done = [this](StoreResult result) {
                ++(result == StoreResult::stored ? handedWhileStopping_.kept
                                                 : handedWhileStopping_.refused);
            };
        }
        Mailbox::keep(session.accountKey, body->sender, body->data, std::move(done));
    }
    metrics::counters.handedToMailbox += back.size();
}
