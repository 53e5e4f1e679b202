#pragma once
// Registered accounts, in memory and in accounts.bin.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "core/account/accountFile.h"

struct Account {
    AccountData data;
    std::vector<std::uint32_t> activSessionId;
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

    AccountManager() = default;
    ~AccountManager();
    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    void loadAccounts();
    // Replaces the file atomically; false (with one line on standard error) when it failed.
    bool saveAccounts();

    std::optional<Account> getAccount(const PublicKey& publicKey) const;
    std::optional<Account> getAccount(const unsigned char* publicKey) const;
    bool accountExists(const unsigned char* publicKey) const;
    // Creates the account; an account that already exists is left as it is.
    void addAccount(const PublicKey& pubKey);
    void addAccount(const unsigned char* pubKey);
    void addSession(const unsigned char* pubKey, std::uint32_t sessionId);
    void removeSession(const unsigned char* pubKey, std::uint32_t sessionId);
    // The account's live sessions as the read loop takes them, without a copy; null when
    // not registered. Valid until the registry next changes.
    const std::vector<std::uint32_t>* liveSessions(const unsigned char* publicKey) const;
    // A copy of the same list; empty when not registered.
    std::vector<std::uint32_t> getSessionIds(const unsigned char* publicKey) const;
    std::size_t size() const { return accounts.size(); }

    // The file this registry loads and saves; tests point it elsewhere.
    void setPath(std::string path) { path_ = std::move(path); }

  private:
    void updateSession_(const PublicKey& pubKey, Account account);

    std::unordered_map<PublicKey, Account, PublicKeyHash, PublicKeyEqual> accounts;
    std::string path_ = "accounts.bin";
    static inline bool alive_ = true;
};
