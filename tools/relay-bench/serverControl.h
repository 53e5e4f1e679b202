#pragma once
// The server under test: started by the bench in a fresh directory, or one already running
// (then only what /proc tells of a pid the user names is measured).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/identity.h"

namespace bench {

struct ProcessUsage {
    double cpuSeconds = 0;  // user + system
    std::uint64_t rssBytes = 0;
};
std::optional<ProcessUsage> readUsage(pid_t pid);

struct Launch {
    std::string binary;
    std::vector<PublicKey> accounts;        // written to its accounts.bin
    int cpu = -1;                           // pinned to this CPU when not negative
    std::string log;                        // its standard output, or nowhere
    std::string tables;                     // TOML tables added to its configuration.toml
    std::string host = "127.0.0.1";         // where it listens (port 8081), for the readiness check
    const relay::Identity* keys = nullptr;  // its [keys]; fresh ones when null
};

// The text of a TOML file of extra tables, or "" for no file.
std::string readTables(const std::string& path);

class OwnServer {
  public:
    // Starts the server in a fresh directory, once nothing else listens on its address.
    explicit OwnServer(const Launch& launch);
    ~OwnServer();
    pid_t pid() const { return pid_; }
    const PublicKey& key() const { return key_; }
    // Its working directory, which outlives a kill and a restart.
    const std::string& directory() const { return dir_; }

    // Ends it at once with SIGKILL: nothing of its own runs on the way out.
    void kill();
    // Starts it again in the same directory, with the same configuration and files.
    void restart();

  private:
    void spawn_(bool fresh);

    std::string dir_;
    std::string program_;
    std::string log_;
    std::string host_;
    int cpu_ = -1;
    pid_t pid_ = -1;
    PublicKey key_{};
};

}  // namespace bench
