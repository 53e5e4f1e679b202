/*
 * The loop hands stores, fetches and removals to one writer thread through queues under mutex_ and
 * wakes it. Each round the thread takes all queued work, opens the file when due, commits removals
 * and stores in one transaction, answers fetches within a byte budget and sweeps expired messages.
 * What a round did goes back as a Report posted to the loop, where apply_ updates the statistics
 * and the callers' callbacks run. queued_ counts requests and settled_ says how many a round has
 * fully handled, which is what waitIdle waits on.
 */
#include "mailbox/mailboxStore.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "common/diag.h"
#include "common/loopThread.h"
#include "common/processExit.h"
#include "core/Configuration.h"
#include "core/inbox.h"
#include "mailbox/mailboxDatabase.h"

namespace {

using Clock = std::chrono::steady_clock;

// Failed opens are retried after 1, 2, 4, 8, 16 and then 30 seconds.
constexpr auto kFirstOpenPause = std::chrono::seconds(1);
constexpr auto kLongestOpenPause = std::chrono::seconds(30);
// Fetch answers one round hands to the loop at most; the rest wait for the next round, so
// many logins at once do not pile their mailboxes up in memory together.
constexpr std::uint64_t kFetchRoundBytes = 4 * 1024 * 1024;
// The largest value SQLite may hand back from the file: no body can legitimately be
// larger than an account's whole allowance.
constexpr std::uint64_t kValueSlackBytes = 4096;
// A floor for the value limit: with bytesPerAccount at 100000, 104096 is raised to 1 MiB.
constexpr std::uint64_t kLeastValueBytes = 1024 * 1024;

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void add(MailboxTotals& to, const MailboxTotals& more) {
    to.messages += more.messages;
    to.bytes += more.bytes;
}

// Clamps at zero rather than wrapping: 3 minus 5 leaves 0.
void subtract(std::uint64_t& from, std::uint64_t amount) {
    from -= std::min(from, amount);
}

// Each callback on its own: one that throws must not keep the others from their answer.
template <typename F>
void runGuarded(F&& callback) {
    try {
        callback();
    } catch (const std::exception& error) {
        diag::err(std::string("a mailbox report failed: ") + error.what() + "\n");
    } catch (...) {
        diag::err("a mailbox report failed\n");
    }
}

}  // namespace

// What one round did, applied on the loop in the order rounds ran.
struct MailboxStore::Report {
    std::vector<std::pair<StoreDone, StoreResult>> stores;
    // Subtracted from the loop's queuedBytes once the report is applied.
    std::size_t settledBytes = 0;             // queued bodies the stores above held
    // Replaces the loop's waiting counts before this round's changes are added to them.
    std::optional<MailboxTotals> waitingNow;  // after an opening: counted afresh
    MailboxTotals stored;
    MailboxTotals delivered;
    MailboxTotals expired;
    std::vector<std::pair<FetchDone, FetchBatch>> fetches;
    std::vector<std::string> lines;

    void settle(Store& store, StoreResult result) {
        settledBytes += store.body.size();
        stores.emplace_back(std::move(store.done), result);
    }
    // An empty report is not posted at all.
    bool empty() const {
        return stores.empty() && !waitingNow && stored.messages == 0 && delivered.messages == 0 &&
               expired.messages == 0 && fetches.empty() && lines.empty();
    }
};

MailboxStore::MailboxStore(MailboxOptions options)
    : options_(std::move(options)), openPause_(kFirstOpenPause) {
    // The thread starts at once; its first act is opening the file.
    thread_ = std::thread([this] { run_(); });
    // The lifeline makes this a no-op once the store is destroyed.
    processExit::beforeExit([this, alive = lifeline_.watch()] {
        if (alive.alive()) stop();
    });
}

MailboxStore::~MailboxStore() {
    stop();
}

void MailboxStore::stop() {
    // Set first, so loop-side calls refuse new work while the thread finishes its last round.
    stopped_ = true;
    {
        std::lock_guard lock(mutex_);
        // Under the mutex so the thread's wait predicate cannot miss it.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joining twice is avoided, so stop() from beforeExit and then the destructor is allowed.
    if (thread_.joinable()) thread_.join();
}

// ---- The loop's side ----

void MailboxStore::store(const PublicKey& recipient, const PublicKey& sender,
                         std::span<const unsigned char> body, std::int64_t arrivedUnixMs,
                         KeepKind kind, StoreDone done) {
    RELAY_ON_LOOP();
    if (stopped_) return refuse_(StoreResult::closed, std::move(done));
    // queuedBytes counts bodies from here until the round that settles them is applied on the
    // loop.
    if (stats_.queuedBytes + body.size() > kMaxQueuedBytes) {
        return refuse_(StoreResult::disk, std::move(done));
    }
    stats_.queuedBytes += body.size();
    {
        std::lock_guard lock(mutex_);
        stores_.push_back(Store{recipient, sender, Bytes(body.begin(), body.end()), arrivedUnixMs,
                                kind, std::move(done)});
        // Each request adds one to queued_, which waitIdle compares with settled_.
        ++queued_;
    }
    wake_.notify_one();
}

void MailboxStore::fetch(const PublicKey& recipient, std::int64_t afterId, FetchDone done) {
    RELAY_ON_LOOP();
    if (stopped_) {
        // Answered through the inbox rather than inline, as every answer from the writer is.
        Inbox::instance().post([done = std::move(done)] { done(FetchBatch{{}, false, true}); });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        fetches_.push_back(Fetch{recipient, afterId, std::move(done)});
        ++queued_;
    }
    wake_.notify_one();
}

void MailboxStore::remove(std::vector<std::int64_t> ids) {
    RELAY_ON_LOOP();
    // An empty list adds no request, so waitIdle has nothing to wait for.
    if (stopped_ || ids.empty()) return;
    {
        std::lock_guard lock(mutex_);
        removes_.insert(removes_.end(), ids.begin(), ids.end());
        ++queued_;
    }
    wake_.notify_one();
}

void MailboxStore::expireNow() {
    {
        std::lock_guard lock(mutex_);
        // The next round sweeps even when nextSweep_ is not yet due.
        expireRequested_ = true;
        ++queued_;
    }
    wake_.notify_one();
}

void MailboxStore::waitIdle() {
    std::unique_lock lock(mutex_);
    // Returns when every request counted so far has been through a round that left no fetch
    // unanswered, or when stopping.
    idle_.wait(lock, [this] { return settled_ == queued_ || stopping_; });
}

void MailboxStore::refuse_(StoreResult reason, StoreDone done) {
    ++stats_.refused[static_cast<std::size_t>(reason)];
    Inbox::instance().post([done = std::move(done), reason] { done(reason); });
}

void MailboxStore::apply_(Report& report) {
    // Order matters: the recount first, then this round's changes; 10 waiting, 2 stored and 3
    // delivered gives 9.
    if (report.waitingNow) {
        stats_.waitingMessages = report.waitingNow->messages;
        stats_.waitingBytes = report.waitingNow->bytes;
    }
    stats_.stored += report.stored.messages;
    stats_.waitingMessages += report.stored.messages;
    stats_.waitingBytes += report.stored.bytes;
    stats_.delivered += report.delivered.messages;
    stats_.expired += report.expired.messages;
    subtract(stats_.waitingMessages, report.delivered.messages + report.expired.messages);
    subtract(stats_.waitingBytes, report.delivered.bytes + report.expired.bytes);
    for (const auto& [done, result] : report.stores) {
        if (result != StoreResult::stored) ++stats_.refused[static_cast<std::size_t>(result)];
    }
    subtract(stats_.queuedBytes, report.settledBytes);
}

// ---- The writer thread's side ----

void MailboxStore::post_(Report& report) {
    if (report.empty()) return;
    // The moved-from report is reset so the caller can go on filling it for the same round.
    auto shared = std::make_shared<Report>(std::move(report));
    report = Report{};
    Inbox::instance().post([this, alive = lifeline_.watch(), shared] {
        // Statistics only while the store lives; the callbacks belong to their callers and run
        // either way.
        if (alive.alive()) apply_(*shared);
        for (const std::string& line : shared->lines) diag::err(line);
        for (auto& store : shared->stores) runGuarded([&] { store.first(store.second); });
        for (auto& fetch : shared->fetches) {
            runGuarded([&] { fetch.first(std::move(fetch.second)); });
        }
    });
}

bool MailboxStore::workWaiting_() {
    std::lock_guard lock(mutex_);
    // Removals and expiry requests do not count: this only tells a long sweep to yield to writers
    // and readers.
    return stopping_ || !stores_.empty() || !fetches_.empty();
}

void MailboxStore::run_() {
    {
        Report report;
        open_(report);
        post_(report);
    }
    std::unique_lock lock(mutex_);
    // Set only after the first opening has been posted, so a waitIdle that counts it waits for the
    // opening.
    settled_ = 1;
    idle_.notify_all();
    for (;;) {
        auto due = nextSweep_;
        // Wakes for the next sweep or, while there is no file and it is not disabled, the next
        // open attempt, whichever is sooner.
        if (!db_ && !disabled_) due = std::min(due, nextOpen_);
        wake_.wait_until(lock, due, [this] {
            // Unanswered fetches left by the byte budget start the next round at once.
            return stopping_ || !stores_.empty() || !removes_.empty() || !fetches_.empty() ||
                   expireRequested_ || !unanswered_.empty();
        });
        std::vector<Store> stores;
        stores.swap(stores_);
        unremoved_.insert(unremoved_.end(), removes_.begin(), removes_.end());
        removes_.clear();
        for (Fetch& fetch : fetches_) unanswered_.push_back(std::move(fetch));
        fetches_.clear();
        bool expire = std::exchange(expireRequested_, false);
        bool last = stopping_;
        // Only the requests taken now may be marked settled when this round ends.
        std::uint64_t through = queued_;
        lock.unlock();

        try {
            round_(stores, expire, last);
        } catch (...) {
            // Every step catches its own failures; only allocating a report can end here.
        }

        // On the last round the sweep is skipped and every remaining fetch is answered as failed.
        if (last) {
            // Closing here, not in the destructor: the last checkpoint syncs, which the
            // loop must not wait for.
            checkpointer_.reset();
            db_.reset();
        }
        lock.lock();
        // A fetch still waiting for the byte budget keeps settled_ back, so waitIdle waits for it
        // too.
        if (unanswered_.empty()) settled_ = through;
        idle_.notify_all();
        if (last) return;
    }
}

void MailboxStore::round_(std::vector<Store>& stores, bool expire, bool last) {
    Report report;
    auto now = Clock::now();
    // Stores are committed and fetches answered before a sweep, which may take many transactions.
    if (!db_ && !disabled_ && now >= nextOpen_) open_(report);
    commit_(stores, report);
    answer_(report, last);
    post_(report);
    if (last || (!expire && now < nextSweep_)) return;
    if (db_) {
        sweep_(report);
        post_(report);
    } else {
        // Without a file the sweep is put off by one interval rather than tried every round.
        nextSweep_ = now + sweepInterval_();
    }
}

void MailboxStore::open_(Report& report) {
    std::uint64_t maxValueBytes =
        std::max(options_.bytesPerAccount + kValueSlackBytes, kLeastValueBytes);
    try {
        auto db = std::make_unique<MailboxDatabase>(options_.path, maxValueBytes);
        if (db->opened() == MailboxDatabase::Opened::foreign) {
            // Disabled for good: no further open attempts, and later stores are refused as closed.
            disabled_ = true;
            report.lines.push_back("mailbox: " + options_.path + " holds " + db->why() +
                                   "; left untouched, mailbox disabled\n");
            return;
        }
        report.waitingNow = db->waitingInAll();
        // After a file was moved aside, the loop may still hold its ids, as cursors or to
        // remove: a new file must not hand them out again.
        if (highestId_ > 0) db->numberAfter(highestId_);
        // Built before db_ is set, so a throw here leaves no half-opened store.
        auto checkpointer = std::make_unique<WalCheckpointer>(options_.path);
        db_ = std::move(db);
        checkpointer_ = std::move(checkpointer);
        openPause_ = kFirstOpenPause;
        // Whatever aged while the server was down goes at once.
        nextSweep_ = Clock::now();
        if (!failure_.empty()) {
            report.lines.push_back("mailbox: " + options_.path + " works again\n");
            failure_.clear();
        }
    } catch (const SqliteError& error) {
        failed_(error, error.damaged(), report);
    } catch (const std::exception& error) {
        failed_(error, false, report);
    }
    // Covers both failure paths; a foreign file is disabled and not retried.
    if (!db_ && !disabled_) {
        nextOpen_ = Clock::now() + openPause_;
        openPause_ = std::min<Clock::duration>(2 * openPause_, kLongestOpenPause);
    }
}

void MailboxStore::commit_(std::vector<Store>& stores, Report& report) {
    if (!db_) {
        for (Store& store : stores) {
            // Removals stay in unremoved_ for the file's return.
            report.settle(store, disabled_ ? StoreResult::closed : StoreResult::disk);
        }
        return;
    }
    if (stores.empty() && unremoved_.empty()) return;
    // A store turned away by a limit keeps full.
    std::vector<StoreResult> results(stores.size(), StoreResult::full);
    MailboxTotals stored, delivered;
    try {
        db_->begin();
        for (std::int64_t id : unremoved_) {
            if (auto size = db_->remove(id)) add(delivered, {1, *size});
        }
        // Each account's totals, and each sender's share of them, are read once per round,
        // then kept up to date here.
        std::map<PublicKey, MailboxTotals> waiting;
        std::map<std::pair<PublicKey, PublicKey>, std::uint64_t> fromSender;
        for (std::size_t i = 0; i < stores.size(); ++i) {
            const Store& store = stores[i];
            auto [account, fresh] = waiting.try_emplace(store.recipient);
            if (fresh) account->second = db_->waiting(store.recipient);
            // With the defaults, an account holding 999 messages and 2000000 bytes takes a body of
            // 97152 bytes but not one of 97153.
            if (!fitsUnder(account->second, store.body.size(), options_.messagesPerAccount,
                           options_.bytesPerAccount)) {
                continue;
            }
            auto [share, first] = fromSender.try_emplace({store.recipient, store.sender});
            if (first) share->second = db_->waitingFrom(store.recipient, store.sender);
            // Only fresh messages face the per-sender limit; other kinds still count toward the
            // share for later fresh ones.
            if (store.kind == KeepKind::fresh && share->second >= options_.senderLimit()) continue;
            ++share->second;
            highestId_ = std::max(highestId_, db_->insert(store.recipient, store.sender, store.body,
                                                          store.arrivedUnixMs));
            add(account->second, {1, store.body.size()});
            add(stored, {1, store.body.size()});
            results[i] = StoreResult::stored;
        }
        db_->commit();
        checkpointer_->committed();
    } catch (const std::exception& error) {
        db_->rollback();
        // The rollback undid the inserts, so stores that had been stored are reported as disk; the
        // limited ones keep full.
        for (std::size_t i = 0; i < stores.size(); ++i) {
            report.settle(stores[i],
                          results[i] == StoreResult::stored ? StoreResult::disk : results[i]);
        }
        auto* sqlite = dynamic_cast<const SqliteError*>(&error);
        failed_(error, sqlite != nullptr && sqlite->damaged(), report);
        return;
    }
    // Cleared only after the commit; a failed round retries the same removals.
    unremoved_.clear();
    add(report.stored, stored);
    add(report.delivered, delivered);
    for (std::size_t i = 0; i < stores.size(); ++i) report.settle(stores[i], results[i]);
    if (!failure_.empty()) {
        report.lines.push_back("mailbox: " + options_.path + " works again\n");
        failure_.clear();
    }
}

void MailboxStore::answer_(Report& report, bool last) {
    std::uint64_t bytes = 0;
    // The budget is checked before each fetch, so one batch may pass it: after 3 MiB another fetch
    // is still answered.
    while (!unanswered_.empty() && bytes < kFetchRoundBytes) {
        Fetch fetch = std::move(unanswered_.front());
        unanswered_.pop_front();
        // Without a file there is nothing to read: the session goes on with live messages,
        // and what an unreachable file holds waits for a later login.
        FetchBatch batch;
        // Only the last round marks answers as failed; without a file the answer is an empty
        // batch.
        batch.failed = last;
        if (!last && db_) {
            try {
                batch = db_->fetch(fetch.recipient, fetch.afterId, kFetchBatchBytes,
                                   kFetchBatchMessages);
            } catch (const SqliteError& error) {
                batch = FetchBatch{{}, false, true};
                failed_(error, error.damaged(), report);
            } catch (const std::exception& error) {
                batch = FetchBatch{{}, false, true};
                failed_(error, false, report);
            }
        }
        for (const StoredMessage& message : batch.messages) {
            bytes += message.body.size();
            // Ids seen on fetches also count, so a replacement file numbers above them.
            highestId_ = std::max(highestId_, message.id);
        }
        report.fetches.emplace_back(std::move(fetch.done), std::move(batch));
    }
}

// A short keep_seconds is kept to within about itself, not to the interval.
Clock::duration MailboxStore::sweepInterval_() const {
    // A keepSeconds shorter than kSweepInterval sets the interval: 60 gives a sweep every 60
    // seconds.
    return std::min<Clock::duration>(kSweepInterval, std::chrono::seconds(options_.keepSeconds));
}

void MailboxStore::sweep_(Report& report) {
    // Keeps keepSeconds times 1000 at most half the range, so the subtraction from now cannot
    // overflow.
    constexpr std::int64_t kMaxKeepSeconds = std::numeric_limits<std::int64_t>::max() / 2000;
    std::int64_t cutoff = nowUnixMs() - std::min(options_.keepSeconds, kMaxKeepSeconds) * 1000;
    // Each batch of at most kExpireBatchRows is its own transaction.
    for (;;) {
        MailboxTotals gone;
        try {
            db_->begin();
            gone = db_->expire(cutoff, kExpireBatchRows);
            db_->commit();
            checkpointer_->committed();
        } catch (const std::exception& error) {
            db_->rollback();
            // A failed sweep is tried again one interval later.
            nextSweep_ = Clock::now() + sweepInterval_();
            auto* sqlite = dynamic_cast<const SqliteError*>(&error);
            failed_(error, sqlite != nullptr && sqlite->damaged(), report);
            return;
        }
        add(report.expired, gone);
        if (gone.messages < static_cast<std::uint64_t>(kExpireBatchRows)) {
            nextSweep_ = Clock::now() + sweepInterval_();
            return;
        }
        // Still due: the next round goes on where this one stopped.
        if (workWaiting_()) return;
    }
}

void MailboxStore::failed_(const std::exception& error, bool damaged, Report& report) {
    // A damaged file is moved aside; any other failure only leaves the file in use and is logged.
    if (damaged) {
        quarantine_(error.what(), report);
        return;
    }
    // Only the first failure in a run is logged; failure_ stays set until a success logs that it
    // works again.
    if (failure_.empty()) {
        report.lines.push_back("mailbox: cannot use " + options_.path + " (" + error.what() +
                               "); new messages are refused until it works again\n");
    }
    failure_ = error.what();
}

void MailboxStore::quarantine_(const std::string& why, Report& report) {
    namespace fs = std::filesystem;
    checkpointer_.reset();
    db_.reset();
    // What the report holds so far belongs to the old file.
    post_(report);
    // A file just created that is damaged at once is not worth another copy.
    std::string kept = quarantining_ ? std::string() : keepDamagedFile(options_.path);
    // Without a copy the file stays in place and the mailbox is disabled, with nothing counted as
    // waiting.
    if (kept.empty()) {
        disabled_ = true;
        report.waitingNow = MailboxTotals{};
        report.lines.push_back("mailbox: " + options_.path + " is damaged (" + why +
                               ") and could not be moved aside; mailbox disabled\n");
        return;
    }
    std::error_code ignored;
    // Its WAL may hold the last commits: it goes with it, under the name SQLite will look
    // for. The shared-memory index is rebuilt from the WAL.
    fs::rename(options_.path + "-wal", kept + "-wal", ignored);
    fs::remove(options_.path + "-shm", ignored);
    report.lines.push_back("mailbox: " + options_.path + " is damaged (" + why + "); kept as " +
                           kept + ", starting an empty mailbox\n");
    // A new file damaged at once then disables the mailbox instead of being moved aside in turn.
    quarantining_ = true;
    // The same path yields a fresh file, numbered above highestId_.
    open_(report);
    quarantining_ = false;
}
