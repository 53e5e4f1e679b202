#pragma once
// The processes of a cluster benchmark: a private nats-server and relay nodes in cluster
// mode on 127.0.0.1, 127.0.0.2, ..., all with the same keys and accounts, each in its own
// directory. The bus is up before the nodes start, so each is on it once it listens.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/busCodec.h"
#include "serverControl.h"

class NatsServer;

namespace bench {

class BenchCluster {
  public:
    // `node`: how to start every node (its tables gain a [cluster] table); `nodes` of them.
    BenchCluster(const Launch& node, std::size_t nodes);
    ~BenchCluster();
    BenchCluster(const BenchCluster&) = delete;
    BenchCluster& operator=(const BenchCluster&) = delete;

    const OwnServer& node(std::size_t i) const { return *nodes_.at(i); }
    std::string nodeHost(std::size_t i) const { return "127.0.0." + std::to_string(i + 1); }
    pid_t natsPid() const;
    std::string natsUrl() const;
    const cluster::ClusterKey& clusterKey() const { return clusterKey_; }
    static constexpr const char* kPrefix = "relay";

  private:
    std::string dir_;
    std::unique_ptr<NatsServer> nats_;
    cluster::ClusterKey clusterKey_;
    std::vector<std::unique_ptr<OwnServer>> nodes_;
};

}  // namespace bench
