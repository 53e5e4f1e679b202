#pragma once
// A private nats-server with JetStream, for a test or a benchmark: its own port and store
// directory, ended by its PID.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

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
