#include "common/diag.h"

#include "common/fdio.h"
#include "common/hex.h"
#include "common/loopThread.h"
#include "common/processExit.h"

#include <boost/asio/post.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace diag {
namespace {

// Past this much pending output, hand it over now rather than grow the buffer.
constexpr std::size_t kFlushThresholdBytes = 64 * 1024;
// Output the writer has not got rid of yet. Past the first bound, per-message dumps are
// dropped; past the second, every line is (a reader that never reads must not make the
// relay hold its output without limit).
constexpr std::size_t kDumpBacklogBytes = 1024 * 1024;
constexpr std::size_t kLineBacklogBytes = 16 * 1024 * 1024;
// How long an exit waits for a stalled reader before leaving the rest unwritten.
constexpr auto kExitDrainTime = std::chrono::seconds(2);

// Writes what the loop hands over, in order, on its own thread: a reader that is slow or
// gone stalls this thread, never the loop.
class Writer {
  public:
    ~Writer() { stop(kExitDrainTime); }
    void start() {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    bool running() const { return thread_.joinable(); }

    void hand(int fd, std::string&& text) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            backlog_ += text.size();
            queue_.emplace_back(fd, std::move(text));
            wake = idle_;
        }
        if (wake) ready_.notify_one();
    }

    std::size_t backlog() const { return backlog_.load(std::memory_order_relaxed); }

    // A written chunk's buffer for the loop to fill next, or an empty string.
    std::string takeSpare() {
        std::lock_guard lock(mutex_);
        return std::move(spare_);
    }

    // Waits a while for the backlog to be written, then lets the thread go.
    void stop(std::chrono::steady_clock::duration patience) {
        if (!thread_.joinable()) return;
        std::unique_lock lock(mutex_);
        stopping_ = true;
        ready_.notify_one();
        bool drained = drained_.wait_for(lock, patience, [this] { return done_; });
        lock.unlock();
        if (drained) {
            thread_.join();
        } else {
            thread_.detach();  // blocked in write(); the process ends around it
        }
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_ = true;
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            idle_ = false;
            if (queue_.empty()) break;  // stopping, and nothing left
            auto [fd, text] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            writeAll(fd, text);  // a reader that has gone costs this chunk only
            lock.lock();
            backlog_ -= text.size();
            // Handed back, so the loop's next chunk starts with room rather than growing.
            if (spare_.capacity() == 0 && text.capacity() <= kFlushThresholdBytes * 2) {
                text.clear();
                spare_ = std::move(text);
            }
        }
        done_ = true;
        drained_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable drained_;
    std::deque<std::pair<int, std::string>> queue_;
    std::string spare_;
    std::atomic<std::size_t> backlog_{0};
    bool idle_ = false;
    bool stopping_ = false;
    bool done_ = false;
    std::thread thread_;
};

Writer writer;
std::string pending;
std::string line;
boost::asio::io_context* attached = nullptr;
bool flushScheduled = false;
bool dumps = true;
std::uint64_t dumpsDropped = 0;
std::uint64_t linesDropped = 0;
std::uint64_t linesDroppedReported = 0;

void scheduleFlush() {
    if (flushScheduled || attached == nullptr) return;
    flushScheduled = true;
    boost::asio::post(*attached, [] {
        flushScheduled = false;
        flush();
    });
}

// False when the writer is so far behind that even this line must go.
bool roomForLine() {
    if (writer.backlog() + pending.size() < kLineBacklogBytes) return true;
    ++linesDropped;
    return false;
}

// Says once, when lines flow again, how many were lost while they could not.
void reportDroppedLines() {
    if (linesDropped == linesDroppedReported) return;
    pending += std::to_string(linesDropped - linesDroppedReported);
    pending += " diagnostic lines dropped: standard output was not being read\n";
    linesDroppedReported = linesDropped;
}

// Whether a write to fd can wait on someone else: a pipe, socket or terminal waits for its
// reader, while a regular file or /dev/null takes the bytes (or fails) at once.
bool mayWaitOnReader(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return false;
    if (S_ISCHR(st.st_mode) && ::isatty(fd) == 0) return false;
    return true;
}

}  // namespace

void attach(boost::asio::io_context& loop) {
    attached = &loop;
    // Handing every chunk to another thread costs a wake-up per loop turn; only worth it
    // where a write could stall the loop.
    if (mayWaitOnReader(STDOUT_FILENO) || mayWaitOnReader(STDERR_FILENO)) writer.start();
}

void detach() {
    flush();
    attached = nullptr;
    flushScheduled = false;
    writer.stop(kExitDrainTime);
}

void out(std::string_view text) {
    RELAY_ON_LOOP();
    if (attached == nullptr) {
        flush();
        writeAll(STDOUT_FILENO, text);
        return;
    }
    if (!roomForLine()) return;
    reportDroppedLines();
    pending.append(text);
    if (pending.size() >= kFlushThresholdBytes) {
        flush();
    } else {
        scheduleFlush();
    }
}

void setDumps(bool on) {
    dumps = on;
}

void outDump(std::span<const unsigned char> bytes) {
    RELAY_ON_LOOP();
    if (!dumps) return;
    if (writer.running() && writer.backlog() + pending.size() >= kDumpBacklogBytes) {
        ++dumpsDropped;
        return;
    }
    hex::appendDump(pending, bytes);
    pending += '\n';
    if (attached == nullptr || pending.size() >= kFlushThresholdBytes) {
        flush();
    } else {
        scheduleFlush();
    }
}

void err(std::string_view text) {
    RELAY_ON_LOOP();
    flush();
    if (!writer.running()) {
        writeAll(STDERR_FILENO, text);  // a failure has nowhere left to be reported
        return;
    }
    if (!roomForLine()) return;
    reportDroppedLines();
    flush();
    writer.hand(STDERR_FILENO, std::string(text));
}

void flush() {
    if (pending.empty()) return;
    if (writer.running()) {
        std::string chunk = writer.takeSpare();
        chunk.swap(pending);
        writer.hand(STDOUT_FILENO, std::move(chunk));
        // Room for a whole chunk at once: growing by doubling would copy it several times.
        if (pending.capacity() < kFlushThresholdBytes) pending.reserve(kFlushThresholdBytes + 4096);
        return;
    }
    writeAll(STDOUT_FILENO, pending);
    pending.clear();
}

std::uint64_t droppedDumps() {
    return dumpsDropped;
}

std::uint64_t droppedLines() {
    return linesDropped;
}

void exitProcess(int status) {
    processExit::stopHelpers();
    flush();
    writer.stop(kExitDrainTime);
    std::exit(status);
}

std::string& scratch() {
    line.clear();
    return line;
}

}  // namespace diag
