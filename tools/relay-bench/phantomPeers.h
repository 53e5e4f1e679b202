#pragma once
// Phantom peers: the rest of an N-node cluster, played on the bus, so that one real node
// carries what one node of that cluster would. Each phantom account stands for an account
// whose sessions are on another node: what the real node publishes to it is opened and
// handed back on the bus to that account's partner on the real node, sealed as the other
// node would seal it. In the steady state of uniform traffic a node receives from the bus
// as much as it sends there, and that is what this loop gives it.
//
// The phantoms also hold the interest the other nodes' sessions would keep on the bus.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/busCodec.h"
#include "common/bytes.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace bench {

class PhantomPeers {
  public:
    struct Route {
        PublicKey phantom;  // an account of a phantom node
        PublicKey partner;  // the real node's account it answers
    };

    // Connects to `url` and subscribes for every route's phantom account, and for
    // `idleAccounts` more that nobody writes to. Throws std::runtime_error.
    PhantomPeers(const std::string& url, const cluster::ClusterKey& clusterKey,
                 const std::string& prefix, const std::vector<Route>& routes,
                 std::size_t idleAccounts);
    ~PhantomPeers();
    PhantomPeers(const PhantomPeers&) = delete;
    PhantomPeers& operator=(const PhantomPeers&) = delete;

    std::uint64_t relayed() const { return relayed_.load(std::memory_order_relaxed); }
    std::uint64_t unopened() const { return unopened_.load(std::memory_order_relaxed); }

  private:
    static void onMessage(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
    void relay(const char* subject, const unsigned char* data, std::size_t size);

    cluster::BusCodec codec_;
    std::uint64_t origin_;
    std::atomic<std::uint64_t> sequence_{0}, relayed_{0}, unopened_{0};
    // The partner's subject, by the phantom's subject: fixed before the first message.
    std::unordered_map<std::string, std::string> answerTo_;
    std::unordered_map<std::string, PublicKey> phantomOf_;
    __natsConnection* connection_ = nullptr;
    std::vector<__natsSubscription*> subscriptions_;
};

}  // namespace bench
