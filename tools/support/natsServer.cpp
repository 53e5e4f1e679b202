#include "natsServer.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "clientlib/connection.h"

namespace {

std::string natsServerPath() {
    for (const char* path : {"/usr/bin/nats-server", "/usr/sbin/nats-server"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    throw std::runtime_error("nats-server is not installed (scripts/setup.sh installs it)");
}

}  // namespace

std::uint16_t freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

NatsServer::NatsServer(std::string directory, const std::string& name)
    : NatsServer(directory, {"-js", "-sd", directory + "/nats-" + name, "-a", "127.0.0.1",
                             "--server_name", name}) {}

NatsServer::NatsServer(std::string directory, const std::string& name, std::uint16_t routePort,
                       const std::vector<std::uint16_t>& routes)
    : NatsServer(directory, {"-js", "-sd", directory + "/nats-" + name, "-a", "127.0.0.1",
                             "--server_name", name, "--cluster_name", "relaytest", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(routePort), "--routes", [&] {
                                 std::string list;
                                 for (std::uint16_t route : routes) {
                                     if (!list.empty()) list += ",";
                                     list += "nats://127.0.0.1:" + std::to_string(route);
                                 }
                                 return list;
                             }()}) {}

NatsServer::NatsServer(std::string directory, std::vector<std::string> arguments)
    : dir_(std::move(directory)), arguments_(std::move(arguments)), port_(freeTcpPort()) {
    launch();
}

NatsServer::~NatsServer() {
    stop(true);
}

void NatsServer::launch() {
    std::vector<std::string> args = arguments_;
    args.insert(args.end(), {"-p", std::to_string(port_)});
    std::string program = natsServerPath();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        std::string log = dir_ + "/nats-" + std::to_string(port_) + ".log";
        FILE* out = std::freopen(log.c_str(), "a", stderr);
        (void)out;
        std::vector<char*> argv{program.data()};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(121);
    }
    // Ready once it takes connections.
    for (int i = 0; i < 400; ++i) {
        try {
            relay::Socket::connect({"127.0.0.1", port_});
            return;
        } catch (const relay::ClientError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    throw std::runtime_error("nats-server did not start on port " + std::to_string(port_));
}

void NatsServer::stop(bool kill) {
    if (pid_ <= 0) return;
    ::kill(pid_, kill ? SIGKILL : SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void NatsServer::start() {
    if (pid_ <= 0) launch();
}
