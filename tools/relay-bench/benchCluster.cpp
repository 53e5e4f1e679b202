/*
 * Starts the processes of a cluster benchmark in order: a temporary directory, the nats-server
 * inside it, a random cluster key, then each relay node with a [cluster] table naming the bus,
 * that key, the prefix and the node's own loopback address. The destructor tears them down in
 * reverse.
 */
#include "benchCluster.h"

#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/hex.h"
#include "natsServer.h"

namespace bench {

BenchCluster::BenchCluster(const Launch& node, std::size_t nodes) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "relay-bench-nats-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so dir_ receives the name of the
    // directory it created.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // A constructor that throws never runs the destructor, so the catch undoes the work by hand,
    // in the destructor's order.
    try {
        nats_ = std::make_unique<NatsServer>(dir_);
        randombytes_buf(clusterKey_.data(), clusterKey_.size());
        for (std::size_t i = 0; i < nodes; ++i) {
            Launch launch = node;
            launch.host = nodeHost(i);
            launch.tables += "\n[cluster]\nservers = [\"" + nats_->url() + "\"]\ncluster_key = \"" +
                             hex::plain({clusterKey_.data(), clusterKey_.size()}) +
                             "\"\nprefix = \"" + kPrefix + "\"\nlisten_address = \"" + launch.host +
                             "\"\n";
            nodes_.push_back(std::make_unique<OwnServer>(launch));
        }
    } catch (...) {
        nodes_.clear();
        nats_.reset();
        std::filesystem::remove_all(dir_);
        throw;
    }
}

BenchCluster::~BenchCluster() {
    // The nodes stop before the bus they use; the error_code overload keeps a failed removal from
    // throwing out of the destructor.
    nodes_.clear();
    nats_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

pid_t BenchCluster::natsPid() const {
    return nats_->pid();
}

std::string BenchCluster::natsUrl() const {
    return nats_->url();
}

}  // namespace bench
