#include "cluster/natsBus.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cluster/busArrivals.h"
#include "core/inbox.h"
#include "core/metrics.h"

namespace cluster {
namespace {

// A publish that finds the library's buffer full writes on the loop's thread: bounded.
constexpr std::int64_t kWriteDeadlineMs = 100;
constexpr std::int64_t kReconnectWaitMs = 250;
constexpr std::int64_t kWatchPollMs = 500;
constexpr std::int64_t kFlushTimeoutMs = 1000;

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

}  // namespace

// Runs the account bucket's blocking calls, one at a time, and the watch beside them.
// Hands what the loop has published to the bus as soon as the loop has a moment, one write
// for everything published since the last one: once per loop turn when traffic is light, and
// once per round trip to the server when it is heavy (the flush waits for the server's
// answer, and whatever is published meanwhile goes with the next). The library's own
// flusher would wait a millisecond; writing each message as it is published costs a system
// call per message, on the loop's thread.
class NatsBus::Flusher {
  public:
    Flusher(natsConnection* connection, std::uintptr_t generation)
        : connection_(connection), generation_(generation) {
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
            for (auto& report : done) {
                Inbox::instance().post([generation = generation_, report = std::move(report)] {
                    if (current(generation) != nullptr) report();
                });
            }
            done.clear();
            lock.lock();
        }
    }

    natsConnection* connection_;
    std::uintptr_t generation_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    std::vector<std::function<void()>> waiting_;
    std::thread thread_;
};

class NatsBus::Worker {
  public:
    Worker(natsConnection* connection, const ClusterOptions& options, std::uintptr_t generation)
        : connection_(connection),
          bucket_(options.prefix + "-accounts"),
          replicas_(options.replicas),
          generation_(generation) {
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

    // Worker thread only: the bucket, opened (or created) on first use.
    kvStore* bucket() {
        if (kv_ != nullptr) return kv_;
        if (js_ == nullptr && natsConnection_JetStream(&js_, connection_, nullptr) != NATS_OK) {
            js_ = nullptr;
            return nullptr;
        }
        if (js_KeyValue(&kv_, js_, bucket_.c_str()) == NATS_OK) return publishBucket();
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = bucket_.c_str();
        config.History = 1;
        config.Replicas = replicas_;
        if (js_CreateKeyValue(&kv_, js_, &config) == NATS_OK) return publishBucket();
        kv_ = nullptr;
        return nullptr;
    }
    jsCtx* jetStream() { return js_; }
    const std::string& bucketName() const { return bucket_; }

  private:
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

    // Brings in every key of the bucket, those there already and those added later.
    void watch() {
        kvStore* kv = nullptr;
        {
            // Until the bus answers, the worker tries to open the bucket now and then.
            std::unique_lock lock(mutex_);
            while (!stopping_ && watchable_ == nullptr) {
                jobs_.push_back([this] { bucket(); });
                ready_.notify_all();
                ready_.wait_for(lock, std::chrono::milliseconds(kWatchPollMs * 2),
                                [this] { return stopping_ || watchable_ != nullptr; });
            }
            if (stopping_) return;
            kv = watchable_;
        }
        kvWatcher* watcher = nullptr;
        while (!stopping() && kvStore_WatchAll(&watcher, kv, nullptr) != NATS_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs));
        }
        while (!stopping()) {
            kvEntry* entry = nullptr;
            natsStatus status = kvWatcher_Next(&entry, watcher, kWatchPollMs);
            if (status != NATS_OK || entry == nullptr)
                continue;  // a timeout, or the end of the replay
            if (kvEntry_Operation(entry) == kvOp_Put) {
                std::string key = kvEntry_Key(entry);
                const auto* data = static_cast<const unsigned char*>(kvEntry_Value(entry));
                Bytes value(data, data + kvEntry_ValueLen(entry));
                std::uintptr_t generation = generation_;
                Inbox::instance().post(
                    [generation, key = std::move(key), value = std::move(value)] {
                        if (NatsBus* bus = NatsBus::current(generation)) {
                            bus->handlers_.accountSeen(key, value);
                        }
                    });
            }
            kvEntry_Destroy(entry);
        }
        if (watcher != nullptr) {
            kvWatcher_Stop(watcher);
            kvWatcher_Destroy(watcher);
        }
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    natsConnection* connection_;
    std::string bucket_;
    int replicas_;
    std::uintptr_t generation_;
    jsCtx* js_ = nullptr;
    kvStore* kv_ = nullptr;
    kvStore* watchable_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread watcher_;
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
    worker_ = std::make_unique<Worker>(connection_, options, generation_);
    flusher_ = std::make_unique<Flusher>(connection_, generation_);
}

NatsBus::~NatsBus() {
    liveBus = nullptr;
    liveGeneration = 0;
    worker_.reset();
    for (auto& [subject, subscription] : subscriptions_) natsSubscription_Destroy(subscription);
    natsConnection_Close(connection_);
    flusher_.reset();
    natsConnection_Destroy(connection_);
}

bool NatsBus::connected() const {
    return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsBus::publish(const std::string& subject, std::span<const unsigned char> payload) {
    return natsConnection_Publish(connection_, subject.c_str(), payload.data(),
                                  static_cast<int>(payload.size())) == NATS_OK;
}

void NatsBus::flush(std::function<void()> done) {
    flusher_->kick(std::move(done));
}

void NatsBus::subscribe(const std::string& subject) {
    if (subscriptions_.contains(subject)) return;
    natsSubscription* subscription = nullptr;
    // Registered with the library even while disconnected: it subscribes on reconnect.
    if (natsConnection_Subscribe(&subscription, connection_, subject.c_str(), onMessage,
                                 reinterpret_cast<void*>(generation_)) == NATS_OK) {
        subscriptions_.emplace(subject, subscription);
    }
}

void NatsBus::unsubscribe(const std::string& subject) {
    auto it = subscriptions_.find(subject);
    if (it == subscriptions_.end()) return;
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    subscriptions_.erase(it);
}

void NatsBus::createAccount(std::string key, Bytes value, std::function<void(bool)> done) {
    std::uintptr_t generation = generation_;
    Worker* worker = worker_.get();
    worker_->add([worker, generation, key = std::move(key), value = std::move(value),
                  done = std::move(done)]() mutable {
        bool ok = false;
        if (kvStore* kv = worker->bucket()) {
            std::uint64_t revision = 0;
            natsStatus status = kvStore_Create(&revision, kv, key.c_str(), value.data(),
                                               static_cast<int>(value.size()));
            // The account set only grows and a record is a function of its key: a key that
            // exists already holds this very account.
            ok = status == NATS_OK || status == NATS_ERR;
        }
        Inbox::instance().post([generation, ok, done = std::move(done)] {
            if (current(generation)) done(ok);
        });
    });
}

void NatsBus::readAccount(std::string key,
                          std::function<void(std::optional<Bytes>, bool ok)> done) {
    std::uintptr_t generation = generation_;
    Worker* worker = worker_.get();
    worker_->add([worker, generation, key = std::move(key), done = std::move(done)]() mutable {
        std::optional<Bytes> value;
        bool ok = false;
        if (worker->bucket() != nullptr) {
            natsMsg* msg = nullptr;
            jsErrCode code = static_cast<jsErrCode>(0);
            std::string stream = "KV_" + worker->bucketName();
            std::string subject = "$KV." + worker->bucketName() + "." + key;
            natsStatus status = js_GetLastMsg(&msg, worker->jetStream(), stream.c_str(),
                                              subject.c_str(), nullptr, &code);
            if (status == NATS_OK) {
                const auto* data = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
                value.emplace(data, data + natsMsg_GetDataLength(msg));
                natsMsg_Destroy(msg);
                ok = true;
            } else {
                ok = status == NATS_NOT_FOUND;
            }
        }
        Inbox::instance().post([generation, value = std::move(value), ok, done = std::move(done)] {
            if (current(generation)) done(value, ok);
        });
    });
}

}  // namespace cluster
