#pragma once
// Saves accounts.bin on a helper thread, by group commit: the loop hands over each new
// record and goes on; the thread appends what has arrived to its own image of the file and
// rewrites it crash-safely, so registrations that arrive during one save go out together
// in the next. The loop never waits for the disk.
//
// Each record gets a ticket (1, 2, 3, ...). After every save the thread reports the last
// ticket the save covered, and an empty failure or what went wrong. A failed save is
// retried, with the same records and any new ones, after a growing pause.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "core/account/accountFile.h"

class AccountWriter {
  public:
    // Runs on the writer thread: hand it on to the loop, do not touch the loop's state.
    using Report = std::function<void(std::uint64_t through, std::string failure,
                                      std::chrono::steady_clock::duration took)>;

    AccountWriter(std::string path, Report report);
    // Stops after the save under way, if any; records not yet saved are not waited for.
    ~AccountWriter();
    AccountWriter(const AccountWriter&) = delete;
    AccountWriter& operator=(const AccountWriter&) = delete;

    // The loop's thread. Starts the thread on first use, so a server that registers nobody
    // has none.
    std::uint64_t append(const AccountData& record);
    // Blocks until everything appended so far has been through a save (tests, benchmarks).
    void waitIdle();

  private:
    void run_();
    // Builds the image from the file as it is on disk: the accounts the loop loaded.
    bool loadImage_(std::string& failure);

    std::string path_;
    Report report_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<AccountData> pending_;
    std::uint64_t appended_ = 0;  // last ticket handed out
    std::uint64_t settled_ = 0;   // last ticket a save (good or failed) has covered
    bool stopping_ = false;

    // The writer thread's own.
    Bytes image_;
    bool imageLoaded_ = false;

    std::thread thread_;
};
