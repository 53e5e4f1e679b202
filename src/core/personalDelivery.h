#pragma once
// The one owner of every personal message the server takes for an account. At every moment
// such a message is in exactly one of three places: queued for (or written and not yet
// confirmed by) named live sessions of the account, waiting in the mailbox, or confirmed.
// Sessions read from here and confirm to their ledgers; only this decides where a message
// goes when it arrives and when a session that holds it ends.
//
// A message goes to every live session of the account. A session that ends hands back what
// it holds unconfirmed, oldest first: to the account's live sessions that were linked after
// it arrived (the others have it), ahead of what waits for them; with no live session here,
// to the mailbox (which in a cluster also passes it to the account's sessions on other
// nodes); without a mailbox it is dropped.

#include <cstdint>
#include <unordered_set>

#include "common/bytes.h"
#include "core/deliveryStatus.h"

struct Body;
struct Session;
class ServerState;

class PersonalDelivery {
  public:
    static PersonalDelivery& getInstance();

    // A PERSONAL packet read from `sender`: delivered, kept or dropped, and its outcome
    // told back to a sender that acknowledges.
    void fromSession(Session& sender, const PublicKey& recipient, Bytes body);
    // The order in which owned messages were taken, for a session being linked now.
    std::uint64_t lastSeq() const { return seq_; }
    // The next number for an owned message.
    std::uint64_t nextSeq() { return ++seq_; }

    // `session` has been unlinked from its account and is leaving `state`: what it holds
    // unconfirmed goes back.
    void sessionEnded(Session& session, ServerState& state);

    // The server is stopping: nothing goes to another session any more, everything goes to
    // the mailbox, and no new session starts.
    void beginStopping() { stopping_ = true; }
    bool stopping() const { return stopping_; }
    // Messages handed to the mailbox since stopping began, and what the mailbox answered.
    struct Handed {
        std::uint64_t total = 0;
        std::uint64_t kept = 0;
        std::uint64_t refused = 0;
    };
    const Handed& handedWhileStopping() const { return handedWhileStopping_; }

  private:
    void tell_(Session& sender, const PublicKey& recipient, std::uint64_t ordinal,
               DeliveryOutcome outcome);

    std::uint64_t seq_ = 0;
    bool stopping_ = false;
    Handed handedWhileStopping_;
};
