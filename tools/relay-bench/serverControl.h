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

class OwnServer {
  public:
    // Writes accounts.bin for `accounts` into a fresh directory and starts `binary` there,
    // pinned to `cpu` when it is not negative. Its standard output goes to `log`, or nowhere.
    // `options`: a TOML file whose tables are added to the server's configuration.toml.
    OwnServer(const std::string& binary, const std::vector<PublicKey>& accounts, int cpu,
              std::string log, const std::string& options = "");
    ~OwnServer();
    pid_t pid() const { return pid_; }
    const PublicKey& key() const { return key_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    PublicKey key_{};
};

}  // namespace bench
