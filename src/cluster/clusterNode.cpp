#include "cluster/clusterNode.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sodium.h>

#include <algorithm>

#include "common/diag.h"
#include "common/loopThread.h"
#include "common/processExit.h"
#include "core/account/Account.h"
#include "core/inbox.h"
#include "core/memoryBudget.h"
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
// A node whose heartbeat is older than this holds nothing (the nodes bucket's maximum age).
constexpr auto kNodeDeadAfter = std::chrono::milliseconds(15000);
// A presence value's sequence is the sealing node's wall clock in ms, shifted left by this
// (and counted on within a millisecond): a heartbeat older than kBeatFreshness by the
// receiver's clock, a saved one put again, is not taken. Generous, for clocks that differ.
constexpr int kSequenceTimeShift = 16;
constexpr auto kBeatFreshness = std::chrono::minutes(2);
// How often the stream's totals are read and dead nodes' presence keys looked for.
constexpr auto kPresenceRound = std::chrono::seconds(5);
// How long a login's reply waits for the nodes that hold its account to take note of it.
constexpr auto kJoinWait = std::chrono::milliseconds(500);
// Messages for one account held behind a store that has not been answered. Past it, a message
// goes out at once, possibly before the stored ones. Stores themselves always queue: their bus
// copies are what a login in progress gets of them. (A sender that never pauses can put
// thousands behind a slow stream; each body is charged to the memory budget.)
constexpr std::size_t kMaxWaitingPerAccount = 16384;

std::string originText(std::uint64_t origin) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, origin >>= 4)
        text[static_cast<std::size_t>(i)] = kDigits[origin & 15];
    return text;
}

std::optional<std::uint64_t> originOfText(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t origin = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        origin = origin << 4 | static_cast<std::uint64_t>(digit);
    }
    return origin;
}

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t randomOrigin() {
    std::uint64_t origin = 0;
    randombytes_buf(&origin, sizeof origin);
    return origin;
}

}  // namespace

void ClusterNode::start(const ClusterOptions& options, const MailboxOptions& mailbox,
                        boost::asio::io_context& loop) {
    RELAY_ON_LOOP();
    active_ = new ClusterNode(options, mailbox, loop);
    processExit::beforeExit(&ClusterNode::stop);
    Peers::install(active_);
    if (active_->mailbox_) Mailbox::install(active_->mailbox_.get());
    AccountManager::getInstance().setSessionHooks(
        [](const PublicKey& account) { active_->accountLinked(account); },
        [](const PublicKey& account) { active_->accountUnlinked(account); });
}

void ClusterNode::stop() {
    RELAY_ON_LOOP();
    if (active_ == nullptr) return;
    AccountManager::getInstance().setSessionHooks({}, {});
    if (active_->mailbox_) Mailbox::install(nullptr);
    Peers::install(nullptr);
    delete active_;
    active_ = nullptr;
}

ClusterNode::ClusterNode(const ClusterOptions& options, const MailboxOptions& mailbox,
                         boost::asio::io_context& loop)
    : loop_(loop),
      codec_(options.clusterKey, options.prefix),
      registrationWait_(options.registrationWait),
      origin_(randomOrigin()),
      keeping_(mailbox.enabled),
      originHex_(originText(origin_)) {
    NatsBus::Handlers handlers;
    handlers.message = [this](std::string_view subject, std::span<const unsigned char> payload) {
        received(subject, payload);
    };
    handlers.connection = [this](bool up) { connectionChanged(up); };
    handlers.accountSeen = [this](std::string key, Bytes value) { accountSeen(key, value); };
    std::optional<NatsBus::Keeping> keeping;
    if (keeping_) {
        handlers.presence = [this](std::string key, bool present, Bytes value) {
            presenceSeen(key, present, value);
        };
        handlers.heartbeat = [this](std::string origin, Bytes value, std::int64_t written,
                                    bool replayed) {
            heartbeatSeen(origin, value, written, replayed);
        };
        handlers.presenceReplayed = [this] {
            if (++replaysDone_ == 2) replayedAt_ = std::chrono::steady_clock::now();
        };
        // Sealed on the bus's own thread, numbered apart from what the loop publishes (the
        // values are sealed under a key of their own).
        keeping =
            NatsBus::Keeping{mailbox, originHex_, [this](const std::string& where) {
                                 return codec_.sealPresence(where, origin_, nextPresenceSequence());
                             }};
        mailbox_ = std::make_unique<ClusterMailbox>(*this);
    }
    bus_ = std::make_unique<NatsBus>(options, std::move(handlers), keeping);
    up_ = bus_->connected();
    bus_->subscribe(codec_.broadcastSubject());
    if (keeping_) {
        bus_->subscribe(codec_.nodeSubject(originHex_));
        presenceTimer_ = std::make_unique<boost::asio::steady_timer>(loop_, kPresenceRound);
        presenceTimer_->async_wait([this](const boost::system::error_code& ec) {
            if (!ec) presenceRound();
        });
    }
}

ClusterNode::~ClusterNode() {
    if (sweep_) sweep_->cancel();
    if (retry_) retry_->cancel();
    if (presenceTimer_) presenceTimer_->cancel();
    for (const auto& wait : joinWaits_) wait->timer->cancel();
    for (const auto& [subject, waiting] : outgoing_) {
        for (const auto& entry : waiting) MemoryBudget::instance().release(entry->body.size());
    }
}

void ClusterNode::accountLinked(const PublicKey& account) {
    RELAY_ON_LOOP();
    std::string subject = codec_.accountSubject(account);
    if (keeping_) {
        bus_->putPresence(codec_.accountToken(account) + "." + originHex_);
        joining_.push_back(account);
    }
    if (lingering_.erase(subject) != 0) return;  // still subscribed
    bus_->subscribe(subject);
    subscribed_.emplace(std::move(subject), account);
    unconfirmed_ = true;
}

void ClusterNode::whenSubscribed(std::function<void()> done) {
    RELAY_ON_LOOP();
    // While the bus is down, the library subscribes on reconnect: nothing to wait for.
    if (!up_) {
        joining_.clear();  // nobody to tell; other nodes publish while they cannot see
        done();
        return;
    }
    // The presence keys put so far are answered too: other nodes then stop keeping the
    // account's messages, and hand them to the bus instead.
    if (keeping_) {
        done = [this, done = std::move(done)]() mutable {
            bus_->afterPresence(
                [this, done = std::move(done)]() mutable { announceJoins(std::move(done)); });
        };
    }
    if (!unconfirmed_) {
        done();
        return;
    }
    unconfirmed_ = false;
    bus_->flush(std::move(done));
}

void ClusterNode::accountUnlinked(const PublicKey& account) {
    RELAY_ON_LOOP();
    // At once: from now on, what other nodes send for the account is to be kept.
    if (keeping_) bus_->deletePresence(codec_.accountToken(account) + "." + originHex_);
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
                          std::span<const unsigned char> body, std::uint64_t kept) {
    RELAY_ON_LOOP();
    // While the bus is down the library would keep messages to send on reconnect, late
    // and out of step with what was delivered meanwhile: they are dropped instead.
    if (!up_) {
        ++metrics::counters.busNotPublished;
        return;
    }
    scratch_.clear();
    codec_.seal(scratch_, subject, kind, origin_, ++sequence_, sender, body, kept);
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
    std::string subject = codec_.accountSubject(recipient);
    if (keeping_) {
        // Behind a message still on its way to the stream: after it.
        if (auto it = outgoing_.find(subject); it != outgoing_.end()) {
            if (it->second.size() >= kMaxWaitingPerAccount) {
                publish(subject, BusKind::personal, sender, body);
                return;
            }
            auto entry = std::make_shared<Outgoing>();
            entry->sender = sender;
            entry->body.assign(body.begin(), body.end());
            entry->answered = true;
            enqueue(subject, std::move(entry));
            return;
        }
        // Served here and nowhere else: the bus has nobody to take it.
        const auto* sessions = AccountManager::getInstance().liveSessions(recipient.data());
        if (sessions != nullptr && !sessions->empty() && replaysDone_ == 2 &&
            !heldElsewhere(recipient)) {
            return;
        }
    }
    publish(subject, BusKind::personal, sender, body);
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
    if (message->kind == BusKind::joined) {
        if (keeping_) joinedElsewhere(subject, message->origin);
        return;
    }
    if (message->kind == BusKind::welcome) {
        if (keeping_) welcomed(message->body);
        return;
    }
    auto it = subscribed_.find(subject);
    if (it == subscribed_.end()) return;  // the last session here has just ended
    const auto* sessions = AccountManager::getInstance().liveSessions(it->second.data());
    if (sessions == nullptr || sessions->empty()) {
        // The account's last session here has just ended, and the sender did not know yet:
        // kept for its next login, unless another node serves it (or it is kept already).
        // (A sender that is no account here was a pseudo-IRC session, whose messages are
        // never kept.)
        if (keeping_ && message->kept == 0 && !heldElsewhere(it->second) &&
            AccountManager::getInstance().accountExists(message->sender.data())) {
            // Through the mailbox, so that a stop waits for it too.
            Mailbox::keep(it->second, message->sender, message->body, {}, KeepKind::handedBack);
        }
        return;
    }
    state.deliverRemote(std::move(message->body), message->sender, *sessions, message->kept);
}

// A node that holds the account alone delivers to its own sessions without publishing. Until
// its view shows this node too, it would keep a new session here from what it delivers; so the
// reply waits until each node this one knows to hold the account has taken note.
void ClusterNode::announceJoins(std::function<void()> done) {
    std::vector<PublicKey> accounts;
    accounts.swap(joining_);
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::make_shared<JoinWait>();
    for (const PublicKey& account : accounts) {
        std::string token = codec_.accountToken(account);
        auto it = holders_.find(token);
        if (it == holders_.end()) continue;
        const auto others = static_cast<std::size_t>(
            std::count_if(it->second.begin(), it->second.end(),
                          [&](std::uint64_t origin) { return nodeAlive(origin, now); }));
        if (others == 0) continue;
        wait->awaited[token] = others;
        publish(codec_.accountSubject(account), BusKind::joined, PublicKey{}, {});
    }
    if (wait->awaited.empty()) {
        done();
        return;
    }
    wait->done = std::move(done);
    wait->timer = std::make_unique<boost::asio::steady_timer>(loop_, kJoinWait);
    wait->timer->async_wait(
        [this, weak = std::weak_ptr<JoinWait>(wait)](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto wait = weak.lock()) finishJoin(wait);
        });
    joinWaits_.push_back(std::move(wait));
}

void ClusterNode::finishJoin(const std::shared_ptr<JoinWait>& wait) {
    std::erase(joinWaits_, wait);
    wait->timer->cancel();
    if (wait->done) std::exchange(wait->done, {})();
}

void ClusterNode::joinedElsewhere(std::string_view subject, std::uint64_t origin) {
    // The token follows the subject's last dot.
    auto dot = subject.rfind('.');
    if (dot == std::string_view::npos) return;
    std::string token(subject.substr(dot + 1));
    std::vector<std::uint64_t>& nodes = holders_[token];
    if (std::find(nodes.begin(), nodes.end(), origin) == nodes.end()) nodes.push_back(origin);
    heartbeats_[origin] = std::chrono::steady_clock::now();  // it has just spoken
    publish(codec_.nodeSubject(originText(origin)), BusKind::welcome, PublicKey{},
            {reinterpret_cast<const unsigned char*>(token.data()), token.size()});
}

void ClusterNode::welcomed(const Bytes& token) {
    const std::string key(token.begin(), token.end());
    std::vector<std::shared_ptr<JoinWait>> answered;
    for (const auto& wait : joinWaits_) {
        auto it = wait->awaited.find(key);
        if (it == wait->awaited.end()) continue;
        if (--it->second == 0) wait->awaited.erase(it);
        if (wait->awaited.empty()) answered.push_back(wait);
    }
    for (const auto& wait : answered) finishJoin(wait);
}

bool ClusterNode::heldElsewhere(const PublicKey& account) const {
    if (!keeping_) return false;
    auto it = holders_.find(codec_.accountToken(account));
    if (it == holders_.end()) return false;
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](std::uint64_t origin) { return nodeAlive(origin, now); });
}

bool ClusterNode::nodeAlive(std::uint64_t origin, std::chrono::steady_clock::time_point now) const {
    auto it = heartbeats_.find(origin);
    return it != heartbeats_.end() && now - it->second < kNodeDeadAfter;
}

std::uint64_t ClusterNode::nextPresenceSequence() {
    const auto now = static_cast<std::uint64_t>(nowUnixMs()) << kSequenceTimeShift;
    std::uint64_t last = presenceSequence_.load();
    std::uint64_t next;
    do {
        next = std::max(last + 1, now);
    } while (!presenceSequence_.compare_exchange_weak(last, next));
    return next;
}

void ClusterNode::presenceSeen(const std::string& key, bool present, const Bytes& value) {
    auto dot = key.rfind('.');
    if (dot == std::string::npos) return;
    std::optional<std::uint64_t> origin = originOfText(std::string_view(key).substr(dot + 1));
    if (!origin) return;
    // A key put without the cluster key would have every node leave that account's messages
    // to a node that does not exist. (A delete carries nothing to check: it costs a store
    // where a publish would have done, and the node it names puts its key back.)
    if (present && !codec_.openPresence("p:" + key, *origin, value)) {
        ++metrics::counters.presenceIgnored;
        // What replaced this node's own key is as good as a delete: put it back.
        if (*origin == origin_ && servedHere(codec_.accountSubjectOfToken(key.substr(0, dot))))
            bus_->putPresence(key);
        return;
    }
    std::string token = key.substr(0, dot);
    if (*origin == origin_) {
        // Another node took this one for dead (a bus outage longer than a heartbeat's age)
        // and deleted its key: without it, that node would deliver to its own sessions only.
        const bool served = servedHere(codec_.accountSubjectOfToken(token));
        if (!present && served) bus_->putPresence(key);
        // A put that landed after the delete of a session that has since ended.
        if (present && !served) bus_->deletePresence(key);
        return;
    }
    std::vector<std::uint64_t>& nodes = holders_[token];
    auto at = std::find(nodes.begin(), nodes.end(), *origin);
    if (present && at == nodes.end()) nodes.push_back(*origin);
    if (!present && at != nodes.end()) nodes.erase(at);
    if (nodes.empty()) holders_.erase(token);
}

bool ClusterNode::servedHere(const std::string& subject) const {
    auto it = subscribed_.find(subject);
    if (it == subscribed_.end() || lingering_.contains(subject)) return false;
    const auto* sessions = AccountManager::getInstance().liveSessions(it->second.data());
    return sessions != nullptr && !sessions->empty();
}

void ClusterNode::putAllPresence() {
    for (const auto& [subject, account] : subscribed_) {
        if (servedHere(subject)) bus_->putPresence(codec_.accountToken(account) + "." + originHex_);
    }
}

void ClusterNode::heartbeatSeen(const std::string& origin, const Bytes& value,
                                std::int64_t writtenUnixMs, bool replayed) {
    std::optional<std::uint64_t> node = originOfText(origin);
    if (!node) return;
    // Sealed by the node it names, newer than its last and not older than kBeatFreshness: a
    // beat saved and put again cannot keep a dead node alive.
    std::optional<std::uint64_t> sequence = codec_.openPresence("n:" + origin, *node, value);
    const auto oldest = static_cast<std::uint64_t>(std::max<std::int64_t>(
                            nowUnixMs() - std::chrono::milliseconds(kBeatFreshness).count(), 0))
                        << kSequenceTimeShift;
    auto [last, first] = beatSequences_.try_emplace(*node, 0);
    if (!sequence || *sequence < oldest || (!first && *sequence <= last->second)) {
        if (first) beatSequences_.erase(last);
        ++metrics::counters.presenceIgnored;
        return;
    }
    last->second = *sequence;
    auto arrived = std::chrono::steady_clock::now();
    // A beat replayed at start-up may be old: only then does the server's stamp say by how
    // much (against this node's wall clock, once, and never more than the bucket keeps).
    if (replayed) {
        auto age = std::chrono::milliseconds(
            std::clamp<std::int64_t>(nowUnixMs() - writtenUnixMs, 0, kNodeDeadAfter.count()));
        arrived -= age;
    }
    auto [it, added] = heartbeats_.emplace(*node, arrived);
    if (!added) it->second = std::max(it->second, arrived);
}

// Reads the stream's totals for the metrics, and deletes the presence keys of nodes that
// have stopped beating, so that a node that died leaves nothing that lasts.
void ClusterNode::presenceRound() {
    if (up_) {
        bus_->keptState([this](NatsBus::KeptState state) {
            if (!state.ok) return;
            keptStats_.waitingMessages = state.messages;
            keptStats_.waitingBytes = state.bytes;
        });
    }
    const auto now = std::chrono::steady_clock::now();
    // Only once both watches have replayed, and long enough for every live node to beat.
    if (up_ && replaysDone_ == 2 && now - replayedAt_ > kNodeDeadAfter) {
        for (auto it = holders_.begin(); it != holders_.end();) {
            std::erase_if(it->second, [&](std::uint64_t origin) {
                if (nodeAlive(origin, now)) return false;
                bus_->deletePresence(it->first + "." + originText(origin));
                return true;
            });
            it = it->second.empty() ? holders_.erase(it) : std::next(it);
        }
        // The sequences stay (a few bytes per node process ever seen): forgetting one would
        // let that node's last beat, saved and put again, count once more.
        std::erase_if(heartbeats_,
                      [&](const auto& entry) { return now - entry.second > 4 * kNodeDeadAfter; });
    }
    presenceTimer_->expires_after(kPresenceRound);
    presenceTimer_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) presenceRound();
    });
}

void ClusterNode::keep(const PublicKey& recipient, const PublicKey& sender,
                       std::span<const unsigned char> body, KeepKind kind,
                       Mailbox::StoreDone done) {
    keepInStream(recipient, sender, body, kind == KeepKind::handedBack, std::move(done));
}

void ClusterNode::keepInStream(const PublicKey& recipient, const PublicKey& sender,
                               std::span<const unsigned char> body, bool relayed,
                               Mailbox::StoreDone done) {
    RELAY_ON_LOOP();
    if (!up_) {
        ++keptStats_.refused[static_cast<std::size_t>(StoreResult::closed)];
        Inbox::instance().post([done = std::move(done)] { done(StoreResult::closed); });
        return;
    }
    std::string keptSubject = codec_.keptSubject(recipient);
    Bytes payload;
    codec_.seal(payload, keptSubject, BusKind::kept, origin_, ++sequence_, sender, body);
    std::shared_ptr<Outgoing> entry;
    std::string subject;
    if (!relayed) {
        entry = std::make_shared<Outgoing>();
        entry->sender = sender;
        entry->body.assign(body.begin(), body.end());
        entry->keeping = true;
        subject = codec_.accountSubject(recipient);
        enqueue(subject, entry);
    }
    const std::size_t bytes = body.size();
    keptStats_.queuedBytes += bytes;
    bus_->keep(std::move(keptSubject), std::move(payload),
               [this, entry, subject = std::move(subject), bytes,
                done = std::move(done)](NatsBus::KeepReport report) {
                   keptStats_.queuedBytes -= bytes;
                   StoreResult result = StoreResult::disk;
                   if (report.outcome == NatsBus::KeepOutcome::stored) {
                       result = StoreResult::stored;
                       ++keptStats_.stored;
                   } else {
                       if (report.outcome == NatsBus::KeepOutcome::full) result = StoreResult::full;
                       ++keptStats_.refused[static_cast<std::size_t>(result)];
                   }
                   if (entry) {
                       entry->answered = true;
                       entry->kept = report.sequence;
                       // Possibly in the stream all the same: a bus copy without its sequence
                       // could reach a login twice, and its delivery would never remove the
                       // stored one. Left to the next login's drain instead.
                       entry->withheld = report.outcome == NatsBus::KeepOutcome::unanswered;
                       publishWaiting(subject);
                   }
                   done(result);
               });
}

// Publishes, in order, what waits for `subject` up to the first message the stream has not
// answered for yet. A kept message's bus copy carries its stream sequence, so a login that
// has it from the stream already leaves the copy; one the stream refused goes as it is, for a
// session that may be starting somewhere.
void ClusterNode::enqueue(const std::string& subject, std::shared_ptr<Outgoing> entry) {
    MemoryBudget::instance().charge(entry->body.size());
    keptStats_.queuedBytes += entry->body.size();
    outgoing_[subject].push_back(std::move(entry));
}

void ClusterNode::publishWaiting(const std::string& subject) {
    auto it = outgoing_.find(subject);
    if (it == outgoing_.end()) return;
    auto& waiting = it->second;
    while (!waiting.empty() && waiting.front()->answered) {
        const Outgoing& entry = *waiting.front();
        if (!entry.withheld)
            publish(subject, BusKind::personal, entry.sender, entry.body, entry.kept);
        MemoryBudget::instance().release(entry.body.size());
        keptStats_.queuedBytes -= entry.body.size();
        waiting.pop_front();
    }
    if (waiting.empty()) outgoing_.erase(it);
}

void ClusterNode::fetchKept(const PublicKey& recipient, std::int64_t afterId,
                            Mailbox::FetchDone done) {
    RELAY_ON_LOOP();
    // While the bus is down nothing can be stored or read: the drain ends empty, and live
    // delivery goes on (what is in the stream waits for a later login).
    if (!up_) {
        Inbox::instance().post([done = std::move(done)] { done(FetchBatch{}); });
        return;
    }
    std::string subject = codec_.keptSubject(recipient);
    bus_->fetchKept(
        subject, static_cast<std::uint64_t>(std::max<std::int64_t>(afterId, 0)),
        [this, recipient, subject, done = std::move(done)](NatsBus::KeptBatch batch) mutable {
            FetchBatch out;
            out.more = batch.more;
            out.failed = batch.failed;
            std::vector<std::uint64_t> unreadable;
            std::uint64_t last = 0;
            for (auto& record : batch.records) {
                last = std::max(last, record.sequence);
                std::optional<BusMessage> message = codec_.open(subject, record.payload);
                if (!message || message->kind != BusKind::kept ||
                    record.sequence > static_cast<std::uint64_t>(INT64_MAX)) {
                    // Not sealed by a node of this cluster: nobody's message.
                    unreadable.push_back(record.sequence);
                    ++metrics::counters.busRejected;
                    continue;
                }
                StoredMessage stored;
                stored.id = static_cast<std::int64_t>(record.sequence);
                stored.sender = message->sender;
                stored.body = std::move(message->body);
                out.messages.push_back(std::move(stored));
            }
            if (!unreadable.empty()) bus_->removeKept(std::move(unreadable), [](std::size_t) {});
            // A batch of nothing readable says nothing of what follows it: read on past it,
            // or the drain would end there and leave later messages behind.
            if (out.messages.empty() && out.more && last != 0 &&
                last <= static_cast<std::uint64_t>(INT64_MAX)) {
                fetchKept(recipient, static_cast<std::int64_t>(last), std::move(done));
                return;
            }
            done(std::move(out));
        });
}

void ClusterNode::removeKept(std::vector<std::int64_t> ids) {
    RELAY_ON_LOOP();
    std::vector<std::uint64_t> sequences;
    sequences.reserve(ids.size());
    for (std::int64_t id : ids) sequences.push_back(static_cast<std::uint64_t>(id));
    bus_->removeKept(std::move(sequences),
                     [this](std::size_t removed) { keptStats_.delivered += removed; });
}

void ClusterMailbox::store(const PublicKey& recipient, const PublicKey& sender,
                           std::span<const unsigned char> body, std::int64_t arrivedUnixMs,
                           KeepKind kind, StoreDone done) {
    (void)arrivedUnixMs;  // the stream stamps each message itself
    node_.keep(recipient, sender, body, kind, std::move(done));
}

void ClusterMailbox::fetch(const PublicKey& recipient, std::int64_t afterId, FetchDone done) {
    node_.fetchKept(recipient, afterId, std::move(done));
}

void ClusterMailbox::remove(std::vector<std::int64_t> ids) {
    node_.removeKept(std::move(ids));
}

MailboxStats ClusterMailbox::stats() const {
    return node_.keptStats();
}

void ClusterNode::connectionChanged(bool up) {
    if (up == up_) return;
    up_ = up;
    diag::err(up ? "cluster bus connected\n" : "cluster bus disconnected\n");
    if (!up) return;
    // Heartbeats could not arrive while the bus was away: the other nodes get the time to
    // beat again before any of them is taken for dead.
    if (replaysDone_ == 2) replayedAt_ = std::chrono::steady_clock::now();
    // After a long outage the other nodes have deleted this node's keys; after a short one
    // the puts are harmless.
    if (keeping_) putAllPresence();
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
