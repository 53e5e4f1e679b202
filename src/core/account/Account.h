#pragma once
// Registered accounts, in memory and in accounts.bin.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/lifeline.h"
#include "core/account/accountFile.h"
#include "core/account/accountWriter.h"

struct Account {
    AccountData data;
    std::vector<std::uint32_t> activSessionId;
    // The save that makes it durable; 0 when it came from the file.
    std::uint64_t ticket = 0;
};

struct PublicKeyHash {
    std::size_t operator()(const PublicKey& key) const noexcept;
};

struct PublicKeyEqual {
    bool operator()(const PublicKey& a, const PublicKey& b) const noexcept;
};

class AccountManager {
  public:
    static AccountManager& getInstance();
    // False once the process-wide registry has been destroyed at exit.
    static bool alive() { return alive_; }

    AccountManager();
    ~AccountManager();
    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    // False, with one line on standard error, when the file exists but cannot be read:
    // starting empty would let the next registration replace the accounts it holds.
    bool loadAccounts();

    std::optional<Account> getAccount(const PublicKey& publicKey) const;
    std::optional<Account> getAccount(const unsigned char* publicKey) const;
    bool accountExists(const unsigned char* publicKey) const;
    // Creates the account; an account that already exists is left as it is. Returns the
    // save to wait for before the account may be reported as registered (see whenSaved),
    // or 0 when it is already durable.
    std::uint64_t addAccount(const PublicKey& pubKey);
    std::uint64_t addAccount(const unsigned char* pubKey);
    // Calls `done` on the loop once the save covering `ticket` has succeeded (true) or
    // failed (false). A failed save is retried; an account whose save failed stays
    // registered in memory, and registering it again waits for the retry.
    void whenSaved(std::uint64_t ticket, std::function<void(bool saved)> done);
    // Blocks until every account added so far has been through a save, then reports the
    // outcomes. For tests and tools without an event loop.
    void settle();
    // The save an existing account still waits for, or 0 when it is durable (or unknown): a
    // login must not be answered for an account that a crash could still lose.
    std::uint64_t pendingSave(const PublicKey& pubKey) const;

    // Told when an account gets its first live session here and when its last one ends:
    // the layer above (a cluster node) follows where accounts are online.
    using SessionHook = std::function<void(const PublicKey& account)>;
    void setSessionHooks(SessionHook first, SessionHook last);

    void addSession(const unsigned char* pubKey, std::uint32_t sessionId);
    void removeSession(const unsigned char* pubKey, std::uint32_t sessionId);
    // The account's live sessions as the read loop takes them, without a copy; null when
    // not registered. Valid until the registry next changes.
    const std::vector<std::uint32_t>* liveSessions(const unsigned char* publicKey) const;
    // A copy of the same list; empty when not registered.
    std::vector<std::uint32_t> getSessionIds(const unsigned char* publicKey) const;
    std::size_t size() const { return accounts.size(); }

    // Stops the writer thread after the save under way; used on the way out of the process.
    void stopWriter();

    // The file this registry loads and saves; tests point it elsewhere.
    void setPath(std::string path);

  private:
    void updateSession_(const PublicKey& pubKey, Account account);
    // On the loop, for each report of the writer thread.
    void saved_(std::uint64_t through, const std::string& failure);

    std::unordered_map<PublicKey, Account, PublicKeyHash, PublicKeyEqual> accounts;
    std::string path_ = "accounts.bin";
    std::uint64_t savedThrough_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> waiting_;
    SessionHook firstSession_;
    SessionHook lastSession_;
    // Reports already queued for the loop must not reach a registry that has gone.
    Lifeline lifeline_;
    std::unique_ptr<AccountWriter> writer_;
    static inline bool alive_ = true;
};
