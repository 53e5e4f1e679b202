/*
 * Runs the writer thread's loop. It waits for pending records, or for the retry pause after a
 * failure, and moves them into its own list. It builds the image from disk once, appends the
 * records, rewrites the count, replaces the file, reports, and marks the covered ticket settled so
 * waitIdle wakes. The mutex guards pending_, appended_, settled_ and stopping_; image_ and the
 * unwritten list belong to the thread alone.
 */
#include "core/account/accountWriter.h"

#include <algorithm>
#include <cstring>

#include "common/atomicFile.h"
#include "common/fdio.h"

namespace {

constexpr auto kFirstRetryPause = std::chrono::seconds(1);
constexpr auto kLongestRetryPause = std::chrono::seconds(30);

}  // namespace

AccountWriter::AccountWriter(std::string path, Report report)
    : path_(std::move(path)), report_(std::move(report)) {}

AccountWriter::~AccountWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t AccountWriter::append(const AccountData& record) {
    std::uint64_t ticket;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(record);
        ticket = ++appended_;
        // The thread is started under the lock, so two appends cannot both start one.
        if (!thread_.joinable()) thread_ = std::thread([this] { run_(); });
    }
    wake_.notify_one();
    return ticket;
}

void AccountWriter::waitIdle() {
    std::unique_lock lock(mutex_);
    // stopping_ also releases waiters, whose tickets would otherwise never settle once the thread
    // has quit.
    idle_.wait(lock, [this] { return settled_ == appended_ || stopping_; });
}

bool AccountWriter::loadImage_(std::string& failure) {
    Bytes file;
    switch (readWholeFile(path_, file, failure, kMaxAccountFileBytes)) {
        case ReadStatus::missing:
            // A missing file starts an empty image whose count is zero.
            image_ = encodeAccounts({});
            return true;
        case ReadStatus::failed:
            return false;
        case ReadStatus::ok:
            // Whole records only, under a count that matches them, each key once: what the
            // loader kept.
            image_ = encodeAccounts(uniqueAccounts(decodeAccounts(file)));
            return true;
    }
    return false;
}

void AccountWriter::run_() {
    auto pause = std::chrono::steady_clock::duration(kFirstRetryPause);
    bool failing = false;
    std::vector<AccountData> unwritten;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (failing) {
            // After a failure the thread retries when the pause ends, even with nothing new
            // arrived.
            wake_.wait_for(lock, pause, [this] { return stopping_; });
        } else {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        }
        if (stopping_) return;
        unwritten.insert(unwritten.end(), pending_.begin(), pending_.end());
        pending_.clear();
        // Read with pending_ just drained under the lock, so the report covers every ticket handed
        // out so far.
        std::uint64_t through = appended_;
        lock.unlock();

        auto started = std::chrono::steady_clock::now();
        std::string failure;
        // A failed load leaves imageLoaded_ false and the records unwritten, so the next round
        // tries the load again.
        bool saved = imageLoaded_ || (imageLoaded_ = loadImage_(failure));
        if (saved) {
            std::size_t at = image_.size();
            image_.resize(at + unwritten.size() * kAccountRecordSize);
            for (const AccountData& record : unwritten) {
                std::memcpy(image_.data() + at, &record, kAccountRecordSize);
                at += kAccountRecordSize;
            }
            // The records now live in image_; if replaceFile fails, the retry rewrites that image
            // without appending them twice.
            unwritten.clear();
            // The count comes from the image's length: 295 bytes gives (295-4)/97 = 3.
            storeLittleEndian32(image_.data(),
                                static_cast<std::uint32_t>((image_.size() - kAccountCountSize) /
                                                           kAccountRecordSize));
            saved = replaceFile(path_, image_, failure);
        }
        // Called without the lock, so append is not held up by the report.
        report_(through, std::move(failure), std::chrono::steady_clock::now() - started);

        lock.lock();
        settled_ = through;
        idle_.notify_all();
        // A run of failures pauses 1, 2, 4, 8, 16, then 30 seconds for every later retry; any
        // success resets the pause to 1 second.
        if (saved || !failing) {
            pause = kFirstRetryPause;
        } else {
            pause = std::min<std::chrono::steady_clock::duration>(2 * pause, kLongestRetryPause);
        }
        failing = !saved;
    }
}
