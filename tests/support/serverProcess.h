#pragma once
// The real relay-server binary, started in its own directory, its output kept in files.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/connection.h"
#include "clientlib/identity.h"
#include "tempDir.h"

using namespace std::chrono_literals;

class ServerProcess {
  public:
    // Starts the server in `dir` and, unless told otherwise, waits for its key line.
    // `maxOpenFiles` caps both its soft and hard limits on descriptors.
    explicit ServerProcess(const TempDir& dir, bool waitReady = true,
                           std::optional<unsigned> maxOpenFiles = std::nullopt);
    ~ServerProcess();

    // The X25519 key from the "server pubkey  " line.
    const PublicKey& key() const { return key_; }
    relay::ServerAddress address() const { return {}; }

    std::string out() const;
    std::string err() const;
    // Waits until standard output (or error) holds `text` `count` times.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s,
                    int count = 1) const;
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
    // The exit status once the process has ended by itself within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
    void stop();
    bool running();
    pid_t pid() const { return pid_; }

  private:
    const TempDir& dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    PublicKey key_{};
};

// Accounts written straight into accounts.bin, so tests can log in without a proof.
void writeAccounts(const TempDir& dir, const std::vector<PublicKey>& keys);

// Counts the non-overlapping occurrences of `needle`.
int countOf(const std::string& haystack, const std::string& needle);
