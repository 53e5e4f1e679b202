#pragma once
// Other relay processes that share this one's accounts and deliveries. The core calls them
// through this interface alone; without a cluster the do-nothing default answers at once,
// so a single server pays one empty call per message.

#include <functional>
#include <span>

#include "common/bytes.h"

class Peers {
  public:
    virtual ~Peers() = default;

    // The installed peers, or the do-nothing default. The installer keeps what it installs
    // alive until it installs nullptr.
    static Peers& current() { return *current_; }
    static void install(Peers* peers);

    // True when there are peers at all (a message nobody here takes may be taken there).
    virtual bool present() const { return false; }

    // A login for a key not known here: `done(true)` once the account is known here too.
    virtual void lookupAccount(const PublicKey& account, std::function<void(bool known)> done) {
        (void)account;
        done(false);
    }
    // After a registration is durable here: `done` once the peers have it, or once waiting
    // longer would keep the client too long (it is shared later then).
    virtual void shareAccount(const PublicKey& account, std::function<void()> done) {
        (void)account;
        done();
    }
    // `done` once the peers' deliveries for every session started so far are routed here
    // (how far that reaches is the peers' to say): before a session's reply is written.
    virtual void whenSubscribed(std::function<void()> done) { done(); }

    // True when, as far as this process knows, another one has a session of the account: a
    // message for it is then not kept here for a later login.
    virtual bool heldElsewhere(const PublicKey& account) const {
        (void)account;
        return false;
    }

    // A message queued for the sessions here goes to the peers' sessions too (the peers may
    // skip it when they know no other process has a session of the recipient).
    virtual void publishPersonal(const PublicKey& sender, const PublicKey& recipient,
                                 std::span<const unsigned char> body) {
        (void)sender, (void)recipient, (void)body;
    }
    virtual void publishBroadcast(const PublicKey& sender, std::span<const unsigned char> body) {
        (void)sender, (void)body;
    }

  private:
    static Peers none_;
    static Peers* current_;
};
