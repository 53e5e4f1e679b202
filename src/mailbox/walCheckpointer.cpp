#include "mailbox/walCheckpointer.h"

#include <optional>

#include "mailbox/sqlite.h"

WalCheckpointer::WalCheckpointer(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] { run_(); });
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WalCheckpointer::committed() {
    {
        std::lock_guard lock(mutex_);
        if (dirty_) return;
        dirty_ = true;
    }
    wake_.notify_one();
}

void WalCheckpointer::run_() {
    std::optional<SqliteConnection> db;
    auto last = std::chrono::steady_clock::now() - kSyncInterval;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return dirty_ || stopping_; });
        // At most one sync a second, however often the writer commits.
        wake_.wait_until(lock, last + kSyncInterval, [this] { return stopping_; });
        if (stopping_) return;  // the writer's connection checkpoints as it closes
        dirty_ = false;
        lock.unlock();
        try {
            if (!db) {
                db.emplace(path_);
                // A connection knows the file is in WAL mode only once it has read it;
                // until then a checkpoint does nothing.
                db->text("PRAGMA journal_mode");
            }
            // PASSIVE: never waits for the writer, never makes it wait. A failure (busy, a
            // refusing disk) is left to the next commit's turn; the writer reports the disk.
            sqlite3_wal_checkpoint_v2(db->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
        } catch (const SqliteError&) {
        }
        last = std::chrono::steady_clock::now();
        lock.lock();
    }
}
