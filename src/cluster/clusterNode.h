#pragma once
// This process as one node of a cluster: it shares accounts and deliveries with the other
// nodes over the bus. It is the core's Peers while it runs; only the loop's thread uses it,
// and only when configuration.toml has a [cluster] table; otherwise active() is null and
// nothing of it exists.
//
// Deliveries: a message is queued for local sessions and always published (a node
// cannot see who listens elsewhere; the bus drops what nobody wants). A node subscribes to an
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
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
#include "core/options.h"
#include "core/peers.h"

namespace cluster {

class ClusterNode final : public Peers {
  public:
    // Null unless start() has run.
    static ClusterNode* active() { return active_; }
    // Installs the node as the core's Peers and follows where accounts are online.
    static void start(const ClusterOptions& options, boost::asio::io_context& loop);
    static void stop();

    ClusterNode(const ClusterOptions& options, boost::asio::io_context& loop);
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

    void publishPersonal(const PublicKey& sender, const PublicKey& recipient,
                         std::span<const unsigned char> body) override;
    void publishBroadcast(const PublicKey& sender, std::span<const unsigned char> body) override;

    // After a registration is durable here: shares it, then calls `done` once the bucket
    // has it or registration_wait_ms has passed (it is shared later then).
    void shareAccount(const PublicKey& account, std::function<void()> done) override;
    // A login for a key not known here: `done(true)` once the account is known here too.
    void lookupAccount(const PublicKey& account, std::function<void(bool known)> done) override;

  private:
    void publish(const std::string& subject, BusKind kind, const PublicKey& sender,
                 std::span<const unsigned char> body);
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
    std::unique_ptr<NatsBus> bus_;
};

}  // namespace cluster
