#include "clientlib/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/atomicFile.h"
#include "common/fdio.h"

namespace relay {
namespace {

// Twice what HistoryLog keeps at most, so a healthy file is always read whole; anything
// larger is read from its end, where the newest records are.
constexpr std::uint64_t kMaxReadBytes = 16 * 1024 * 1024;
static_assert(kMaxReadBytes >= 2 * HistoryLog::kMaxKeptBytes);
// Appending stops here, should compacting keep failing.
constexpr std::uint64_t kMaxFileBytes = 2 * kMaxReadBytes;
// Below this the file is not worth rewriting.
constexpr std::uint64_t kMinCompactBytes = 64 * 1024;

using Position = History::Position;

std::uint64_t nowMicroseconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::string cannot(const char* what, const std::string& path, int error) {
    return std::string("cannot ") + what + " " + path + ": " + std::strerror(error);
}

class OpenFile {
  public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Held by whoever reads, appends to or rewrites the file: a reader never meets half a record
// being written, nor a writer a temporary file another process is about to rename.
class FileLock {
  public:
    explicit FileLock(const std::string& path)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        int result = -1;
        while (fd_ >= 0 && (result = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (fd_ < 0 || result != 0) failure_ = cannot("lock", path + ".lock", errno);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

  private:
    int fd_;
    std::string failure_;
};

// The bytes after `after` (all of them when the file is another one now, or shorter), at
// most the last kMaxReadBytes.
struct Reading {
    ReadStatus status = ReadStatus::missing;
    std::string failure;
    Bytes bytes;
    Position start;          // where `bytes` begin
    std::uint64_t size = 0;  // the file's
    bool anew = false;       // not a continuation of `after`
    bool shortened = false;  // the beginning was left out
};

Reading readAfter(const std::string& path, const Position& after) {
    Reading reading;
    auto fail = [&](int error) {
        reading.status = ReadStatus::failed;
        reading.failure = cannot("read", path, error);
        return std::move(reading);
    };
    // Not blocking: a FIFO in the file's place must not hang the client.
    OpenFile fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT ? std::move(reading) : fail(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(errno);
    if (!S_ISREG(status.st_mode)) return fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    reading.size = static_cast<std::uint64_t>(status.st_size);
    std::uint64_t from = 0;
    if (after.device == status.st_dev && after.inode == status.st_ino &&
        after.offset <= reading.size) {
        from = after.offset;
    } else {
        reading.anew = true;
    }
    if (reading.size - from > kMaxReadBytes) {
        from = reading.size - kMaxReadBytes;
        reading.shortened = true;
    }
    reading.start = {status.st_dev, status.st_ino, from};
    reading.bytes.resize(static_cast<std::size_t>(reading.size - from));
    std::size_t got = 0;
    while (got < reading.bytes.size()) {
        ssize_t n = ::pread(fd.get(), reading.bytes.data() + got, reading.bytes.size() - got,
                            static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    reading.bytes.resize(got);
    reading.status = ReadStatus::ok;
    return reading;
}

// Whether `bytes` begin with a record too short for its length: the first append, cut
// short by a crash, rather than a file of someone else's records.
bool firstRecordCutShort(const Bytes& bytes) {
    if (bytes.size() < kHistoryFrameSize) return true;
    std::uint64_t length = loadBigEndian32(bytes.data());
    return length <= kMaxHistoryCiphertext && kHistoryFrameSize + length > bytes.size();
}

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

History::History(std::string path, const Identity& identity, Warn warn,
                 std::set<PublicKey> contacts)
    : path_(std::move(path)), warn_(std::move(warn)), log_(std::move(contacts)) {
    deriveHistoryKey(identity, key_);
    FileLock lock(path_);
    refresh(lock.held());
    if (lock.held()) compactIfDue();
}

void History::warnOnce(bool& warned, const std::string& text) {
    if (warned) return;
    warned = true;
    if (warn_) warn_(text);
}

void History::refresh(bool locked) {
    Reading reading = readAfter(path_, read_);
    if (reading.status == ReadStatus::missing) {
        if (read_.inode != 0) log_.clear();  // removed: the history starts again
        read_ = {};
        fileBytes_ = 0;
        return;
    }
    if (reading.status == ReadStatus::failed) {
        writable_ = false;
        warnOnce(warnedRead_, reading.failure + "; going on without it, and nothing is saved");
        return;
    }
    if (reading.anew) log_.clear();
    HistoryScan scan = scanHistory(reading.bytes, key_, !reading.shortened);
    for (const HistoryRecord& record : scan.records) log_.apply(record);
    read_ = reading.start;
    read_.offset += scan.consumed;
    fileBytes_ = reading.size;
    if (reading.shortened) {
        warnOnce(warnedRead_, path_ + " is larger than 16 MiB: only its last 16 MiB were read");
    }
    if (reading.anew && scan.opened == 0 && !reading.bytes.empty() &&
        !firstRecordCutShort(reading.bytes)) {
        writable_ = false;
        read_.offset = reading.start.offset + reading.bytes.size();  // not searched again
        warnOnce(warnedDamage_, path_ +
                                    ": none of its records opens under this identity's key; "
                                    "going on without it, and nothing is saved");
        return;
    }
    // Under the lock nobody is writing, so what follows the last record is damage, or a
    // record cut short by a crash; the next append cuts it off.
    std::size_t damaged = scan.damaged + (locked && scan.consumed < reading.bytes.size());
    if (damaged > 0) {
        warnOnce(warnedDamage_, path_ + ": " +
                                    plural(damaged, "damaged record was", "damaged records were") +
                                    " skipped");
    }
}

void History::record(const HistoryRecord& record) {
    FileLock lock(path_);
    refresh(lock.held());
    if (!log_.changes(record)) return;
    log_.apply(record);
    if (!writable_) return;
    if (!lock.held()) {
        warnOnce(warnedWrite_, lock.failure() + "; the history is not saved");
        return;
    }
    append(sealHistoryRecord(record, key_));
    compactIfDue();
}

void History::append(const Bytes& sealed) {
    OpenFile fd(
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        warnOnce(warnedWrite_, cannot("write", path_, errno));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        warnOnce(warnedWrite_, cannot("write", path_, EINVAL));
        return;
    }
    if ((status.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
    if (status.st_dev != read_.device || status.st_ino != read_.inode) {
        read_ = {status.st_dev, status.st_ino, 0};  // created just now
    }
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (read_.offset + sealed.size() > kMaxFileBytes) {
        warnOnce(warnedWrite_, cannot("write", path_, EFBIG));
        return;
    }
    // What no record was read from would hide what is appended after it.
    if (size > read_.offset && ::ftruncate(fd.get(), static_cast<off_t>(read_.offset)) != 0) {
        warnOnce(warnedWrite_, cannot("write", path_, errno));
        return;
    }
    if (!writeAll(fd.get(), sealed)) {
        int error = errno;
        [[maybe_unused]] int ignored = ::ftruncate(fd.get(), static_cast<off_t>(read_.offset));
        warnOnce(warnedWrite_, cannot("write", path_, error));
        return;
    }
    read_.offset += sealed.size();
    fileBytes_ = read_.offset;
}

void History::compactIfDue() {
    if (writable_ && fileBytes_ > std::max({kMinCompactBytes, 2 * log_.keptBytes(), retryAt_})) {
        compact();
    }
}

void History::compact() {
    Bytes text;
    text.reserve(static_cast<std::size_t>(log_.keptBytes()));
    for (const HistoryEntry& entry : log_.all(std::numeric_limits<std::size_t>::max())) {
        Bytes sealed = sealHistoryRecord(entry, key_);
        text.insert(text.end(), sealed.begin(), sealed.end());
    }
    std::string failure;
    if (!replaceFile(path_, text, failure, 0600)) {
        warnOnce(warnedWrite_, failure);
        retryAt_ = 2 * fileBytes_;
        return;
    }
    struct stat status {};
    // Read again from the start should it fail: the file is small now.
    read_ = ::stat(path_.c_str(), &status) == 0
                ? Position{status.st_dev, status.st_ino, text.size()}
                : Position{};
    fileBytes_ = text.size();
    retryAt_ = 0;
}

void History::recordSent(const PublicKey& peer, const Stamp& stamp, std::string_view text,
                         bool otherDevice) {
    HistoryEntry entry;
    entry.time = nowMicroseconds();
    entry.direction = Direction::sent;
    entry.peer = peer;
    entry.stamp = stamp;
    entry.otherDevice = otherDevice;
    entry.text = text.substr(0, kMaxHistoryText);
    record(entry);
}

void History::recordReceived(const PublicKey& peer, const Stamp& stamp, std::string_view text) {
    HistoryEntry entry;
    entry.time = nowMicroseconds();
    entry.direction = Direction::received;
    entry.peer = peer;
    entry.stamp = stamp;
    entry.text = text.substr(0, kMaxHistoryText);
    record(entry);
}

void History::recordMark(const PublicKey& peer, const Stamp& stamp, Mark mark) {
    record(MarkUpdate{nowMicroseconds(), peer, stamp, mark});
}

bool History::sentTo(const PublicKey& peer, const Stamp& stamp) {
    FileLock lock(path_);
    refresh(lock.held());
    return log_.sentTo(peer, stamp);
}

std::vector<HistoryEntry> History::conversation(const PublicKey& peer, std::size_t count) {
    FileLock lock(path_);
    refresh(lock.held());
    return log_.conversation(peer, count);
}

std::vector<HistoryEntry> History::all(std::size_t count) {
    FileLock lock(path_);
    refresh(lock.held());
    return log_.all(count);
}

}  // namespace relay
