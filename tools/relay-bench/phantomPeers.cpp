#include "phantomPeers.h"

#include <nats/nats.h>
#include <sodium.h>

#include <stdexcept>

namespace bench {

namespace {

void check(natsStatus status, const char* what) {
    if (status != NATS_OK) {
        throw std::runtime_error(std::string("phantom peers: ") + what + ": " +
                                 natsStatus_GetText(status));
    }
}

}  // namespace

PhantomPeers::PhantomPeers(const std::string& url, const cluster::ClusterKey& clusterKey,
                           const std::string& prefix, const std::vector<Route>& routes,
                           std::size_t idleAccounts)
    : codec_(clusterKey, prefix) {
    randombytes_buf(&origin_, sizeof origin_);
    for (const Route& route : routes) {
        std::string subject = codec_.accountSubject(route.phantom);
        answerTo_.emplace(subject, codec_.accountSubject(route.partner));
        phantomOf_.emplace(subject, route.phantom);
    }
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "options");
    natsStatus status = natsOptions_SetURL(options, url.c_str());
    // One delivery thread, as a node has. Written by the library's flusher: the nodes it
    // plays publish in batches too, and a write per message would cost the bus and the real
    // node's reads more than they would.
    if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
    if (status == NATS_OK) status = natsOptions_SetNoEcho(options, true);
    if (status == NATS_OK) status = natsConnection_Connect(&connection_, options);
    natsOptions_Destroy(options);
    check(status, "connect");
    try {
        auto subscribe = [this](const std::string& subject) {
            natsSubscription* subscription = nullptr;
            check(natsConnection_Subscribe(&subscription, connection_, subject.c_str(), onMessage,
                                           this),
                  "subscribe");
            subscriptions_.push_back(subscription);
        };
        for (const auto& entry : answerTo_) subscribe(entry.first);
        for (std::size_t i = 0; i < idleAccounts; ++i) {
            PublicKey idle{};
            randombytes_buf(idle.data(), idle.size());
            subscribe(codec_.accountSubject(idle));
        }
        // Every subscription is on the server before the first message is.
        check(natsConnection_FlushTimeout(connection_, 10000), "flush");
    } catch (...) {
        for (natsSubscription* subscription : subscriptions_)
            natsSubscription_Destroy(subscription);
        natsConnection_Destroy(connection_);
        throw;
    }
}

PhantomPeers::~PhantomPeers() {
    for (natsSubscription* subscription : subscriptions_) {
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
    }
    natsConnection_Close(connection_);
    natsConnection_Destroy(connection_);
}

void PhantomPeers::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<PhantomPeers*>(closure)->relay(
        natsMsg_GetSubject(msg), reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg)),
        static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
}

void PhantomPeers::relay(const char* subject, const unsigned char* data, std::size_t size) {
    auto answer = answerTo_.find(subject);
    std::optional<cluster::BusMessage> message =
        answer == answerTo_.end() ? std::nullopt : codec_.open(subject, {data, size});
    if (!message) {
        unopened_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The library's delivery thread is the only caller, but a buffer per call keeps that
    // an assumption of speed, not of safety.
    Bytes payload;
    codec_.seal(payload, answer->second, cluster::BusKind::personal, origin_,
                sequence_.fetch_add(1, std::memory_order_relaxed) + 1, phantomOf_.at(answer->first),
                message->body);
    if (natsConnection_Publish(connection_, answer->second.c_str(), payload.data(),
                               static_cast<int>(payload.size())) == NATS_OK) {
        relayed_.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace bench
