#include "clientlib/counters.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "clientlib/identity.h"
#include "common/atomicFile.h"
#include "common/fdio.h"
#include "common/hex.h"

namespace relay {
namespace {

constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

std::uint64_t nowMicroseconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

void raise(std::map<PublicKey, std::uint64_t>& book, const PublicKey& key, std::uint64_t value) {
    auto [it, added] = book.try_emplace(key, value);
    if (!added) it->second = std::max(it->second, value);
}

// Several processes of one identity update the file: each reads, merges and rewrites it
// holding this lock, so none loses another's update or removes its temporary file.
class FileLock {
  public:
    explicit FileLock(const std::string& path)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            int error = errno;
            if (fd_ >= 0) ::close(fd_);
            throw ClientError("cannot lock " + path + ".lock: " + std::strerror(error));
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

}  // namespace

MessageCounters::MessageCounters(std::string path) : path_(std::move(path)) {
    highest_ = read().seen;
}

MessageCounters::Books MessageCounters::read() const {
    Books books;
    Bytes bytes;
    std::string failure;
    switch (readWholeFile(path_, bytes, failure, kMaxFileBytes)) {
        case ReadStatus::missing:
            return books;
        case ReadStatus::failed:
            throw ClientError(failure);
        case ReadStatus::ok:
            break;
    }
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
        std::istringstream fields(line);
        std::string kind, keyHex, rest;
        std::uint64_t value = 0;
        PublicKey key;
        if (!(fields >> kind >> keyHex >> value) || (fields >> rest) ||
            !hex::decodeExact(keyHex, key) || (kind != "sent" && kind != "seen")) {
            throw ClientError(path_ + ": line " + std::to_string(number) +
                              " is not \"sent|seen KEY COUNTER\"");
        }
        raise(kind == "sent" ? books.sent : books.seen, key, value);
    }
    return books;
}

void MessageCounters::write(const Books& books) const {
    std::string text;
    for (const auto& [kind, book] :
         {std::pair{"sent", &books.sent}, std::pair{"seen", &books.seen}}) {
        for (const auto& [key, value] : *book) {
            text += std::string(kind) + " " + hex::plain(key) + " " + std::to_string(value) + "\n";
        }
    }
    std::string failure;
    if (!replaceFile(path_, {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                     failure, 0600)) {
        throw ClientError(failure);
    }
}

std::uint64_t MessageCounters::next(const PublicKey& recipient) {
    FileLock lock(path_);
    Books books = read();
    std::uint64_t& last = books.sent[recipient];
    if (last == UINT64_MAX) throw ClientError(path_ + ": the counter for that recipient is spent");
    last = std::max(nowMicroseconds(), last + 1);
    write(books);
    return last;
}

bool MessageCounters::accept(const PublicKey& sender, std::uint64_t counter) {
    auto it = highest_.find(sender);
    if (it != highest_.end() && counter <= it->second) return false;
    highest_[sender] = counter;
    FileLock lock(path_);
    Books books = read();
    raise(books.seen, sender, counter);
    write(books);
    return true;
}

}  // namespace relay
