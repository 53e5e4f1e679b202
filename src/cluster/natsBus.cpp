#include "cluster/natsBus.h"

#include <nats/nats.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/busArrivals.h"
#include "common/diag.h"
#include "common/hex.h"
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

// A thread that runs jobs one at a time in the order given, and `tick` at its start and
// whenever `every` has passed. Stopped (and joined) before what its jobs use goes away.
class JobThread {
  public:
    explicit JobThread(std::chrono::milliseconds every = std::chrono::hours(24),
                       std::function<void()> tick = {})
        : every_(every), tick_(std::move(tick)) {
        thread_ = std::thread([this] { run(); });
    }
    ~JobThread() { stop(); }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void add(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

  private:
    void run() {
        auto nextTick = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        for (;;) {
            auto wanted = [this] { return stopping_ || !jobs_.empty(); };
            if (tick_) {
                ready_.wait_until(lock, nextTick, wanted);
            } else {
                ready_.wait(lock, wanted);
            }
            if (stopping_) return;
            std::function<void()> job;
            if (tick_ && std::chrono::steady_clock::now() >= nextTick) {
                nextTick = std::chrono::steady_clock::now() + every_;
                job = tick_;
            } else if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else {
                continue;
            }
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::chrono::milliseconds every_;
    std::function<void()> tick_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// What JetStream answers a store that the stream's per-subject limit refuses.
constexpr int kMaxMessagesErrorCode = 10077;
// Answers from JetStream for kept messages and presence; a login's reply waits for a
// presence put, so these stay short.
constexpr std::int64_t kKeptWaitMs = 2000;
// A store is sent at most this many times, each waiting kKeptWaitMs for its answer.
constexpr int kStoreRounds = 3;
// One fetch answers at most this much, so a full account does not arrive whole.
constexpr std::size_t kKeptBatchMessages = 256;
constexpr std::size_t kKeptBatchBytes = 256 * 1024;
// How long a drain waits for a replica that lags behind the leader.
constexpr int kLaggingRetries = 20;
constexpr auto kLaggingPause = std::chrono::milliseconds(50);
constexpr auto kHeartbeatEvery = std::chrono::seconds(5);
constexpr std::int64_t kNodesMaxAgeMs = 15000;
constexpr std::uint64_t kBeatsPerMarkerPurge = 120;  // every ten minutes

jsCtx* jetStreamWithWait(natsConnection* connection) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = kKeptWaitMs;
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, connection, &options) != NATS_OK) return nullptr;
    return js;
}

}  // namespace

// The stream of kept messages: stores, fetches and removals, one at a time on a thread of
// its own, so that answers come back in the order asked. The library may report an
// acknowledgement after the batch gave up on it, even after the Kept has gone: its reports
// name the Kept by a number, found here under a lock that its destructor takes too.
std::mutex keptRegistryMutex;
std::unordered_map<std::uintptr_t, void*> keptRegistry;  // of NatsBus::Kept
std::uintptr_t nextKept = 1;

class NatsBus::Kept {
  public:
    Kept(natsConnection* connection, const ClusterOptions& options, const MailboxOptions& mailbox,
         Lifeline::Watch bus)
        : connection_(connection),
          stream_(options.prefix + "-kept"),
          subjects_(options.prefix + ".k.>"),
          replicas_(options.replicas),
          mailbox_(mailbox),
          bus_(std::move(bus)) {
        std::lock_guard lock(keptRegistryMutex);
        id_ = nextKept++;
        keptRegistry[id_] = this;
        std::array<unsigned char, 8> random{};
        randombytes_buf(random.data(), random.size());
        idPrefix_ = hex::plain(random) + ".";
    }
    ~Kept() {
        jobs_.stop();
        {
            std::lock_guard lock(keptRegistryMutex);
            keptRegistry.erase(id_);
        }
        if (asyncJs_ != nullptr) jsCtx_Destroy(asyncJs_);
        if (js_ != nullptr) jsCtx_Destroy(js_);
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    void add(std::function<void()> job) { jobs_.add(std::move(job)); }

    // Any thread. Stores go out together: everything handed over while the thread was busy
    // is published at once and its acknowledgements awaited together, so a store costs a
    // round trip shared by the batch rather than one of its own. A job added after a store
    // runs after the batch that holds it.
    void keep(std::string subject, Bytes payload, std::function<void(KeepReport)> done) {
        bool first = false;
        {
            std::lock_guard lock(storesMutex_);
            stores_.push_back({std::move(subject), std::move(payload), std::move(done)});
            first = !storesQueued_;
            storesQueued_ = true;
        }
        if (first) jobs_.add([this] { storeBatch(); });
    }

    KeptBatch fetch(const std::string& subject, std::uint64_t after) {
        KeptBatch batch;
        if (!open()) {
            batch.failed = true;
            return batch;
        }
        // A direct get may be answered by a replica that lags behind the leader: what it has
        // not got yet would be left behind, and come out of order at a later login. So the
        // leader says where the subject ends, and the reads go on until they get there.
        std::optional<std::uint64_t> last = lastSequence(subject);
        if (!last) {
            opened_ = false;  // the stream may have gone: looked for again next time
            batch.failed = true;
            return batch;
        }
        std::size_t bytes = 0;
        int behind = 0;
        for (;;) {
            if (after >= *last) return batch;
            if (batch.records.size() >= kKeptBatchMessages || bytes >= kKeptBatchBytes) {
                batch.more = true;
                return batch;
            }
            jsDirectGetMsgOptions get;
            jsDirectGetMsgOptions_Init(&get);
            get.Sequence = after + 1;
            get.NextBySubject = subject.c_str();
            natsMsg* msg = nullptr;
            natsStatus status = js_DirectGetMsg(&msg, js_, stream_.c_str(), nullptr, &get);
            if (status == NATS_NOT_FOUND) {
                // The replica has not caught up yet, or the last one has just been removed.
                if (++behind <= kLaggingRetries && !jobs_.stopping()) {
                    std::this_thread::sleep_for(kLaggingPause);
                    if ((last = lastSequence(subject))) continue;
                }
                batch.failed = batch.records.empty();
                batch.more = !batch.failed;
                return batch;
            }
            if (status != NATS_OK) {
                if (batch.records.empty()) opened_ = false;
                batch.failed = batch.records.empty();
                batch.more = !batch.failed;
                return batch;
            }
            std::uint64_t sequence = natsMsg_GetSequence(msg);
            const char* header = nullptr;
            if (natsMsgHeader_Get(msg, "Nats-Sequence", &header) == NATS_OK && header != nullptr)
                sequence = std::strtoull(header, nullptr, 10);
            const auto* data = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
            const auto length = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
            Bytes payload(data, data + length);
            natsMsg_Destroy(msg);
            if (sequence <= after) {  // no progress: an answer we cannot read
                batch.failed = batch.records.empty();
                batch.more = !batch.failed;  // what follows is read with the next batch
                return batch;
            }
            batch.records.push_back({sequence, std::move(payload)});
            bytes += length;
            after = sequence;
        }
    }

    // The leader's last sequence on `subject`: 0 when it has none, nothing when unread.
    std::optional<std::uint64_t> lastSequence(const std::string& subject) {
        natsMsg* msg = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status =
            js_GetLastMsg(&msg, js_, stream_.c_str(), subject.c_str(), nullptr, &code);
        if (status == NATS_OK) {
            std::uint64_t sequence = natsMsg_GetSequence(msg);
            natsMsg_Destroy(msg);
            return sequence;
        }
        if (status == NATS_NOT_FOUND && code != JSStreamNotFoundErr) return 0;
        return std::nullopt;
    }

    std::size_t remove(const std::vector<std::uint64_t>& sequences) {
        if (!open()) return 0;
        std::size_t removed = 0;
        for (std::uint64_t sequence : sequences) {
            // Each delete that gets no answer waits its full time, and stores and fetches
            // wait behind it: the rest stay for the next login to remove.
            if (jobs_.stopping()) break;
            natsStatus status = js_DeleteMsg(js_, stream_.c_str(), sequence, nullptr, nullptr);
            if (status == NATS_OK) ++removed;
            if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS) break;
        }
        return removed;
    }

    KeptState state() {
        KeptState state;
        if (!open()) return state;
        jsStreamInfo* info = nullptr;
        if (js_GetStreamInfo(&info, js_, stream_.c_str(), nullptr, nullptr) != NATS_OK)
            return state;
        state.ok = true;
        state.messages = info->State.Msgs;
        state.bytes = info->State.Bytes;
        jsStreamInfo_Destroy(info);
        return state;
    }

  private:
    struct Store {
        std::string subject;
        Bytes payload;
        std::function<void(KeepReport)> done;
    };

    void storeBatch() {
        std::vector<Store> batch;
        {
            std::lock_guard lock(storesMutex_);
            batch.swap(stores_);
            storesQueued_ = false;
        }
        std::vector<KeepReport> reports(batch.size());
        if (open() && asyncJetStream()) {
            {
                std::lock_guard lock(acksMutex_);
                reports_ = &reports;
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                natsMsg* msg = nullptr;
                if (natsMsg_Create(&msg, batch[i].subject.c_str(), nullptr,
                                   reinterpret_cast<const char*>(batch[i].payload.data()),
                                   static_cast<int>(batch[i].payload.size())) != NATS_OK) {
                    continue;
                }
                const std::string messageId = idPrefix_ + std::to_string(++sentStores_);
                if (natsMsgHeader_Set(msg, "Nats-Msg-Id", messageId.c_str()) != NATS_OK) {
                    natsMsg_Destroy(msg);
                    continue;
                }
                {
                    std::lock_guard lock(acksMutex_);
                    index_[msg] = i;
                }
                natsMsg* sent = msg;
                if (js_PublishMsgAsync(asyncJs_, &sent, nullptr) != NATS_OK) {
                    std::lock_guard lock(acksMutex_);
                    index_.erase(msg);
                    if (sent != nullptr) natsMsg_Destroy(sent);
                }
            }
            jsPubOptions options;
            jsPubOptions_Init(&options);
            options.MaxWait = kKeptWaitMs;
            // Unanswered ones are sent again under the same id: the stream stores a
            // message once within its duplicate window, and answers the second time with
            // where the first went. What stays unanswered is taken back from the library,
            // which would otherwise wait for it in every later batch.
            for (int round = 0; round < kStoreRounds; ++round) {
                if (js_PublishAsyncComplete(asyncJs_, &options) == NATS_OK) break;
                natsMsgList pending{};
                if (js_PublishAsyncGetPendingList(&pending, asyncJs_) != NATS_OK) break;
                for (int k = 0; round + 1 < kStoreRounds && k < pending.Count; ++k) {
                    js_PublishMsgAsync(asyncJs_, &pending.Msgs[k], nullptr);
                }
                natsMsgList_Destroy(&pending);  // what was not sent again
            }
            // What has not been answered by now may yet be stored: a late answer finds no
            // batch.
            std::lock_guard lock(acksMutex_);
            reports_ = nullptr;
            for (const auto& [msg, i] : index_) reports[i].outcome = KeepOutcome::unanswered;
            index_.clear();
            // Nothing taken at all: the stream may have gone (an operator deleted it), and is
            // looked for again, and made if need be, on the next call.
            opened_ = std::any_of(reports.begin(), reports.end(), [](const KeepReport& report) {
                return report.outcome == KeepOutcome::stored || report.outcome == KeepOutcome::full;
            });
        }
        toLoop(bus_, [batch = std::move(batch), reports = std::move(reports)]() mutable {
            for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(reports[i]);
        });
    }

    static void onAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
        std::lock_guard registry(keptRegistryMutex);
        auto found = keptRegistry.find(reinterpret_cast<std::uintptr_t>(closure));
        if (found != keptRegistry.end()) {
            auto* self = static_cast<Kept*>(found->second);
            std::lock_guard lock(self->acksMutex_);
            auto it = self->index_.find(msg);
            if (it != self->index_.end() && self->reports_ != nullptr) {
                KeepReport& report = (*self->reports_)[it->second];
                if (ack != nullptr) {
                    report.outcome = KeepOutcome::stored;
                    report.sequence = ack->Sequence;
                } else if (error != nullptr &&
                           (static_cast<int>(error->ErrCode) == kMaxMessagesErrorCode ||
                            (error->ErrText != nullptr &&
                             std::string_view(error->ErrText).find("maximum messages") !=
                                 std::string_view::npos))) {
                    report.outcome = KeepOutcome::full;
                }
                self->index_.erase(it);
            }
        }
        natsMsg_Destroy(msg);
    }

    bool asyncJetStream() {
        if (asyncJs_ != nullptr) return true;
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = kKeptWaitMs;
        options.PublishAsync.AckHandler = &Kept::onAck;
        options.PublishAsync.AckHandlerClosure = reinterpret_cast<void*>(id_);
        if (natsConnection_JetStream(&asyncJs_, connection_, &options) == NATS_OK) return true;
        asyncJs_ = nullptr;
        return false;
    }

    // The stream, made on first use with the limits of [mailbox]; one that exists is used as
    // it is.
    bool open() {
        if (opened_) return true;
        if (js_ == nullptr && (js_ = jetStreamWithWait(connection_)) == nullptr) return false;
        jsStreamInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = js_GetStreamInfo(&info, js_, stream_.c_str(), nullptr, &code);
        if (status == NATS_OK) {
            // An existing stream is used as it is; without direct gets no login can read it.
            if (info->Config != nullptr && !info->Config->AllowDirect && !saidNoDirect_) {
                saidNoDirect_ = true;
                toLoop(bus_, [line = "cluster: stream " + stream_ +
                                     " does not allow direct gets (AllowDirect): logins cannot "
                                     "read what it keeps\n"] { diag::err(line); });
            }
            jsStreamInfo_Destroy(info);
            opened_ = true;
            return true;
        }
        if (status != NATS_NOT_FOUND) return false;
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        const char* subjects[] = {subjects_.c_str()};
        config.Name = stream_.c_str();
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Replicas = replicas_;
        config.MaxMsgsPerSubject = static_cast<std::int64_t>(mailbox_.messagesPerAccount);
        config.MaxAge = mailbox_.keepSeconds * 1'000'000'000;
        // A full account refuses new messages and keeps what it has, as on one server.
        config.Discard = js_DiscardNew;
        config.DiscardNewPerSubject = true;
        config.AllowDirect = true;
        status = js_AddStream(&info, js_, &config, nullptr, &code);
        if (status == NATS_OK) jsStreamInfo_Destroy(info);
        // Made by another node meanwhile: fine as well.
        opened_ = status == NATS_OK ||
                  js_GetStreamInfo(&info, js_, stream_.c_str(), nullptr, nullptr) == NATS_OK;
        if (opened_ && status != NATS_OK) jsStreamInfo_Destroy(info);
        return opened_;
    }

    natsConnection* connection_;
    std::string stream_;
    std::string subjects_;
    int replicas_;
    MailboxOptions mailbox_;
    Lifeline::Watch bus_;
    jsCtx* js_ = nullptr;
    jsCtx* asyncJs_ = nullptr;  // its acknowledgements come to onAck
    bool opened_ = false;
    bool saidNoDirect_ = false;
    // Stores carry ids unique to this process, by which the stream recognises one sent again.
    std::string idPrefix_;
    std::uint64_t sentStores_ = 0;  // jobs' thread
    std::mutex storesMutex_;
    std::vector<Store> stores_;
    bool storesQueued_ = false;
    // The batch being acknowledged: each message's place in it, and its reports.
    std::mutex acksMutex_;
    std::unordered_map<natsMsg*, std::size_t> index_;
    std::vector<KeepReport>* reports_ = nullptr;
    std::uintptr_t id_ = 0;  // in keptRegistry
    JobThread jobs_;         // last: started once everything it uses is there
};

// Where accounts are online: the presence bucket (written in order on one thread), the
// heartbeat of this node in the nodes bucket, and a watch on each.
class NatsBus::Presence {
  public:
    Presence(natsConnection* connection, const ClusterOptions& options, std::string origin,
             std::function<Bytes(const std::string&)> seal, NatsBus& bus)
        : connection_(connection),
          presenceBucket_(options.prefix + "-presence"),
          nodesBucket_(options.prefix + "-nodes"),
          replicas_(options.replicas),
          origin_(std::move(origin)),
          seal_(std::move(seal)),
          bus_(bus),
          alive_(bus.lifeline_.watch()),
          jobs_(std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatEvery),
                [this] { beat(); }) {
        presenceWatcher_ = std::thread([this] { watch(true); });
        nodesWatcher_ = std::thread([this] { watch(false); });
    }
    ~Presence() {
        jobs_.stop();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        presenceWatcher_.join();
        nodesWatcher_.join();
        if (presence_ != nullptr) kvStore_Destroy(presence_);
        if (nodes_ != nullptr) kvStore_Destroy(nodes_);
        if (js_ != nullptr) jsCtx_Destroy(js_);
    }
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    void put(std::string key) {
        jobs_.add([this, key = std::move(key)] { settle(key, true); });
    }
    void remove(std::string key) {
        jobs_.add([this, key = std::move(key)] { settle(key, false); });
    }
    void after(std::function<void()> done) {
        jobs_.add([this, done = std::move(done)]() mutable { toLoop(alive_, std::move(done)); });
    }

  private:
    // Jobs' thread only.
    bool open() {
        std::lock_guard lock(mutex_);
        if (presence_ != nullptr && nodes_ != nullptr) return true;
        if (js_ == nullptr && (js_ = jetStreamWithWait(connection_)) == nullptr) return false;
        if (presence_ == nullptr) presence_ = bucket(presenceBucket_, 0);
        if (nodes_ == nullptr) nodes_ = bucket(nodesBucket_, kNodesMaxAgeMs);
        return presence_ != nullptr && nodes_ != nullptr;
    }

    kvStore* bucket(const std::string& name, std::int64_t ttlMs) {
        kvStore* kv = nullptr;
        if (js_KeyValue(&kv, js_, name.c_str()) == NATS_OK) return kv;
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = name.c_str();
        config.History = 1;
        config.Replicas = replicas_;
        config.TTL = ttlMs * 1'000'000;  // the library passes it on as nanoseconds
        if (js_CreateKeyValue(&kv, js_, &config) == NATS_OK) return kv;
        if (js_KeyValue(&kv, js_, name.c_str()) == NATS_OK) return kv;  // made meanwhile
        return nullptr;
    }

    // A key left behind would have other nodes send the account's messages here and store
    // none of them; one missing would have them keep what this node delivers.
    bool apply(const std::string& key, bool online) {
        if (!open()) return false;
        if (!online) return kvStore_Purge(presence_, key.c_str(), nullptr) == NATS_OK;
        const Bytes value = seal_("p:" + key);
        return kvStore_Put(nullptr, presence_, key.c_str(), value.data(),
                           static_cast<int>(value.size())) == NATS_OK;
    }
    void settle(const std::string& key, bool online) {
        if (apply(key, online)) {
            unsettled_.erase(key);
        } else {
            unsettled_[key] = online;  // tried again with the next heartbeat
        }
    }

    void beat() {
        if (!open()) return;
        const Bytes beat = seal_("n:" + origin_);
        kvStore_Put(nullptr, nodes_, origin_.c_str(), beat.data(), static_cast<int>(beat.size()));
        for (auto it = unsettled_.begin(); it != unsettled_.end();) {
            if (!apply(it->first, it->second)) break;
            it = unsettled_.erase(it);
        }
        // A deleted key leaves a marker; markers of accounts that left long ago (the library
        // takes those older than half an hour) are cleared now and then, by every node.
        if (++beats_ % kBeatsPerMarkerPurge == 0) kvStore_PurgeDeletes(presence_, nullptr);
    }

    kvStore* watchable(bool presence) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return nullptr;
                kvStore* kv = presence ? presence_ : nodes_;
                if (kv != nullptr) return kv;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs / 5));
        }
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void watch(bool presence) {
        kvStore* kv = watchable(presence);
        if (kv == nullptr) return;
        kvWatcher* watcher = nullptr;
        while (!stopping() && kvStore_WatchAll(&watcher, kv, nullptr) != NATS_OK) {
            watcher = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs));
        }
        struct Seen {
            std::string key;
            bool put;
            Bytes value;
            std::int64_t writtenUnixMs;
            bool replayed;
        };
        std::vector<Seen> batch;
        bool replaying = true;
        while (!stopping()) {
            kvEntry* entry = nullptr;
            natsStatus status = kvWatcher_Next(&entry, watcher, kWatchPollMs);
            bool replayEnded = false;
            if (status == NATS_OK && entry == nullptr && replaying) {
                replaying = false;
                replayEnded = true;
            }
            if (entry != nullptr) {
                const auto* value = static_cast<const unsigned char*>(kvEntry_Value(entry));
                const int length = kvEntry_ValueLen(entry);
                batch.push_back(
                    {kvEntry_Key(entry), kvEntry_Operation(entry) == kvOp_Put,
                     value != nullptr && length > 0 ? Bytes(value, value + length) : Bytes{},
                     kvEntry_Created(entry) / 1'000'000, replaying});
                kvEntry_Destroy(entry);
                if (replaying && batch.size() < kAccountsPerBatch) continue;
            }
            if (batch.empty() && !replayEnded) continue;
            toLoop(alive_, [bus = &bus_, batch = std::move(batch), presence, replayEnded] {
                for (const Seen& seen : batch) {
                    if (presence) {
                        bus->handlers_.presence(seen.key, seen.put, seen.value);
                    } else if (seen.put) {
                        bus->handlers_.heartbeat(seen.key, seen.value, seen.writtenUnixMs,
                                                 seen.replayed);
                    }
                }
                if (replayEnded) bus->handlers_.presenceReplayed();
            });
            batch.clear();
        }
        if (watcher != nullptr) {
            kvWatcher_Stop(watcher);
            kvWatcher_Destroy(watcher);
        }
    }

    natsConnection* connection_;
    std::string presenceBucket_;
    std::string nodesBucket_;
    int replicas_;
    std::string origin_;
    std::function<Bytes(const std::string&)> seal_;  // the jobs' thread's
    NatsBus& bus_;
    Lifeline::Watch alive_;
    std::mutex mutex_;  // the buckets' pointers, between the jobs' thread and the watchers
    jsCtx* js_ = nullptr;
    kvStore* presence_ = nullptr;
    kvStore* nodes_ = nullptr;
    std::uint64_t beats_ = 0;  // the jobs' thread's
    // Presence keys whose put (true) or delete (false) failed; jobs' thread.
    std::unordered_map<std::string, bool> unsettled_;
    bool stopping_ = false;
    JobThread jobs_;
    std::thread presenceWatcher_;
    std::thread nodesWatcher_;
};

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

NatsBus::NatsBus(const ClusterOptions& options, Handlers handlers,
                 const std::optional<Keeping>& keeping)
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
    if (keeping) {
        kept_ = std::make_unique<Kept>(connection_, options, keeping->mailbox, lifeline_.watch());
        presence_ =
            std::make_unique<Presence>(connection_, options, keeping->origin, keeping->seal, *this);
    }
}

NatsBus::~NatsBus() {
    RELAY_ON_LOOP();
    lifeline_.cut();
    liveBus = nullptr;
    liveGeneration = 0;
    worker_.reset();
    lookups_.reset();
    kept_.reset();
    presence_.reset();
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

namespace cluster {
void NatsBus::keep(std::string subject, Bytes payload, std::function<void(KeepReport)> done) {
    RELAY_ON_LOOP();
    kept_->keep(std::move(subject), std::move(payload), std::move(done));
}

void NatsBus::fetchKept(std::string subject, std::uint64_t after,
                        std::function<void(KeptBatch)> done) {
    RELAY_ON_LOOP();
    kept_->add([kept = kept_.get(), bus = lifeline_.watch(), subject = std::move(subject), after,
                done = std::move(done)]() mutable {
        toLoop(bus, [batch = kept->fetch(subject, after), done = std::move(done)]() mutable {
            done(std::move(batch));
        });
    });
}

void NatsBus::removeKept(std::vector<std::uint64_t> sequences,
                         std::function<void(std::size_t)> done) {
    RELAY_ON_LOOP();
    kept_->add([kept = kept_.get(), bus = lifeline_.watch(), sequences = std::move(sequences),
                done = std::move(done)]() mutable {
        toLoop(bus, [removed = kept->remove(sequences), done = std::move(done)] { done(removed); });
    });
}

void NatsBus::keptState(std::function<void(KeptState)> done) {
    RELAY_ON_LOOP();
    kept_->add([kept = kept_.get(), bus = lifeline_.watch(), done = std::move(done)]() mutable {
        toLoop(bus, [state = kept->state(), done = std::move(done)] { done(state); });
    });
}

void NatsBus::putPresence(std::string key) {
    RELAY_ON_LOOP();
    presence_->put(std::move(key));
}

void NatsBus::deletePresence(std::string key) {
    RELAY_ON_LOOP();
    presence_->remove(std::move(key));
}

void NatsBus::afterPresence(std::function<void()> done) {
    RELAY_ON_LOOP();
    presence_->after(std::move(done));
}

}  // namespace cluster
