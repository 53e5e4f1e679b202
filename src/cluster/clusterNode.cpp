#include "cluster/clusterNode.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sodium.h>

#include "common/diag.h"
#include "common/loopThread.h"
#include "common/processExit.h"
#include "core/account/Account.h"
#include "core/metrics.h"
#include "core/serverState.h"

namespace cluster {
namespace {

// A key the bucket did not have is not asked for again this soon: a login costs no proof of
// work, so unknown keys must not turn into a stream of reads.
constexpr auto kUnknownFor = std::chrono::seconds(2);
constexpr std::size_t kMaxReadsInFlight = 256;
constexpr std::size_t kMaxUnknownRemembered = 65536;
// How long an account's subscription outlives its last session here.
constexpr auto kLinger = std::chrono::seconds(2);
// How soon a registration the bucket did not take (its leader moving, say) is shared again.
constexpr auto kShareRetry = std::chrono::seconds(1);

std::uint64_t randomOrigin() {
    std::uint64_t origin = 0;
    randombytes_buf(&origin, sizeof origin);
    return origin;
}

}  // namespace

void ClusterNode::start(const ClusterOptions& options, boost::asio::io_context& loop) {
    RELAY_ON_LOOP();
    active_ = new ClusterNode(options, loop);
    processExit::beforeExit(&ClusterNode::stop);
    Peers::install(active_);
    AccountManager::getInstance().setSessionHooks(
        [](const PublicKey& account) { active_->accountLinked(account); },
        [](const PublicKey& account) { active_->accountUnlinked(account); });
}

void ClusterNode::stop() {
    RELAY_ON_LOOP();
    if (active_ == nullptr) return;
    AccountManager::getInstance().setSessionHooks({}, {});
    Peers::install(nullptr);
    delete active_;
    active_ = nullptr;
}

ClusterNode::ClusterNode(const ClusterOptions& options, boost::asio::io_context& loop)
    : loop_(loop),
      codec_(options.clusterKey, options.prefix),
      registrationWait_(options.registrationWait),
      origin_(randomOrigin()) {
    NatsBus::Handlers handlers;
    handlers.message = [this](std::string_view subject, std::span<const unsigned char> payload) {
        received(subject, payload);
    };
    handlers.connection = [this](bool up) { connectionChanged(up); };
    handlers.accountSeen = [this](std::string key, Bytes value) { accountSeen(key, value); };
    bus_ = std::make_unique<NatsBus>(options, std::move(handlers));
    up_ = bus_->connected();
    bus_->subscribe(codec_.broadcastSubject());
}

ClusterNode::~ClusterNode() {
    if (sweep_) sweep_->cancel();
    if (retry_) retry_->cancel();
}

void ClusterNode::accountLinked(const PublicKey& account) {
    RELAY_ON_LOOP();
    std::string subject = codec_.accountSubject(account);
    if (lingering_.erase(subject) != 0) return;  // still subscribed
    bus_->subscribe(subject);
    subscribed_.emplace(std::move(subject), account);
    unconfirmed_ = true;
}

void ClusterNode::whenSubscribed(std::function<void()> done) {
    RELAY_ON_LOOP();
    // While the bus is down, the library subscribes on reconnect: nothing to wait for.
    if (!unconfirmed_ || !up_) {
        done();
        return;
    }
    unconfirmed_ = false;
    bus_->flush(std::move(done));
}

void ClusterNode::accountUnlinked(const PublicKey& account) {
    RELAY_ON_LOOP();
    lingering_[codec_.accountSubject(account)] = std::chrono::steady_clock::now() + kLinger;
    if (sweep_) return;
    sweep_ = std::make_unique<boost::asio::steady_timer>(loop_, kLinger);
    sweep_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) sweepLingering();
    });
}

void ClusterNode::sweepLingering() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(lingering_, [&](const auto& entry) {
        if (entry.second > now) return false;
        bus_->unsubscribe(entry.first);
        subscribed_.erase(entry.first);
        return true;
    });
    if (lingering_.empty()) {
        sweep_.reset();
        return;
    }
    sweep_->expires_after(kLinger);
    sweep_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) sweepLingering();
    });
}

void ClusterNode::publish(const std::string& subject, BusKind kind, const PublicKey& sender,
                          std::span<const unsigned char> body) {
    RELAY_ON_LOOP();
    // While the bus is down the library would keep messages to send on reconnect, late
    // and out of step with what was delivered meanwhile: they are dropped instead.
    if (!up_) {
        ++metrics::counters.busNotPublished;
        return;
    }
    scratch_.clear();
    codec_.seal(scratch_, subject, kind, origin_, ++sequence_, sender, body);
    if (bus_->publish(subject, scratch_)) {
        ++metrics::counters.busPublished;
    } else {
        ++metrics::counters.busNotPublished;
    }
    // Sent once the loop has handled what is ready now: together with whatever else this
    // turn publishes.
    if (!flushPosted_) {
        flushPosted_ = true;
        boost::asio::post(loop_, [] {
            if (ClusterNode* node = active()) node->flushBus();
        });
    }
}

void ClusterNode::flushBus() {
    flushPosted_ = false;
    bus_->flush();
}

void ClusterNode::publishPersonal(const PublicKey& sender, const PublicKey& recipient,
                                  std::span<const unsigned char> body) {
    publish(codec_.accountSubject(recipient), BusKind::personal, sender, body);
}

void ClusterNode::publishBroadcast(const PublicKey& sender, std::span<const unsigned char> body) {
    publish(codec_.broadcastSubject(), BusKind::broadcast, sender, body);
}

void ClusterNode::received(std::string_view subject, std::span<const unsigned char> payload) {
    // The bus does not echo a node's own messages; this is the backstop.
    if (BusCodec::originOf(payload) == origin_) return;
    std::optional<BusMessage> message = codec_.open(subject, payload);
    // Only what opened may move a window: anyone can put bytes on the bus.
    if (!message || !seen_.accept(message->origin, message->sequence)) {
        ++metrics::counters.busRejected;
        return;
    }
    ++metrics::counters.busReceived;
    ServerState& state = ServerState::getInstance();
    if (message->kind == BusKind::broadcast) {
        state.broadcastRemote(std::move(message->body), message->sender);
        return;
    }
    auto it = subscribed_.find(subject);
    if (it == subscribed_.end()) return;  // the last session here has just ended
    const auto* sessions = AccountManager::getInstance().liveSessions(it->second.data());
    if (sessions == nullptr || sessions->empty()) return;
    state.deliverRemote(std::move(message->body), message->sender, *sessions);
}

void ClusterNode::connectionChanged(bool up) {
    if (up == up_) return;
    up_ = up;
    diag::err(up ? "cluster bus connected\n" : "cluster bus disconnected\n");
    if (!up) return;
    std::vector<PublicKey> pending;
    pending.swap(unshared_);
    for (const PublicKey& account : pending) upload(account, [](bool) {});
}

Bytes ClusterNode::sealRecord(const PublicKey& account) const {
    Bytes record(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + account.size());
    randombytes_buf(record.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(record.data() + crypto_secretbox_NONCEBYTES, account.data(),
                          account.size(), record.data(), codec_.recordKey().data());
    return record;
}

std::optional<PublicKey> ClusterNode::openRecord(const std::string& key, const Bytes& value) const {
    PublicKey account{};
    if (value.size() != crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + account.size() ||
        crypto_secretbox_open_easy(account.data(), value.data() + crypto_secretbox_NONCEBYTES,
                                   value.size() - crypto_secretbox_NONCEBYTES, value.data(),
                                   codec_.recordKey().data()) != 0) {
        return std::nullopt;
    }
    // A record filed under another account's token is not that account's.
    if (codec_.accountToken(account) != key) return std::nullopt;
    return account;
}

void ClusterNode::accountSeen(const std::string& key, const Bytes& value) {
    std::optional<PublicKey> account = openRecord(key, value);
    if (!account) {
        ++metrics::counters.busRejected;
        return;
    }
    unknown_.erase(key);
    AccountManager::getInstance().addAccount(*account);  // saved with the next group commit
}

void ClusterNode::upload(const PublicKey& account, std::function<void(bool)> done) {
    std::string token = codec_.accountToken(account);
    auto finish = [this, account, done = std::move(done)](bool ok, const std::string& why) {
        uploaded(account, ok, why);
        done(ok);
    };
    bus_->createAccount(
        token, sealRecord(account),
        [this, account, token, finish = std::move(finish)](NatsBus::Created created) mutable {
            if (created.stored ||
                (created.existing && openRecord(token, *created.existing) == account)) {
                finish(true, {});
                return;
            }
            if (!created.existing) {
                finish(false, created.error);
                return;
            }
            // What does not open is no account's record: left there, it would keep this
            // account out of the bucket for ever.
            bus_->replaceAccount(token, sealRecord(account), created.revision,
                                 [finish = std::move(finish)](bool stored) mutable {
                                     finish(stored, "a record that does not open is in its place");
                                 });
        });
}

void ClusterNode::uploaded(const PublicKey& account, bool ok, const std::string& why) {
    if (ok) {
        unsharedReported_ = false;
        return;
    }
    unshared_.push_back(account);
    retryUnsharedSoon();
    // Once until a registration is taken again; while the bus is down, that line says enough.
    if (unsharedReported_ || !up_) return;
    unsharedReported_ = true;
    diag::err("cluster: the account bucket did not take a registration (" + why +
              "); it is offered again every second\n");
}

void ClusterNode::retryUnsharedSoon() {
    if (retry_) return;
    retry_ = std::make_unique<boost::asio::steady_timer>(loop_, kShareRetry);
    retry_->async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        retry_.reset();
        if (!up_) return;  // the reconnect shares them
        std::vector<PublicKey> pending;
        pending.swap(unshared_);
        for (const PublicKey& account : pending) upload(account, [](bool) {});
    });
}

void ClusterNode::shareAccount(const PublicKey& account, std::function<void()> done) {
    RELAY_ON_LOOP();
    // Whichever comes first answers the client: the bucket's answer or the wait's end.
    auto answered = std::make_shared<bool>(false);
    auto timer = std::make_shared<boost::asio::steady_timer>(loop_, registrationWait_);
    auto finish = [answered, timer, done = std::move(done)] {
        if (*answered) return;
        *answered = true;
        timer->cancel();
        done();
    };
    timer->async_wait([finish](const boost::system::error_code& ec) {
        if (!ec) finish();
    });
    upload(account, [finish](bool) { finish(); });
}

void ClusterNode::lookupAccount(const PublicKey& account, std::function<void(bool)> done) {
    RELAY_ON_LOOP();
    std::string token = codec_.accountToken(account);
    auto now = std::chrono::steady_clock::now();
    if (auto it = unknown_.find(token); it != unknown_.end()) {
        if (now < it->second) {
            done(false);
            return;
        }
        unknown_.erase(it);
    }
    if (!up_ || readsInFlight_ >= kMaxReadsInFlight) {
        done(false);
        return;
    }
    ++readsInFlight_;
    bus_->readAccount(
        token, [this, token, account, done = std::move(done)](std::optional<Bytes> value, bool ok) {
            --readsInFlight_;
            if (value && openRecord(token, *value) == account) {
                AccountManager::getInstance().addAccount(account);
                done(true);
                return;
            }
            if (ok) {
                if (unknown_.size() >= kMaxUnknownRemembered) unknown_.clear();
                unknown_[token] = std::chrono::steady_clock::now() + kUnknownFor;
            }
            done(false);
        });
}

}  // namespace cluster
