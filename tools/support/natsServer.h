#pragma once
// A private nats-server with JetStream, for a test or a benchmark: its own port and store
// directory, ended by its PID. Beside it, a plain client of it for tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

struct __natsConnection;
struct __natsSubscription;
struct __jsCtx;

class NatsServer {
  public:
    // One server on its own.
    // `directory` holds its store and its log.
    explicit NatsServer(std::string directory, const std::string& name = "n0");
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Ends it gracefully (SIGTERM), or at once (SIGKILL), and waits for it.
    void stop(bool kill = false);
    // Starts it again on the same port and store.
    void start();

    // A member of a JetStream cluster: its route port, and the route ports of all members.
    NatsServer(std::string directory, const std::string& name, std::uint16_t routePort,
               const std::vector<std::uint16_t>& routes);

  private:
    NatsServer(std::string directory, std::vector<std::string> arguments);
    void launch();

    std::string dir_;
    std::vector<std::string> arguments_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A port nothing listens on right now.
std::uint16_t freeTcpPort();

// A client of the bus that plays an operator, or someone who can publish on it. Every call
// blocks; a refusal from the library throws std::runtime_error.
class NatsClient {
  public:
    struct Message {
        std::string subject;
        Bytes data;
    };

    explicit NatsClient(const std::string& url);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // What is published on `subject` (wildcards allowed) from now on waits for next().
    void record(const std::string& subject);
    std::optional<Message> next(std::chrono::milliseconds timeout);
    void publish(const Message& message);

    // A key-value bucket made before any node starts; `maxBytes` -1 for no limit.
    void createBucket(const std::string& bucket, int replicas, std::int64_t maxBytes);
    void setMaxBytes(const std::string& bucket, std::int64_t maxBytes);
    // Writes whatever the bucket holds under `key`, once the bucket exists.
    void put(const std::string& bucket, const std::string& key,
             std::span<const unsigned char> value);

  private:
    __natsConnection* connection_ = nullptr;
    __jsCtx* js_ = nullptr;
    __natsSubscription* recording_ = nullptr;
};
