/*
 * Keeps message counters across runs in a line-based text file that every client process using the
 * same path shares: this device's id and last sent counter, the highest counter received from each
 * sender's device, and the senders marked as sending format 4. Changes are appended as single
 * lines under an exclusive lock on PATH.lock, and fold() replays lines in order to rebuild state.
 * load() reads the whole file once; afterwards refreshSending() reads only lines appended since
 * read_, so counters other processes wrote are seen before next() issues one. Past compactAt_ the
 * file is rewritten by compact(); if it cannot be read at load, readable_ is cleared and it is
 * never written.
 */
#include "clientlib/counters.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/atomicFile.h"
#include "common/fdio.h"
#include "common/hex.h"

namespace relay {
namespace {

// Far above what the bounded state compacts to (about 2 MiB), so a healthy file is always
// read whole; anything larger is read from its end, where the newest lines are.
constexpr std::uint64_t kMaxFileBytes = 8 * 1024 * 1024;
// Below this the file is not worth rewriting.
constexpr std::uint64_t kMinCompactBytes = 256 * 1024;
// A "seen" line at its longest, to tell what the state compacts to.
constexpr std::uint64_t kSeenLineBytes = 108;
// A sent counter at this value cannot grow, so next() starts a new device instead of wrapping.
constexpr std::uint64_t kSpent = std::numeric_limits<std::uint64_t>::max();

using Sending = MessageCounters::Sending;
using Position = MessageCounters::Position;

// Wall-clock microseconds are a floor for sent counters, so a device whose sent lines were lost
// still issues counters above its earlier ones, unless the clock has gone back.
std::uint64_t nowMicroseconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// A copied file must not make two machines one device: its device line names the machine.
std::uint64_t computeMachineDigest() {
    // Seeds the hash with the machine id file, when readable, then a newline and the host name;
    // without a machine id the seed is just the newline and host name.
    std::string seed;
    Bytes id;
    std::string failure;
    if (readWholeFile("/etc/machine-id", id, failure, 4096) == ReadStatus::ok) {
        seed.assign(id.begin(), id.end());
    }
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    seed += '\n';
    seed += host;
    // The digest has crypto_generichash_BYTES_MIN bytes, from which loadBigEndian64 makes the
    // 64-bit value.
    unsigned char digest[crypto_generichash_BYTES_MIN];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(seed.data()),
                       seed.size(), nullptr, 0);
    return loadBigEndian64(digest);
}

std::uint64_t machineDigest() {
    // Computed once per process, on the first call.
    static const std::uint64_t digest = computeMachineDigest();
    return digest;
}

std::uint64_t newDeviceId() {
    std::uint64_t id = 0;
    // 0 stands for version 2 bodies, which name no device.
    while (id == 0) randombytes_buf(&id, sizeof id);
    return id;
}

// Always 16 lowercase digits, zero-padded: 255 gives "00000000000000ff", matching the exactly 16
// digits parseNumber demands in base 16.
std::string hex64(std::uint64_t value) {
    static const char* digits = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = digits[value & 15];
    return text;
}

// The whole text must be consumed and fit 64 bits: "12a" in base 10 fails because from_chars stops
// at 'a'.
bool parseNumber(std::string_view text, std::uint64_t& out, int base) {
    if (text.empty() || (base == 16 && text.size() != 16)) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// One line of the file: "device ID MACHINE", "sent N", "seen KEY DEVICE N", "v4 KEY"; and
// from older clients "sent KEY N" (a counter per recipient) and "seen KEY N" (device 0).
struct Line {
    enum class Kind { device, sent, seen, current } kind = Kind::sent;
    DeviceKey key;
    std::uint64_t value = 0;  // the device id, or a counter
    std::uint64_t machine = 0;
};

std::optional<Line> parseLine(std::string_view text) {
    std::vector<std::string_view> words;
    // At most five words are split off; a line with five or more words matches no form below and
    // is rejected.
    while (words.size() < 5) {
        std::size_t start = text.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) break;
        std::size_t end = std::min(text.find_first_of(" \t\r", start), text.size());
        words.push_back(text.substr(start, end - start));
        text.remove_prefix(end);
    }
    Line line;
    std::size_t n = words.size();
    if (n == 3 && words[0] == "device") {
        line.kind = Line::Kind::device;
        if (parseNumber(words[1], line.value, 16) && parseNumber(words[2], line.machine, 16))
            return line;
    } else if ((n == 2 || n == 3) && words[0] == "sent") {
        // In the older per-recipient form the key must still be valid hex, though only the counter
        // is kept; kind is already sent by default.
        if ((n == 2 || hex::decodeExact(words[1], line.key.sender)) &&
            parseNumber(words[n - 1], line.value, 10))
            return line;
    } else if (n == 2 && words[0] == "v4") {
        line.kind = Line::Kind::current;
        if (hex::decodeExact(words[1], line.key.sender)) return line;
    } else if ((n == 3 || n == 4) && words[0] == "seen") {
        line.kind = Line::Kind::seen;
        // Without a device word the key keeps its default device, as older files wrote it.
        if (hex::decodeExact(words[1], line.key.sender) &&
            (n == 3 || parseNumber(words[2], line.key.device, 16)) &&
            parseNumber(words[n - 1], line.value, 10))
            return line;
    }
    return std::nullopt;
}

struct Damage {
    std::size_t lines = 0;
    std::size_t first = 0;  // its line number in what was read
};

// Applies the lines of `text` in order; `seen` and `current` are left out where only
// sending matters. Contacts' marks are always kept, strangers' while there is room.
Damage fold(std::string_view text, Sending& sending, ReceiveState* seen,
            std::set<PublicKey>* current, const std::set<PublicKey>& contacts) {
    Damage damage;
    // Every line, blank or comment included, is counted, so damage.first is a line number within
    // the text read.
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        // Only a '#' in the first column marks a comment; any other line that fails to parse
        // counts as damage.
        if (raw.find_first_not_of(" \t\r") == std::string_view::npos || raw[0] == '#') continue;
        std::optional<Line> line = parseLine(raw);
        if (!line) {
            if (damage.lines++ == 0) damage.first = number;
            continue;
        }
        switch (line->kind) {
            case Line::Kind::device:
                // Another machine's device is not this one's, even in a copied file.
                if (line->machine == machineDigest() && line->value != sending.device) {
                    sending = {line->value, 0};
                }
                break;
            case Line::Kind::sent:
                // Taking the maximum folds many sent lines, older per-recipient ones included,
                // into the highest.
                sending.sent = std::max(sending.sent, line->value);
                break;
            case Line::Kind::seen:
                if (seen) seen->raiseFloor(line->key, line->value);
                break;
            case Line::Kind::current:
                // Past kMaxMarks only contacts' marks are added, the same rule markCurrent
                // applies.
                if (current && (current->size() < MessageCounters::kMaxMarks ||
                                contacts.contains(line->key.sender))) {
                    current->insert(line->key.sender);
                }
                break;
        }
    }
    return damage;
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

std::string cannot(const char* what, const std::string& path, int error) {
    return std::string("cannot ") + what + " " + path + ": " + std::strerror(error);
}

// Complete lines from `after` (or from the start when the file is another one now), at most
// the last kMaxFileBytes of them.
struct Reading {
    ReadStatus status = ReadStatus::missing;
    std::string failure;
    std::string text;
    Position end;
    std::uint64_t size = 0;
    bool shortened = false;
    bool partialLine = false;  // the file ends inside a line
};

// Resumes at after.offset only when the file is still the same inode on the same device and has
// not shrunk below it; otherwise reads from the start. Example: size 100 and offset 40 read 60
// bytes; if their last newline is byte 49, 50 are kept, end.offset becomes 90 and partialLine is
// set, so the unfinished line is read again next time.
Reading readLines(const std::string& path, const Position& after) {
    Reading reading;
    auto fail = [&](int error) {
        reading.status = ReadStatus::failed;
        reading.failure = cannot("read", path, error);
        return std::move(reading);
    };
    // Not blocking: a FIFO in the file's place must not hang the client.
    OpenFile fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A missing file is no error: status stays missing and the text empty.
    if (fd.get() < 0) return errno == ENOENT ? std::move(reading) : fail(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(errno);
    // Anything but a regular file is refused, a directory with EISDIR and all else with EINVAL.
    if (!S_ISREG(status.st_mode)) return fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    reading.size = static_cast<std::uint64_t>(status.st_size);
    reading.end = {status.st_dev, status.st_ino, 0};
    std::uint64_t from = 0;
    if (after.device == status.st_dev && after.inode == status.st_ino &&
        after.offset <= reading.size) {
        from = after.offset;
    }
    // With over 8 MiB to read only the last 8 MiB are taken; the line they begin inside is dropped
    // below.
    if (reading.size - from > kMaxFileBytes) {
        from = reading.size - kMaxFileBytes;
        reading.shortened = true;
    }
    reading.text.resize(static_cast<std::size_t>(reading.size - from));
    std::size_t got = 0;
    while (got < reading.text.size()) {
        ssize_t n = ::pread(fd.get(), reading.text.data() + got, reading.text.size() - got,
                            static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        // The file shrank while being read; what was read is kept.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    reading.text.resize(got);
    if (reading.shortened) {
        std::size_t cut = std::min(reading.text.find('\n'), reading.text.size());
        cut = std::min(cut + 1, reading.text.size());
        reading.text.erase(0, cut);
        from += cut;
    }
    std::size_t last = reading.text.rfind('\n');
    std::size_t whole = last == std::string::npos ? 0 : last + 1;
    reading.partialLine = whole < reading.text.size();
    reading.text.resize(whole);
    reading.end.offset = from + whole;
    reading.status = ReadStatus::ok;
    return reading;
}

// Held by whoever appends to or rewrites the file.
class FileLock {
  public:
    // O_NOFOLLOW makes the open fail when PATH.lock is a symbolic link. flock waits for the
    // exclusive lock, retrying after signals, and closing the descriptor in the destructor
    // releases it.
    explicit FileLock(const std::string& path)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        int result = -1;
        while (fd_ >= 0 && (result = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        // An empty failure_ is what held() reports as success.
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

std::string deviceLine(const Sending& sending) {
    // The machine digest goes with the id, so fold on another machine ignores this line.
    return "device " + hex64(sending.device) + " " + hex64(machineDigest()) + "\n";
}

std::string sentLine(const Sending& sending) {
    return "sent " + std::to_string(sending.sent) + "\n";
}

std::string seenLine(const DeviceKey& key, std::uint64_t counter) {
    // Always the four-word form, naming the device.
    return "seen " + hex::plain(key.sender) + " " + hex64(key.device) + " " +
           std::to_string(counter) + "\n";
}

std::string currentLine(const PublicKey& sender) {
    return "v4 " + hex::plain(sender) + "\n";
}

// The next compaction waits until the file is twice its compacted size, but at least 256 KiB:
// 1,000 lines estimate 108,000 bytes, twice that is 216,000, so 262,144 is used.
std::uint64_t compactAfter(std::uint64_t bytes) {
    return std::max(kMinCompactBytes, 2 * bytes);
}

}  // namespace

MessageCounters::MessageCounters(std::string path, std::set<PublicKey> contacts, Warn warn)
    : path_(std::move(path)),
      contacts_(std::move(contacts)),
      warn_(std::move(warn)),
      received_(contacts_),
      compactAt_(kMinCompactBytes) {
    // The file is read, and possibly compacted, during construction.
    load();
}

// Each flag silences one kind of warning after its first report, so a failing disk warns once
// rather than on every message.
void MessageCounters::warnOnce(bool& warned, const std::string& text) {
    if (warned) return;
    warned = true;
    if (warn_) warn_(text);
}

void MessageCounters::load() {
    FileLock lock(path_);  // without it a line being appended may look damaged, no worse
    Reading reading = readLines(path_, {});
    if (reading.status == ReadStatus::failed) {
        // From here on no method opens the file; next() still issues counters from memory.
        readable_ = false;
        if (warn_) warn_(reading.failure + "; going on without it, and nothing is saved");
        return;
    }
    // read_ marks where refreshSending will resume.
    Damage damage = fold(reading.text, sending_, &received_, &current_, contacts_);
    read_ = reading.end;
    if (reading.shortened && warn_) {
        warn_(path_ + " is larger than 8 MiB: only its last 8 MiB were read");
    }
    // An unfinished last line counts as damage; first = 0 keeps the message from naming a line for
    // it.
    if (reading.partialLine && damage.lines++ == 0) damage.first = 0;
    if (damage.lines > 0 && warn_) {
        // No line number is given after a shortened read, since numbers count from where reading
        // began, not from the file's start.
        warn_(path_ + ": " + std::to_string(damage.lines) + " damaged line" +
              (damage.lines == 1 ? " was" : "s were") + " skipped" +
              (damage.first > 0 && !reading.shortened
                   ? " (the first is line " + std::to_string(damage.first) + ")"
                   : ""));
    }
    // The threshold follows the estimated compacted size of what was loaded, kSeenLineBytes per
    // mark.
    compactAt_ = compactAfter((received_.size() + current_.size()) * kSeenLineBytes);
    // Rewriting drops damaged lines and what lay before the last 8 MiB, and shrinks an oversized
    // file; it happens only with the lock held.
    if (lock.held() && (reading.shortened || damage.lines > 0 || reading.size > compactAt_)) {
        compact();
    }
}

// Folds only sending state from lines appended since read_, which other processes may have
// written; callers hold the lock. A failed read leaves state and read_ unchanged.
void MessageCounters::refreshSending() {
    Reading reading = readLines(path_, read_);
    if (reading.status != ReadStatus::ok) return;
    fold(reading.text, sending_, nullptr, nullptr, contacts_);
    read_ = reading.end;
}

std::uint64_t MessageCounters::device() {
    // With no device yet, another process may have created one, so the file is reread under the
    // lock; zero can still come back, and next() then makes one.
    if (sending_.device == 0 && readable_) {
        FileLock lock(path_);
        if (lock.held()) refreshSending();
    }
    return sending_.device;
}

void MessageCounters::markCurrent(const PublicKey& sender) {
    if (current_.contains(sender)) return;
    // Marks beyond kMaxMarks are taken only for contacts.
    if (current_.size() >= kMaxMarks && !contacts_.contains(sender)) return;
    current_.insert(sender);
    if (readable_) {
        FileLock lock(path_);
        save(lock.failure(), currentLine(sender));
    }
}

Stamp MessageCounters::next() {
    // The lock is held from refreshing to appending, so two processes sharing the file cannot
    // issue the same counter.
    std::optional<FileLock> lock;
    if (readable_) lock.emplace(path_);
    if (lock && lock->held()) refreshSending();
    std::string lines;
    // A new device id gets its own device line, written before the sent line so fold applies them
    // in that order.
    if (sending_.device == 0 || sending_.sent == kSpent) {
        sending_ = {newDeviceId(), 0};
        lines += deviceLine(sending_);
    }
    // Strictly above the last counter and never below the clock: last 500 with clock 400 gives
    // 501, with clock 900 gives 900.
    sending_.sent = std::max(nowMicroseconds(), sending_.sent + 1);
    lines += sentLine(sending_);
    // Without a held lock the counter is still issued but not saved; save() warns once.
    if (lock) save(lock->failure(), lines);
    return {sending_.device, sending_.sent};
}

bool MessageCounters::accept(const PublicKey& sender, const Stamp& stamp) {
    DeviceKey key{sender, stamp.device};
    if (!received_.accept(key, stamp.counter)) return false;
    // Only a new highest is written, since fold keeps the highest per device anyway; an accepted
    // counter that arrived out of order leaves no line.
    if (readable_ && received_.highest(key) == stamp.counter) {  // the file keeps the highest
        FileLock lock(path_);
        save(lock.failure(), seenLine(key, stamp.counter));
    }
    return true;
}

// An empty lockFailure means the caller holds the lock.
void MessageCounters::save(const std::string& lockFailure, const std::string& lines) {
    if (lockFailure.empty()) {
        append(lines);
    } else {
        warnOnce(warnedWrite_, lockFailure + "; counters are not saved");
    }
}

// O_APPEND puts each write at the current end even after another process appended; O_NONBLOCK
// keeps a FIFO at the path from blocking, and the regular-file check below refuses it.
void MessageCounters::append(const std::string& lines) {
    OpenFile fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        warnOnce(warnedWrite_, cannot("write", path_, errno));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        warnOnce(warnedWrite_, cannot("write", path_, EINVAL));
        return;
    }
    auto size = static_cast<std::uint64_t>(status.st_size);
    // Writes that would take the file past 8 MiB are refused, the extra byte allowing for a
    // separating newline, so load can still read it whole.
    if (size + lines.size() + 1 > kMaxFileBytes) {
        warnOnce(warnedWrite_, cannot("write", path_, EFBIG));
        return;
    }
    std::string text;
    char lastByte = '\n';
    // A line cut short by a crash must not swallow the first one written after it.
    if (size > 0 && ::pread(fd.get(), &lastByte, 1, static_cast<off_t>(size - 1)) == 1 &&
        lastByte != '\n') {
        text.push_back('\n');
    }
    // Built front to back: GCC 12 at -O3 warns (wrongly) on inserting or assigning a literal.
    text += lines;
    if (!writeAll(fd.get(), text)) {
        warnOnce(warnedWrite_, cannot("write", path_, errno));
        return;
    }
    // Runs under the caller's lock, since append is reached only through save() with the lock
    // held.
    if (size + text.size() > compactAt_) compact();
}

// Folds the file as it is on disk, lines other processes appended included, rather than this
// object's in-memory state, and writes one line per surviving fact.
void MessageCounters::compact() {
    Reading reading = readLines(path_, {});
    if (reading.status != ReadStatus::ok) return;
    Sending sending;
    ReceiveState seen(contacts_);
    std::set<PublicKey> current;
    fold(reading.text, sending, &seen, &current, contacts_);
    std::string text =
        "# relay-client counters: this device, its last counter, the highest received from\n"
        "# each device, and who sends format 4 (appended to, rewritten now and then)\n";
    if (sending.device != 0) text += deviceLine(sending) + sentLine(sending);
    // Seen lines are written in the order byRecency returns.
    for (const auto& [key, highest] : seen.byRecency()) text += seenLine(key, highest);
    for (const PublicKey& sender : current) text += currentLine(sender);
    std::string failure;
    if (!replaceFile(path_, {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                     failure, 0600)) {
        warnOnce(warnedWrite_, failure);
        // After a failed rewrite the threshold rises to twice the current size, so compaction is
        // not retried on every append.
        compactAt_ = std::max(compactAt_, compactAfter(reading.size));
        return;
    }
    compactAt_ = compactAfter(text.size());
    struct stat status {};
    // Sending lines are read again from the start: the file is small now.
    read_ = ::stat(path_.c_str(), &status) == 0 ? Position{status.st_dev, status.st_ino, 0}
                                                : Position{};
}

}  // namespace relay
