#pragma once
// Syncs the mailbox's WAL off the writer's thread. The writer commits with
// synchronous=NORMAL, so a commit is safe from the process's death once written but only
// reaches the platter at a checkpoint; this thread runs one (on its own connection, which
// SQLite lets run beside the writer's commits) at most a second after any commit. The
// writer's commits thus wait for no fsync but one: SQLite syncs the WAL's header when the
// writer starts reusing a WAL this thread has emptied, every second or two under load (a
// few milliseconds here). A power cut loses at most about a second.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class WalCheckpointer {
  public:
    static constexpr auto kSyncInterval = std::chrono::seconds(1);

    explicit WalCheckpointer(std::string path);
    // Joins without a last checkpoint: the writer's connection makes one as it closes.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // The writer's thread: something new is in the WAL.
    void committed();

  private:
    void run_();

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
