#pragma once
// The mailbox on one server: an SQLite file in WAL mode, owned and written by one helper
// thread. The loop hands over stores, fetches and removals and goes on; the thread commits
// whatever has arrived in one transaction, so what arrives during a commit goes out
// together in the next (group commit), and reports through the inbox. A message is
// reported stored once committed: from then on it survives the process's death, and a
// power cut once the WalCheckpointer has synced it, within about a second.
//
// A file SQLite finds damaged is moved aside (mailbox.db.damaged, .damaged.1, ...) with its
// WAL, and an empty one is started: the relay goes on, and the operator can recover the
// old messages from the copy. A file from a newer server, or not a mailbox at all, is left
// untouched and the mailbox is disabled. A file that cannot be opened or written (a missing
// directory, a full disk) refuses new messages as `disk`, loses none stored, and is tried
// again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lifeline.h"
#include "core/mailbox.h"
#include "core/options.h"
#include "mailbox/walCheckpointer.h"

class MailboxDatabase;

class MailboxStore final : public Mailbox {
  public:
    // One fetch answers at most about this much, so a full mailbox does not arrive whole.
    static constexpr std::uint64_t kFetchBatchBytes = 256 * 1024;
    static constexpr std::size_t kFetchBatchMessages = 256;
    // Bodies waiting for the writer past this are refused as `disk`: a backstop behind the
    // memory budget, which should slow senders long before.
    static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
    // Expired messages are looked for this often (or every keep_seconds, if shorter), and deleted
    // this many per transaction so stores never wait long behind a sweep.
    static constexpr auto kSweepInterval = std::chrono::seconds(60);
    static constexpr std::int64_t kExpireBatchRows = 500;

    // Starts the writer thread, which opens (or creates) the file at once; the loop does
    // not wait for it. Stops before exit through processExit.
    explicit MailboxStore(MailboxOptions options);
    // Commits what is pending, then joins the thread.
    ~MailboxStore() override;
    MailboxStore(const MailboxStore&) = delete;
    MailboxStore& operator=(const MailboxStore&) = delete;

    bool present() const override { return true; }
    // `done` never runs inside the call: always later, from the inbox.
    void store(const PublicKey& recipient, const PublicKey& sender,
               std::span<const unsigned char> body, std::int64_t arrivedUnixMs, KeepKind kind,
               StoreDone done) override;
    void store(const PublicKey& recipient, const PublicKey& sender,
               std::span<const unsigned char> body, std::int64_t arrivedUnixMs, StoreDone done) {
        store(recipient, sender, body, arrivedUnixMs, KeepKind::fresh, std::move(done));
    }
    void fetch(const PublicKey& recipient, std::int64_t afterId, FetchDone done) override;
    void remove(std::vector<std::int64_t> ids) override;
    MailboxStats stats() const override { return stats_; }

    // Commits what is pending and ends the thread; later calls are refused as `closed`.
    void stop();
    // Looks for expired messages in the next round rather than at the next interval.
    void expireNow();
    // Blocks until everything handed over so far, the opening included, has been through
    // a round and its report posted (tests, benchmarks).
    void waitIdle();

  private:
    struct Store {
        PublicKey recipient;
        PublicKey sender;
        Bytes body;
        std::int64_t arrivedUnixMs;
        KeepKind kind;
        StoreDone done;
    };
    struct Fetch {
        PublicKey recipient;
        std::int64_t afterId;
        FetchDone done;
    };
    struct Report;

    // The loop's side.
    void refuse_(StoreResult reason, StoreDone done);
    void apply_(Report& report);

    // The writer thread's side.
    void run_();
    void round_(std::vector<Store>& stores, bool expire, bool last);
    void open_(Report& report);
    void commit_(std::vector<Store>& stores, Report& report);
    void answer_(Report& report, bool last);
    void sweep_(Report& report);
    std::chrono::steady_clock::duration sweepInterval_() const;
    void failed_(const std::exception& error, bool damaged, Report& report);
    void quarantine_(const std::string& why, Report& report);
    void post_(Report& report);
    bool workWaiting_();

    const MailboxOptions options_;
    MailboxStats stats_;  // the loop's
    bool stopped_ = false;
    Lifeline lifeline_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<Store> stores_;
    std::vector<std::int64_t> removes_;
    std::vector<Fetch> fetches_;
    bool expireRequested_ = false;
    bool stopping_ = false;
    std::uint64_t queued_ = 1;  // the opening counts as the first thing handed over
    std::uint64_t settled_ = 0;

    // The writer thread's own.
    std::unique_ptr<MailboxDatabase> db_;
    std::unique_ptr<WalCheckpointer> checkpointer_;  // while db_ is open
    bool disabled_ = false;
    bool quarantining_ = false;
    std::string failure_;  // while the file cannot be opened or written: why
    std::chrono::steady_clock::time_point nextOpen_;
    std::chrono::steady_clock::duration openPause_;
    std::chrono::steady_clock::time_point nextSweep_;
    std::vector<std::int64_t> unremoved_;  // survive a failed round, for the next one
    std::int64_t highestId_ = 0;           // handed out so far, whichever file it came from
    std::deque<Fetch> unanswered_;         // past one round's share of fetched bytes

    std::thread thread_;
};
