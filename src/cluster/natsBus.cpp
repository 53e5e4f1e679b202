#include "cluster/natsBus.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/busArrivals.h"
#include "common/diag.h"
#include "common/loopThread.h"
#include "core/inbox.h"
#include "core/metrics.h"

namespace cluster {
namespace {

// A publish that finds the library's buffer full writes on the loop's thread: bounded.
constexpr std::int64_t kWriteDeadlineMs = 100;
constexpr std::int64_t kReconnectWaitMs = 250;
constexpr std::int64_t kWatchPollMs = 500;
constexpr std::int64_t kFlushTimeoutMs = 1000;
// A read for a login: some hundred times what the bucket's leader takes to answer, and well
// inside the handshake's deadline.
constexpr std::int64_t kLookupWaitMs = 500;
// A read that could not start this soon is answered as unread: its login has waited enough.
constexpr auto kLookupStaleAfter = std::chrono::seconds(2);
// Reads waiting for their thread; the node caps the reads in flight at the same number.
constexpr std::size_t kMaxLookupsQueued = 256;
// The watch's replay of the whole bucket reaches the loop this many keys at a time.
constexpr std::size_t kAccountsPerBatch = 256;
// An account record is 72 bytes; a value far larger is none, and is handed on empty (it opens
// as nothing) rather than held.
constexpr int kMaxRecordBytes = 1024;

std::atomic<std::uintptr_t> nextGeneration{1};
BusArrivals arrivals;
NatsBus* liveBus = nullptr;
std::uintptr_t liveGeneration = 0;

void check(natsStatus status, const char* what) {
    if (status != NATS_OK) {
        throw std::runtime_error(std::string("cluster: ") + what + ": " +
                                 natsStatus_GetText(status));
    }
}

// Owns natsOptions for the connect call.
struct Options {
    natsOptions* raw = nullptr;
    Options() { check(natsOptions_Create(&raw), "options"); }
    ~Options() { natsOptions_Destroy(raw); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
};

// Any thread: runs `task` on the loop, unless the bus it reports to is gone by then.
void toLoop(const Lifeline::Watch& bus, std::function<void()> task) {
    Inbox::instance().post([bus, task = std::move(task)] {
        if (bus.alive()) task();
    });
}

// The library's words, which may carry the server's, without the library's source position:
// one short line of plain characters.
std::string printable(std::string_view text) {
    constexpr std::size_t kMaxLength = 120;
    if (text.starts_with('(')) {
        if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
    }
    std::string line(text.substr(0, kMaxLength));
    for (char& c : line) {
        if (c < ' ' || c > '~') c = '?';
    }
    return line;
}

Bytes valueOf(const void* data, int length) {
    if (length > kMaxRecordBytes) return {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    return Bytes(bytes, bytes + length);
}

// The last record under a key as the bucket's leader has it. NATS_NOT_FOUND when the key
// holds none.
struct Record {
    natsStatus status = NATS_ERR;
    Bytes value;
    std::uint64_t revision = 0;
};

Record lastRecord(jsCtx* js, const std::string& bucket, const std::string& key) {
    natsMsg* msg = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    std::string stream = "KV_" + bucket;
    std::string subject = "$KV." + bucket + "." + key;
    Record record;
    record.status = js_GetLastMsg(&msg, js, stream.c_str(), subject.c_str(), nullptr, &code);
    if (record.status == NATS_OK) {
        record.value = valueOf(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        record.revision = natsMsg_GetSequence(msg);
        natsMsg_Destroy(msg);
    }
    return record;
}

}  // namespace

// Hands what the loop has published to the bus as soon as the loop has a moment, one write
// for everything published since the last one: once per loop turn when traffic is light, and
// once per round trip to the server when it is heavy (the flush waits for the server's
// answer, and whatever is published meanwhile goes with the next). The library's own
// flusher would wait a millisecond; writing each message as it is published costs a system
// call per message, on the loop's thread.
class NatsBus::Flusher {
  public:
    Flusher(natsConnection* connection, Lifeline::Watch bus)
        : connection_(connection), bus_(std::move(bus)) {
        thread_ = std::thread([this] { run(); });
    }
    // The connection must be closed first: that ends a flush waiting for its answer.
    ~Flusher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    void kick(std::function<void()> done) {
        {
            std::lock_guard lock(mutex_);
            if (done) waiting_.push_back(std::move(done));
            if (requested_) return;
            requested_ = true;
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        std::vector<std::function<void()>> done;
        for (;;) {
            wake_.wait(lock, [this] { return requested_ || stopping_; });
            if (stopping_) return;
            requested_ = false;
            done.swap(waiting_);
            lock.unlock();
            // A failure (the bus is down, say) leaves the library to send it on reconnect,
            // or to drop it, as it does with everything buffered.
            natsConnection_FlushTimeout(connection_, kFlushTimeoutMs);
            for (auto& report : done) toLoop(bus_, std::move(report));
            done.clear();
            lock.lock();
        }
    }

    natsConnection* connection_;
    Lifeline::Watch bus_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    std::vector<std::function<void()>> waiting_;
    std::thread thread_;
};

// Runs the account bucket's writes, one at a time, and the watch beside them.
class NatsBus::Worker {
  public:
    Worker(natsConnection* connection, const ClusterOptions& options, NatsBus& bus)
        : connection_(connection),
          bucket_(options.prefix + "-accounts"),
          replicas_(options.replicas),
          bus_(bus),
          alive_(bus.lifeline_.watch()) {
        thread_ = std::thread([this] { run(); });
        watcher_ = std::thread([this] { watch(); });
    }
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        thread_.join();
        watcher_.join();
        if (kv_ != nullptr) kvStore_Destroy(kv_);
        if (js_ != nullptr) jsCtx_Destroy(js_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void add(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_all();
    }

    // Worker thread only. Anything but OK is read back: the key may hold this very account
    // (another node registered it too, or a create that timed out went through), something
    // that is no record, or nothing (a full bucket refused it, say).
    Created create(const std::string& key, const Bytes& value) {
        Created created;
        kvStore* kv = bucket();
        if (kv == nullptr) {
            created.error = "the bucket cannot be opened";
            return created;
        }
        // Revision 0: only where the key holds nothing at all. (kvStore_Create also writes
        // over a deletion marker, but then loses the server's words for a refusal; the marker
        // is read back below and replaced like anything else that does not open.)
        natsStatus status = kvStore_Update(nullptr, kv, key.c_str(), value.data(),
                                           static_cast<int>(value.size()), 0);
        if (status == NATS_OK) {
            created.stored = true;
            return created;
        }
        const char* error = nats_GetLastError(nullptr);
        created.error = printable(error != nullptr ? error : natsStatus_GetText(status));
        Record record = lastRecord(js_, bucket_, key);
        if (record.status == NATS_OK) {
            created.existing = std::move(record.value);
            created.revision = record.revision;
        }
        return created;
    }

    bool replace(const std::string& key, const Bytes& value, std::uint64_t revision) {
        kvStore* kv = bucket();
        return kv != nullptr && kvStore_Update(nullptr, kv, key.c_str(), value.data(),
                                               static_cast<int>(value.size()), revision) == NATS_OK;
    }

  private:
    // Worker thread only: the bucket, opened (or created) on first use.
    kvStore* bucket() {
        if (kv_ != nullptr) return kv_;
        if (js_ == nullptr && natsConnection_JetStream(&js_, connection_, nullptr) != NATS_OK) {
            js_ = nullptr;
            return nullptr;
        }
        if (js_KeyValue(&kv_, js_, bucket_.c_str()) == NATS_OK) {
            checkReplicas();
            return publishBucket();
        }
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = bucket_.c_str();
        config.History = 1;
        config.Replicas = replicas_;
        if (js_CreateKeyValue(&kv_, js_, &config) == NATS_OK) return publishBucket();
        kv_ = nullptr;
        return nullptr;
    }

    // `replicas` applies to a bucket this node creates; one that exists keeps its own.
    void checkReplicas() {
        kvStatus* status = nullptr;
        if (kvStore_Status(&status, kv_) != NATS_OK) return;
        std::int64_t replicas = kvStatus_Replicas(status);
        kvStatus_Destroy(status);
        if (replicas == replicas_) return;
        std::string line = "cluster: the account bucket " + bucket_ +
                           " has replicas = " + std::to_string(replicas) + ", not " +
                           std::to_string(replicas_) + " as configured; it is used as it is\n";
        toLoop(alive_, [line = std::move(line)] { diag::err(line); });
    }

    kvStore* publishBucket() {
        std::lock_guard lock(mutex_);
        watchable_ = kv_;
        ready_.notify_all();
        return kv_;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    // Until the bus answers, the worker tries to open the bucket now and then; one attempt
    // waits in line at most, however long the bus stays away.
    kvStore* watchableBucket() {
        std::unique_lock lock(mutex_);
        while (!stopping_ && watchable_ == nullptr) {
            if (!openQueued_) {
                openQueued_ = true;
                jobs_.push_back([this] {
                    {
                        std::lock_guard lock(mutex_);
                        openQueued_ = false;
                    }
                    bucket();
                });
                ready_.notify_all();
            }
            ready_.wait_for(lock, std::chrono::milliseconds(kWatchPollMs * 2),
                            [this] { return stopping_ || watchable_ != nullptr; });
        }
        return stopping_ ? nullptr : watchable_;
    }

    // Brings in every key of the bucket, those there already and those added later.
    void watch() {
        kvStore* kv = watchableBucket();
        if (kv == nullptr) return;
        kvWatcher* watcher = nullptr;
        while (!stopping() && kvStore_WatchAll(&watcher, kv, nullptr) != NATS_OK) {
            watcher = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs));
        }
        std::vector<std::pair<std::string, Bytes>> batch;
        bool replaying = true;  // what the bucket held when the watch began is still coming
        while (!stopping()) {
            kvEntry* entry = nullptr;
            natsStatus status = kvWatcher_Next(&entry, watcher, kWatchPollMs);
            if (status == NATS_OK && entry == nullptr) replaying = false;
            if (entry != nullptr) {
                if (kvEntry_Operation(entry) == kvOp_Put) {
                    batch.emplace_back(kvEntry_Key(entry),
                                       valueOf(kvEntry_Value(entry), kvEntry_ValueLen(entry)));
                }
                kvEntry_Destroy(entry);
                if (replaying && batch.size() < kAccountsPerBatch) continue;
            }
            if (!batch.empty()) handOver(batch);
        }
        if (watcher != nullptr) {
            kvWatcher_Stop(watcher);
            kvWatcher_Destroy(watcher);
        }
    }

    void handOver(std::vector<std::pair<std::string, Bytes>>& batch) {
        toLoop(alive_, [bus = &bus_, batch = std::move(batch)]() mutable {
            for (auto& [key, value] : batch) bus->handlers_.accountSeen(key, std::move(value));
        });
        batch.clear();
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    natsConnection* connection_;
    std::string bucket_;
    int replicas_;
    NatsBus& bus_;
    Lifeline::Watch alive_;
    jsCtx* js_ = nullptr;
    kvStore* kv_ = nullptr;
    kvStore* watchable_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool openQueued_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::thread watcher_;
};

// Reads for logins of keys not known here, with a queue, a thread and a short JetStream wait
// of their own: however many come, a registration's write never waits behind them.
class NatsBus::Lookups {
  public:
    using Done = std::function<void(std::optional<Bytes>, bool ok)>;

    Lookups(natsConnection* connection, std::string bucket, Lifeline::Watch bus)
        : connection_(connection), bucket_(std::move(bucket)), bus_(std::move(bus)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Lookups() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        thread_.join();
        if (js_ != nullptr) jsCtx_Destroy(js_);
    }
    Lookups(const Lookups&) = delete;
    Lookups& operator=(const Lookups&) = delete;

    void add(std::string key, Done done) {
        {
            std::lock_guard lock(mutex_);
            if (jobs_.size() < kMaxLookupsQueued) {
                jobs_.push_back({std::move(key), std::move(done), Clock::now()});
                ready_.notify_all();
                return;
            }
        }
        answer(std::move(done), std::nullopt, false);
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        std::string key;
        Done done;
        Clock::time_point queued;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            read(std::move(job));
            lock.lock();
        }
    }

    void read(Job job) {
        if (Clock::now() - job.queued > kLookupStaleAfter || !jetStream()) {
            answer(std::move(job.done), std::nullopt, false);
            return;
        }
        Record record = lastRecord(js_, bucket_, job.key);
        std::optional<Bytes> value;
        if (record.status == NATS_OK) value = std::move(record.value);
        answer(std::move(job.done), std::move(value),
               record.status == NATS_OK || record.status == NATS_NOT_FOUND);
    }

    bool jetStream() {
        if (js_ != nullptr) return true;
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = kLookupWaitMs;
        if (natsConnection_JetStream(&js_, connection_, &options) == NATS_OK) return true;
        js_ = nullptr;
        return false;
    }

    void answer(Done done, std::optional<Bytes> value, bool ok) {
        toLoop(bus_, [done = std::move(done), value = std::move(value), ok]() mutable {
            done(std::move(value), ok);
        });
    }

    natsConnection* connection_;
    std::string bucket_;
    Lifeline::Watch bus_;
    jsCtx* js_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

NatsBus* NatsBus::current(std::uintptr_t generation) {
    return liveGeneration == generation ? liveBus : nullptr;
}

void NatsBus::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const auto* data = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
    bool first = arrivals.add(reinterpret_cast<std::uintptr_t>(closure), natsMsg_GetSubject(msg),
                              {data, static_cast<std::size_t>(natsMsg_GetDataLength(msg))});
    natsMsg_Destroy(msg);
    if (first) Inbox::instance().post(takeArrivals);
}

void NatsBus::takeArrivals() {
    RELAY_ON_LOOP();
    metrics::counters.busDropped +=
        arrivals.drain([](std::uintptr_t generation, std::string_view subject,
                          std::span<const unsigned char> payload) {
            if (NatsBus* bus = current(generation)) bus->handlers_.message(subject, payload);
        });
}

void NatsBus::reportConnection(void* closure, bool up) {
    auto generation = reinterpret_cast<std::uintptr_t>(closure);
    Inbox::instance().post([generation, up] {
        if (NatsBus* bus = current(generation)) bus->handlers_.connection(up);
    });
}

void NatsBus::onDisconnected(natsConnection*, void* closure) {
    reportConnection(closure, false);
}

void NatsBus::onReconnected(natsConnection*, void* closure) {
    reportConnection(closure, true);
}

NatsBus::NatsBus(const ClusterOptions& options, Handlers handlers)
    : handlers_(std::move(handlers)), generation_(nextGeneration++) {
    RELAY_ON_LOOP();
    Options opts;
    std::vector<const char*> servers;
    for (const auto& url : options.servers) servers.push_back(url.c_str());
    auto* closure = reinterpret_cast<void*>(generation_);
    check(natsOptions_SetServers(opts.raw, servers.data(), static_cast<int>(servers.size())),
          "servers");
    // One delivery thread for every subscription, rather than one each.
    check(natsOptions_UseGlobalMessageDelivery(opts.raw, true), "message delivery");
    check(natsOptions_SetNoEcho(opts.raw, true), "no echo");
    check(natsOptions_SetWriteDeadline(opts.raw, kWriteDeadlineMs), "write deadline");
    check(natsOptions_SetMaxReconnect(opts.raw, -1), "reconnect");
    check(natsOptions_SetReconnectWait(opts.raw, kReconnectWaitMs), "reconnect wait");
    check(natsOptions_SetDisconnectedCB(opts.raw, onDisconnected, closure), "callbacks");
    check(natsOptions_SetReconnectedCB(opts.raw, onReconnected, closure), "callbacks");
    check(natsOptions_SetRetryOnFailedConnect(opts.raw, true, onReconnected, closure), "retry");
    if (options.user) {
        check(natsOptions_SetUserInfo(opts.raw, options.user->c_str(), options.password->c_str()),
              "credentials");
    }
    if (options.tlsCa || options.tlsCert) check(natsOptions_SetSecure(opts.raw, true), "tls");
    if (options.tlsCa) {
        check(natsOptions_LoadCATrustedCertificates(opts.raw, options.tlsCa->c_str()), "tls_ca");
    }
    if (options.tlsCert) {
        check(natsOptions_LoadCertificatesChain(opts.raw, options.tlsCert->c_str(),
                                                options.tlsKey->c_str()),
              "tls_cert and tls_key");
    }
    natsStatus status = natsConnection_Connect(&connection_, opts.raw);
    // Not yet connected is fine: the library keeps trying, and says when it has.
    if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) check(status, "connect");
    liveBus = this;
    liveGeneration = generation_;
    worker_ = std::make_unique<Worker>(connection_, options, *this);
    lookups_ =
        std::make_unique<Lookups>(connection_, options.prefix + "-accounts", lifeline_.watch());
    flusher_ = std::make_unique<Flusher>(connection_, lifeline_.watch());
}

NatsBus::~NatsBus() {
    RELAY_ON_LOOP();
    lifeline_.cut();
    liveBus = nullptr;
    liveGeneration = 0;
    worker_.reset();
    lookups_.reset();
    for (auto& [subject, subscription] : subscriptions_) natsSubscription_Destroy(subscription);
    natsConnection_Close(connection_);
    flusher_.reset();
    natsConnection_Destroy(connection_);
}

bool NatsBus::connected() const {
    RELAY_ON_LOOP();
    return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsBus::publish(const std::string& subject, std::span<const unsigned char> payload) {
    RELAY_ON_LOOP();
    return natsConnection_Publish(connection_, subject.c_str(), payload.data(),
                                  static_cast<int>(payload.size())) == NATS_OK;
}

void NatsBus::flush(std::function<void()> done) {
    RELAY_ON_LOOP();
    flusher_->kick(std::move(done));
}

void NatsBus::subscribe(const std::string& subject) {
    RELAY_ON_LOOP();
    if (subscriptions_.contains(subject)) return;
    natsSubscription* subscription = nullptr;
    // Registered with the library even while disconnected: it subscribes on reconnect.
    if (natsConnection_Subscribe(&subscription, connection_, subject.c_str(), onMessage,
                                 reinterpret_cast<void*>(generation_)) == NATS_OK) {
        subscriptions_.emplace(subject, subscription);
    }
}

void NatsBus::unsubscribe(const std::string& subject) {
    RELAY_ON_LOOP();
    auto it = subscriptions_.find(subject);
    if (it == subscriptions_.end()) return;
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    subscriptions_.erase(it);
}

void NatsBus::createAccount(std::string key, Bytes value, std::function<void(Created)> done) {
    RELAY_ON_LOOP();
    worker_->add([worker = worker_.get(), bus = lifeline_.watch(), key = std::move(key),
                  value = std::move(value), done = std::move(done)]() mutable {
        toLoop(bus, [created = worker->create(key, value), done = std::move(done)]() mutable {
            done(std::move(created));
        });
    });
}

void NatsBus::replaceAccount(std::string key, Bytes value, std::uint64_t revision,
                             std::function<void(bool)> done) {
    RELAY_ON_LOOP();
    worker_->add([worker = worker_.get(), bus = lifeline_.watch(), key = std::move(key),
                  value = std::move(value), revision, done = std::move(done)]() mutable {
        toLoop(bus, [stored = worker->replace(key, value, revision), done = std::move(done)] {
            done(stored);
        });
    });
}

void NatsBus::readAccount(std::string key,
                          std::function<void(std::optional<Bytes>, bool ok)> done) {
    RELAY_ON_LOOP();
    lookups_->add(std::move(key), std::move(done));
}

}  // namespace cluster
