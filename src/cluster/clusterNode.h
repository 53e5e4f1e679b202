#pragma once
// This process as one node of a cluster: it shares accounts and deliveries with the other
// nodes over the bus. It is the core's Peers while it runs; only the loop's thread uses it,
// and only when configuration.toml has a [cluster] table; otherwise active() is null and
// nothing of it exists.
//
// Deliveries: a message is queued for local sessions and published (without [mailbox] a
// node cannot see who listens elsewhere, and the bus drops what nobody wants; with it, a
// message for an account that only this node serves is not published). A node subscribes to an
// account's subject when the account's first session here starts, before its reply is
// written, and unsubscribes a little after the last one ends (a client that reconnects at
// once finds the subscription still there and waits for no new one; what arrived while the
// account had no session here was dropped, as anywhere). What arrives from the bus is
// delivered once: a payload published again is refused by its origin and sequence.
//
// Accounts: each registration goes into a shared bucket as well as accounts.bin, and counts
// as shared only once the bucket holds a record of it; a watch brings in accounts
// registered elsewhere, and a login for a key not known here asks the bucket once (behind
// a short negative cache and a cap on reads in flight).
//
// While the bus is down, local delivery goes on, what cannot be published is counted and
// dropped, registrations succeed here and are shared once it is back, and logins for keys
// not known here are refused.
//
// With [mailbox], the node keeps messages for accounts offline everywhere in a stream that
// all nodes share, and follows where accounts are online through a presence bucket
// (docs/cluster.md, "Keeping messages for accounts that are offline everywhere").

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/busCodec.h"
#include "cluster/natsBus.h"
#include "cluster/replayWindow.h"
#include "core/mailbox.h"
#include "core/options.h"
#include "core/peers.h"

namespace cluster {

class ClusterNode;

// The core's Mailbox in a cluster: the stream all nodes share, through the node.
class ClusterMailbox final : public Mailbox {
  public:
    explicit ClusterMailbox(ClusterNode& node) : node_(node) {}
    bool present() const override { return true; }
    void store(const PublicKey& recipient, const PublicKey& sender,
               std::span<const unsigned char> body, std::int64_t arrivedUnixMs, KeepKind kind,
               StoreDone done) override;
    void fetch(const PublicKey& recipient, std::int64_t afterId, FetchDone done) override;
    void remove(std::vector<std::int64_t> ids) override;
    MailboxStats stats() const override;

  private:
    ClusterNode& node_;
};

class ClusterNode final : public Peers {
  public:
    // Null unless start() has run.
    static ClusterNode* active() { return active_; }
    // Installs the node as the core's Peers and follows where accounts are online.
    // With `mailbox` enabled, it is the core's Mailbox as well.
    static void start(const ClusterOptions& options, const MailboxOptions& mailbox,
                      boost::asio::io_context& loop);
    static void stop();

    ClusterNode(const ClusterOptions& options, const MailboxOptions& mailbox,
                boost::asio::io_context& loop);
    ~ClusterNode() override;
    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;

    // An account's first session here starts, and its last ends.
    void accountLinked(const PublicKey& account);
    void accountUnlinked(const PublicKey& account);

    bool present() const override { return true; }
    // Calls `done` once the NATS server this node talks to has every subscription made so
    // far: before a session's reply is written. Other NATS servers of a NATS cluster learn
    // of it a little later (docs/cluster.md).
    void whenSubscribed(std::function<void()> done) override;

    bool heldElsewhere(const PublicKey& account) const override;
    void publishPersonal(const PublicKey& sender, const PublicKey& recipient,
                         std::span<const unsigned char> body) override;
    void publishBroadcast(const PublicKey& sender, std::span<const unsigned char> body) override;

    // After a registration is durable here: shares it, then calls `done` once the bucket
    // has it or registration_wait_ms has passed (it is shared later then).
    void shareAccount(const PublicKey& account, std::function<void()> done) override;
    // A login for a key not known here: `done(true)` once the account is known here too.
    void lookupAccount(const PublicKey& account, std::function<void(bool known)> done) override;

    // The shared stream of kept messages, as ClusterMailbox offers it to the core.
    void keep(const PublicKey& recipient, const PublicKey& sender,
              std::span<const unsigned char> body, KeepKind kind, Mailbox::StoreDone done);
    void fetchKept(const PublicKey& recipient, std::int64_t afterId, Mailbox::FetchDone done);
    void removeKept(std::vector<std::int64_t> ids);
    MailboxStats keptStats() const { return keptStats_; }

  private:
    // A personal message on its way out while an earlier one for the same account waits for
    // the stream's acknowledgement: published only after it, in order.
    struct Outgoing {
        PublicKey sender{};
        Bytes body;
        bool keeping = false;   // sent to the stream first
        bool answered = false;  // the stream has answered (or it was never sent there)
        bool withheld = false;  // its store went unanswered: no bus copy
        std::uint64_t kept = 0;
    };

    void publish(const std::string& subject, BusKind kind, const PublicKey& sender,
                 std::span<const unsigned char> body, std::uint64_t kept = 0);
    // Sends the stream `body` for `recipient`; `done` with the outcome, and the bus copy
    // follows unless `relayed` (a message from the bus, kept for an account that left here).
    void keepInStream(const PublicKey& recipient, const PublicKey& sender,
                      std::span<const unsigned char> body, bool relayed, Mailbox::StoreDone done);
    void publishWaiting(const std::string& subject);
    // Queues `entry` behind the others for `subject`, its body charged to the memory budget.
    void enqueue(const std::string& subject, std::shared_ptr<Outgoing> entry);
    void presenceSeen(const std::string& key, bool present, const Bytes& value);
    // Whether an account subscribed here has a live session here (and is not lingering).
    bool servedHere(const std::string& subject) const;
    // Puts this node's presence key again for every account it serves.
    void putAllPresence();
    void heartbeatSeen(const std::string& origin, const Bytes& value, std::int64_t writtenUnixMs,
                       bool replayed);
    bool nodeAlive(std::uint64_t origin, std::chrono::steady_clock::time_point now) const;
    void presenceRound();
    // Tells the nodes that hold the accounts linked since the last call that this one holds
    // them too, and calls `done` once each has answered (or after a short wait).
    void announceJoins(std::function<void()> done);
    void joinedElsewhere(std::string_view subject, std::uint64_t origin);
    void welcomed(const Bytes& token);
    struct JoinWait;
    void finishJoin(const std::shared_ptr<JoinWait>& wait);
    void flushBus();
    void received(std::string_view subject, std::span<const unsigned char> payload);
    void connectionChanged(bool up);
    void accountSeen(const std::string& key, const Bytes& value);
    Bytes sealRecord(const PublicKey& account) const;
    std::optional<PublicKey> openRecord(const std::string& key, const Bytes& value) const;
    // Shares a registration through the bucket; `done(true)` once the bucket holds it.
    void upload(const PublicKey& account, std::function<void(bool)> done);
    void uploaded(const PublicKey& account, bool ok, const std::string& why);
    void sweepLingering();
    // Shares again, a second from now, what the bucket did not take.
    void retryUnsharedSoon();

    static inline ClusterNode* active_ = nullptr;

    boost::asio::io_context& loop_;
    BusCodec codec_;
    std::chrono::milliseconds registrationWait_;
    std::uint64_t origin_;
    std::uint64_t sequence_ = 0;
    ReplayWindow seen_;  // what other nodes published that this one has taken
    Bytes scratch_;
    bool flushPosted_ = false;
    bool unconfirmed_ = false;  // subscribed since the last flush that was waited for
    // Found by a view of the subject a message arrived on, without a copy.
    struct SubjectHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view subject) const {
            return std::hash<std::string_view>{}(subject);
        }
    };
    std::unordered_map<std::string, PublicKey, SubjectHash, std::equal_to<>>
        subscribed_;  // account subject → account
    // Subjects whose last session here has ended, and when to let them go.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> lingering_;
    std::unique_ptr<boost::asio::steady_timer> sweep_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> unknown_;
    std::size_t readsInFlight_ = 0;
    std::vector<PublicKey> unshared_;
    bool unsharedReported_ = false;  // a line said so, and nothing was shared since
    std::unique_ptr<boost::asio::steady_timer> retry_;
    bool up_ = false;

    // With [mailbox] only.
    bool keeping_ = false;
    std::string originHex_;
    MailboxStats keptStats_;
    // Per account token, the other nodes with a session of it, as the presence watch says.
    std::unordered_map<std::string, std::vector<std::uint64_t>> holders_;
    // Per node, when its last heartbeat arrived here: by this node's own clock, which the
    // NATS servers' stamps need not agree with.
    std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> heartbeats_;
    // Per node, the sequence of its last heartbeat taken.
    std::unordered_map<std::uint64_t, std::uint64_t> beatSequences_;
    // Numbers this node's presence values and heartbeats, by its clock; the bus's thread's.
    std::atomic<std::uint64_t> presenceSequence_{0};
    std::uint64_t nextPresenceSequence();
    int replaysDone_ = 0;  // of the two buckets' watches
    std::chrono::steady_clock::time_point replayedAt_{};
    std::unordered_map<std::string, std::deque<std::shared_ptr<Outgoing>>> outgoing_;
    std::unique_ptr<boost::asio::steady_timer> presenceTimer_;
    std::vector<PublicKey> joining_;  // linked since the last announcement
    // A login's reply waiting for the nodes that hold its accounts: each with its own count
    // and deadline, so that a later login neither resets nor shortens an earlier one's.
    struct JoinWait {
        std::unordered_map<std::string, std::size_t> awaited;  // by account token
        std::function<void()> done;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    std::vector<std::shared_ptr<JoinWait>> joinWaits_;
    std::unique_ptr<ClusterMailbox> mailbox_;

    std::unique_ptr<NatsBus> bus_;
};

}  // namespace cluster
