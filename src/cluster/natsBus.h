#pragma once
// The one class that calls libnats. The loop publishes and subscribes through it without
// blocking (publishing only fills the library's buffer, with a write deadline when that is
// full, and a thread of its own writes the buffer out when asked); everything that blocks (the
// account bucket: create, authoritative reads, the watch) runs on a worker thread of its own.
// Whatever the library reports (messages, disconnects, results) reaches the loop through the Inbox,
// never by a call from another thread. Only the loop's thread calls the public functions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.h"
#include "core/options.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace cluster {

class NatsBus {
  public:
    struct Handlers {
        // A message on a subscribed subject; both views last for the call only.
        std::function<void(std::string_view subject, std::span<const unsigned char> payload)>
            message;
        // The connection to the bus was lost (false) or is back (true).
        std::function<void(bool up)> connection;
        // A key of the account bucket, whoever wrote it, as the watch brings it in.
        std::function<void(std::string key, Bytes value)> accountSeen;
    };

    // Connects, retrying in the background when no server answers yet. Throws
    // std::runtime_error with one line when the options cannot be used at all.
    NatsBus(const ClusterOptions& options, Handlers handlers);
    ~NatsBus();
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    // False when the message could not be handed to the library (the bus is down, say).
    bool publish(const std::string& subject, std::span<const unsigned char> payload);
    // Sends what has been published and subscribed so far, soon, from another thread;
    // `done`, when given, runs on the loop once the server has answered (or the flush has
    // failed).
    void flush(std::function<void()> done = {});
    void subscribe(const std::string& subject);
    void unsubscribe(const std::string& subject);
    bool connected() const;

    // The account bucket, on the worker thread; `done` runs on the loop.
    // Creates the key unless it exists: true when it exists now.
    void createAccount(std::string key, Bytes value, std::function<void(bool)> done);
    // The leader's answer (a replica's may lag behind a create elsewhere): the value, or
    // nothing when the key does not exist or the bucket cannot be read.
    void readAccount(std::string key, std::function<void(std::optional<Bytes>, bool ok)> done);

  private:
    class Worker;
    class Flusher;
    // The library's threads name the bus by its generation: a report that arrives after
    // the bus is gone finds no bus of that generation on the loop and is dropped.
    static NatsBus* current(std::uintptr_t generation);
    static void onMessage(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
    // On the loop: hands every message that has arrived to its bus.
    static void takeArrivals();
    static void onDisconnected(__natsConnection*, void* closure);
    static void onReconnected(__natsConnection*, void* closure);
    static void reportConnection(void* closure, bool up);

    Handlers handlers_;
    std::uintptr_t generation_;
    __natsConnection* connection_ = nullptr;
    std::unordered_map<std::string, __natsSubscription*> subscriptions_;
    std::unique_ptr<Worker> worker_;
    std::unique_ptr<Flusher> flusher_;
};

}  // namespace cluster
