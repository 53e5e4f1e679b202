#pragma once
// The real relay-server binary, started in its own directory, its output kept in files.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/connection.h"
#include "clientlib/identity.h"
#include "tempDir.h"

using namespace std::chrono_literals;

// How to start it, beyond the defaults.
struct Launch {
    bool waitReady = true;
    std::optional<unsigned> maxOpenFiles{};  // soft and hard limit on descriptors
    std::optional<rlim_t> maxFileSize{};     // RLIMIT_FSIZE: a disk that fills up
    int stdoutFd = -1;                       // standard output here instead of stdout.txt
    std::string host = "127.0.0.1";          // where it listens ([cluster] listen_address)
    std::vector<std::string> args{};         // its command line, after the program's name
};

class ServerProcess {
  public:
    ServerProcess(const TempDir& dir, const Launch& launch);
    // Starts the server in `dir` and, unless told otherwise, waits for its key line.
    // `maxOpenFiles` caps both its soft and hard limits on descriptors.
    explicit ServerProcess(const TempDir& dir, bool waitReady = true,
                           std::optional<unsigned> maxOpenFiles = std::nullopt);
    ~ServerProcess();

    // The X25519 key from the "server pubkey  " line.
    const PublicKey& key() const { return key_; }
    relay::ServerAddress address() const { return {host_, 8081}; }

    std::string out() const;
    std::string err() const;
    // Waits until standard output (or error) holds `text` `count` times.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s,
                    int count = 1) const;
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = 10s,
                    int count = 1) const;
    // The exit status once the process has ended by itself within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
    void stop();
    bool running();
    pid_t pid() const { return pid_; }

  private:
    const TempDir& dir_;
    std::string host_;
    pid_t pid_ = -1;
    // Under a file size limit the output goes through pipes, which the limit does not touch,
    // and this thread copies it into the files.
    std::thread copier_;
    std::optional<int> status_;
    PublicKey key_{};
};

// Accounts written straight into accounts.bin, so tests can log in without a proof.
void writeAccounts(const TempDir& dir, const std::vector<PublicKey>& keys);

// Counts the non-overlapping occurrences of `needle`.
int countOf(const std::string& haystack, const std::string& needle);
