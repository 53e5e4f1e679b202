/*
 * The registry of accounts, keyed by public key, with their live session ids. Keys are hashed with
 * a per-process SipHash key and compared in constant time. New accounts are appended through an
 * AccountWriter that works off this thread. Its result is posted to the Inbox and applied in
 * saved_, which advances savedThrough_ and runs the callbacks waiting on tickets. An account whose
 * ticket exceeds savedThrough_ has a save still pending; a ticket of 0 means it is durable. The
 * first and the last session of an account fire the hooks set by setSessionHooks.
 */
#include "core/account/Account.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/diag.h"
#include "common/fdio.h"
#include "common/processExit.h"
#include "core/inbox.h"
#include "core/metrics.h"

namespace {

PublicKey toKey(const unsigned char* bytes) {
    PublicKey key;
    // Reads key.size() bytes from `bytes`, which must hold at least that many.
    std::memcpy(key.data(), bytes, key.size());
    return key;
}

}  // namespace

// SipHash under a key drawn once per process: as cheap as a plain hash, and clients who
// choose their own keys cannot aim them at one bucket.
std::size_t PublicKeyHash::operator()(const PublicKey& key) const noexcept {
    // A function-local static, so the random key is drawn once, on the first hash, and the
    // language makes that initialisation thread-safe.
    static const auto secret = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k;
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char digest[crypto_shorthash_BYTES];
    crypto_shorthash(digest, key.data(), key.size(), secret.data());
    std::uint64_t value = 0;
    // The first eight digest bytes, little-endian: digest[7] ends up most significant, so a digest
    // starting 01 00 00 00 00 00 00 00 gives 1.
    for (int i = 7; i >= 0; --i) value = value << 8 | digest[i];
    return static_cast<std::size_t>(value);
}

// Constant time like sodium_memcmp, a word at a time rather than a byte: this runs on
// every personal message.
bool PublicKeyEqual::operator()(const PublicKey& a, const PublicKey& b) const noexcept {
    // XORs every 8-byte word and ORs the results, with no early exit. The result is zero only when
    // every word matches.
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
    // Its writer thread reports through the inbox, which may be destroyed first at exit.
    [[maybe_unused]] static const bool stopsAtExit = [] {
        // Registered once, with the instance itself: the writer thread is stopped before the inbox
        // can go at exit.
        processExit::beforeExit([] { instance.stopWriter(); });
        return true;
    }();
    return instance;
}

void AccountManager::stopWriter() {
    writer_.reset();
}

AccountManager::AccountManager() = default;

AccountManager::~AccountManager() {
    writer_.reset();  // joins the thread before the registry goes
    // Only the singleton clears alive_, which Session's destructor checks.
    if (this == &getInstance()) alive_ = false;
}

bool AccountManager::loadAccounts() {
    Bytes file;
    std::string failure;
    switch (readWholeFile(path_, file, failure, kMaxAccountFileBytes)) {
        case ReadStatus::missing:
            return true;
        case ReadStatus::failed:
            diag::err("[CRITICAL] " + failure + ", exiting\n");
            return false;
        case ReadStatus::ok:
            break;
    }
    // A file too short for a count does not clear the accounts already held.
    if (file.size() < kAccountCountSize) return true;  // not even a count: keep what is loaded
    std::vector<AccountData> records = decodeAccounts(file);
    // Frees the file's bytes before the map is built.
    Bytes().swap(file);
    accounts.clear();
    accounts.reserve(records.size());
    for (const AccountData& record : records) {
        // Loaded records get ticket 0: already on disk, never pending. A key repeated in the file
        // keeps its last record.
        updateSession_(record.publicKey, Account{record, {}, 0});
    }
    return true;
}

void AccountManager::whenSaved(std::uint64_t ticket, std::function<void(bool saved)> done) {
    // An already durable ticket calls back at once, on the caller's thread, with true.
    if (ticket <= savedThrough_) {
        done(true);
        return;
    }
    waiting_.emplace_back(ticket, std::move(done));
}

void AccountManager::setPath(std::string path) {
    // Waits for the writer to finish and runs the posted results, so saved_ has applied every save
    // before the writer goes.
    settle();
    writer_.reset();
    // A new writer numbers its saves from 1 again; what the old one saved is durable.
    for (auto& [key, account] : accounts) {
        // Accounts still unsaved keep their tickets and, with savedThrough_ at 0, stay pending.
        if (account.ticket <= savedThrough_) account.ticket = 0;
    }
    savedThrough_ = 0;
    path_ = std::move(path);
}

void AccountManager::settle() {
    if (writer_) writer_->waitIdle();
    Inbox::instance().runPending();
}

void AccountManager::saved_(std::uint64_t through, const std::string& failure) {
    if (failure.empty()) {
        // max keeps savedThrough_ from moving back if results arrive out of order.
        savedThrough_ = std::max(savedThrough_, through);
    } else {
        diag::err("accounts not saved, " + failure + "; will retry\n");
    }
    // Waiters are taken off first: a callback may register again.
    std::vector<std::function<void(bool)>> due;
    std::erase_if(waiting_, [&](auto& waiter) {
        if (waiter.first > through) return false;
        due.push_back(std::move(waiter.second));
        return true;
    });
    // On failure, every due waiter hears false; accounts stay pending and their tickets are not
    // reset.
    for (auto& done : due) done(failure.empty());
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

std::uint64_t AccountManager::addAccount(const PublicKey& pubKey) {
    // Replacing an existing account would cut its live sessions off from personal
    // messages, and a replayed registration could do that at will.
    if (auto it = accounts.find(pubKey); it != accounts.end()) {
        // An existing account gets its pending ticket, or 0 once saved; its record is left
        // unchanged.
        return it->second.ticket > savedThrough_ ? it->second.ticket : 0;
    }
    if (!writer_) {
        // The writer is made on the first new account. Its callback runs on the writer's thread
        // and only posts to the Inbox. The lifeline skips saved_ once this manager is gone, while
        // the save time is still counted.
        writer_ = std::make_unique<AccountWriter>(
            path_, [this, alive = lifeline_.watch()](std::uint64_t through, std::string failure,
                                                     std::chrono::steady_clock::duration took) {
                Inbox::instance().post([this, alive, through, failure = std::move(failure), took] {
                    metrics::counters.save(took);
                    if (alive.alive()) saved_(through, failure);
                });
            });
    }
    AccountData record = newAccountRecord(pubKey);
    std::uint64_t ticket = writer_->append(record);
    // The account is usable at once; the ticket says when it is on disk.
    updateSession_(pubKey, Account{record, {}, ticket});
    return ticket;
}

std::uint64_t AccountManager::addAccount(const unsigned char* pubKey) {
    return addAccount(toKey(pubKey));
}

std::uint64_t AccountManager::pendingSave(const PublicKey& pubKey) const {
    auto it = accounts.find(pubKey);
    // 0 means nothing to wait for: the account is unknown or already saved.
    if (it == accounts.end() || it->second.ticket <= savedThrough_) return 0;
    return it->second.ticket;
}

void AccountManager::setSessionHooks(SessionHook first, SessionHook last) {
    firstSession_ = std::move(first);
    lastSession_ = std::move(last);
}

void AccountManager::addSession(const unsigned char* pubKey, std::uint32_t sessionId) {
    auto it = accounts.find(toKey(pubKey));
    if (it == accounts.end()) return;
    it->second.activSessionId.push_back(sessionId);
    // Fires only when the list grows from empty to one id.
    if (it->second.activSessionId.size() == 1 && firstSession_) firstSession_(it->first);
}

void AccountManager::removeSession(const unsigned char* pubKey, std::uint32_t sessionId) {
    auto it = accounts.find(toKey(pubKey));
    if (it == accounts.end()) return;
    // std::erase removes every copy of the id. The hook fires only when something was removed and
    // the list is now empty.
    if (std::erase(it->second.activSessionId, sessionId) != 0 &&
        it->second.activSessionId.empty() && lastSession_) {
        lastSession_(it->first);
    }
}

const std::vector<std::uint32_t>* AccountManager::liveSessions(
    const unsigned char* publicKey) const {
    auto it = accounts.find(toKey(publicKey));
    // Points into the map and holds only until the account is replaced.
    return it == accounts.end() ? nullptr : &it->second.activSessionId;
}

std::vector<std::uint32_t> AccountManager::getSessionIds(const unsigned char* publicKey) const {
    const auto* sessions = liveSessions(publicKey);
    if (sessions == nullptr) return {};
    return *sessions;
}

void AccountManager::updateSession_(const PublicKey& pubKey, Account account) {
    // insert_or_assign replaces any account already held under the key, its session list included.
    accounts.insert_or_assign(pubKey, std::move(account));
}
