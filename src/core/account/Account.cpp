#include "core/account/Account.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/diag.h"
#include "common/fdio.h"
#include "core/metrics.h"

namespace {

PublicKey toKey(const unsigned char* bytes) {
    PublicKey key;
    std::memcpy(key.data(), bytes, key.size());
    return key;
}

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the whole file beside the old one, then renames it over: at any instant
// the path names either the old or the new complete file.
bool replaceFile(const std::string& path, const Bytes& bytes, std::string& failure) {
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        failure = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    int savedErrno = errno;
    ::close(fd);
    if (!written) {
        failure = "cannot write " + temporary + ": " + std::strerror(savedErrno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = "cannot rename " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

// SipHash under a key drawn once per process: as cheap as a plain hash, and clients who
// choose their own keys cannot aim them at one bucket.
std::size_t PublicKeyHash::operator()(const PublicKey& key) const noexcept {
    static const auto secret = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k;
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char digest[crypto_shorthash_BYTES];
    crypto_shorthash(digest, key.data(), key.size(), secret.data());
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | digest[i];
    return static_cast<std::size_t>(value);
}

// Constant time like sodium_memcmp, a word at a time rather than a byte: this runs on
// every personal message.
bool PublicKeyEqual::operator()(const PublicKey& a, const PublicKey& b) const noexcept {
    std::uint64_t difference = 0;
    for (std::size_t i = 0; i < a.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        difference |= x ^ y;
    }
    return difference == 0;
}

AccountManager& AccountManager::getInstance() {
    static AccountManager instance;
    return instance;
}

AccountManager::~AccountManager() {
    if (this == &getInstance()) alive_ = false;
}

void AccountManager::loadAccounts() {
    std::ifstream in(path_, std::ios::binary);
    if (!in.is_open()) return;
    Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (file.size() < kAccountCountSize) return;  // not even a count: keep what is loaded
    std::vector<AccountData> records = decodeAccounts(file);
    accounts.clear();
    accounts.reserve(records.size());
    for (const AccountData& record : records) {
        updateSession_(record.publicKey, Account{record, {}});
    }
}

bool AccountManager::saveAccounts() {
    std::vector<AccountData> records;
    records.reserve(accounts.size());
    for (const auto& [key, account] : accounts) records.push_back(account.data);
    std::string failure;
    auto started = std::chrono::steady_clock::now();
    bool saved = replaceFile(path_, encodeAccounts(records), failure);
    metrics::counters.save(std::chrono::steady_clock::now() - started);
    if (saved) return true;
    diag::err("accounts not saved, " + failure + "\n");
    return false;
}

std::optional<Account> AccountManager::getAccount(const PublicKey& publicKey) const {
    auto it = accounts.find(publicKey);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
}

std::optional<Account> AccountManager::getAccount(const unsigned char* publicKey) const {
    return getAccount(toKey(publicKey));
}

bool AccountManager::accountExists(const unsigned char* publicKey) const {
    return accounts.contains(toKey(publicKey));
}

void AccountManager::addAccount(const PublicKey& pubKey) {
    // Replacing an existing account would cut its live sessions off from personal
    // messages, and a replayed registration could do that at will.
    if (accounts.contains(pubKey)) return;
    updateSession_(pubKey, Account{newAccountRecord(pubKey), {}});
    saveAccounts();
}

void AccountManager::addAccount(const unsigned char* pubKey) {
    addAccount(toKey(pubKey));
}

void AccountManager::addSession(const unsigned char* pubKey, std::uint32_t sessionId) {
    auto it = accounts.find(toKey(pubKey));
    if (it != accounts.end()) it->second.activSessionId.push_back(sessionId);
}

void AccountManager::removeSession(const unsigned char* pubKey, std::uint32_t sessionId) {
    auto it = accounts.find(toKey(pubKey));
    if (it == accounts.end()) return;
    std::erase(it->second.activSessionId, sessionId);
}

const std::vector<std::uint32_t>* AccountManager::liveSessions(
    const unsigned char* publicKey) const {
    auto it = accounts.find(toKey(publicKey));
    return it == accounts.end() ? nullptr : &it->second.activSessionId;
}

std::vector<std::uint32_t> AccountManager::getSessionIds(const unsigned char* publicKey) const {
    const auto* sessions = liveSessions(publicKey);
    if (sessions == nullptr) return {};
    return *sessions;
}

void AccountManager::updateSession_(const PublicKey& pubKey, Account account) {
    accounts.insert_or_assign(pubKey, std::move(account));
}
