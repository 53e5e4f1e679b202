/*
 * Runs a private nats-server process for a test and drives it with a blocking client. NatsServer
 * picks a loopback port once, forks and execs the binary with its stored arguments plus "-p port",
 * then polls that port until it accepts a connection. stop kills and reaps the child, and start
 * relaunches it with the same arguments and port. NatsClient owns one connection, a JetStream
 * context and one sync subscription, and destroys them together; check turns every library failure
 * into std::runtime_error.
 */
#include "natsServer.h"

#include <nats/nats.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "clientlib/connection.h"
#include "endWithParent.h"

namespace {

// Tries two fixed install paths in order and returns the first executable one.
std::string natsServerPath() {
    for (const char* path : {"/usr/bin/nats-server", "/usr/sbin/nats-server"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    throw std::runtime_error("nats-server is not installed (scripts/setup.sh installs it)");
}

}  // namespace

// Binds to port 0, because the zeroed address leaves sin_port 0, so the kernel picks a free port;
// getsockname reads the pick back before the socket closes.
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

// The port is chosen here, once, so every relaunch through start reuses it.
NatsServer::NatsServer(std::string directory, std::vector<std::string> arguments)
    : dir_(std::move(directory)), arguments_(std::move(arguments)), port_(freeTcpPort()) {
    launch();
}

NatsServer::~NatsServer() {
    stop(true);
}

void NatsServer::launch() {
    // Works on a copy, so arguments_ never holds the port and each launch appends it afresh.
    std::vector<std::string> args = arguments_;
    args.insert(args.end(), {"-p", std::to_string(port_)});
    // Resolved before fork, so a missing binary throws in the parent and not in the child.
    std::string program = natsServerPath();
    // Taken before fork so the child can compare it with getppid and exit if the parent is already
    // gone.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        endWithParent(parent);
        // The log is named by port and opened for append, so a restarted server adds to the same
        // file.
        std::string log = dir_ + "/nats-" + std::to_string(port_) + ".log";
        FILE* out = std::freopen(log.c_str(), "a", stderr);
        (void)out;
        // argv points into program and args, which stay alive until execv replaces the child; 121
        // marks a failed exec, apart from 122 in endWithParent.
        std::vector<char*> argv{program.data()};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(121);
    }
    // Ready once it takes connections.
    for (int i = 0; i < 400; ++i) {
        // Polls up to 400 times at 25 ms, about ten seconds; the probe connection is dropped at
        // once.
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
    // pid_ is -1 when nothing runs, so a second stop or the destructor after stop does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, kill ? SIGKILL : SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Relaunches only a stopped server; a running one is left as it is.
void NatsServer::start() {
    if (pid_ <= 0) launch();
}

namespace {

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) {
        throw std::runtime_error("nats client: " + what + ": " + natsStatus_GetText(status) + " " +
                                 nats_GetLastError(nullptr));
    }
}

}  // namespace

NatsClient::NatsClient(const std::string& url) {
    check(natsConnection_ConnectTo(&connection_, url.c_str()), "connect");
    // A throwing constructor runs no destructor, so the connection is destroyed here before the
    // error is thrown.
    if (natsStatus status = natsConnection_JetStream(&js_, connection_, nullptr);
        status != NATS_OK) {
        natsConnection_Destroy(connection_);
        check(status, "JetStream");
    }
}

NatsClient::~NatsClient() {
    natsSubscription_Destroy(recording_);
    jsCtx_Destroy(js_);
    natsConnection_Close(connection_);
    natsConnection_Destroy(connection_);
}

void NatsClient::record(const std::string& subject) {
    // The flush makes the server register the subscription before this returns, so later publishes
    // reach it.
    check(natsConnection_SubscribeSync(&recording_, connection_, subject.c_str()), "subscribe");
    check(natsConnection_Flush(connection_), "flush");
}

std::optional<NatsClient::Message> NatsClient::next(std::chrono::milliseconds timeout) {
    natsMsg* msg = nullptr;
    // A timeout or any other failure gives an empty result.
    if (natsSubscription_NextMsg(&msg, recording_, timeout.count()) != NATS_OK) return {};
    const auto* data = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
    // Subject and payload are copied out because msg is destroyed next.
    Message message{natsMsg_GetSubject(msg), Bytes(data, data + natsMsg_GetDataLength(msg))};
    natsMsg_Destroy(msg);
    return message;
}

void NatsClient::publish(const Message& message) {
    check(natsConnection_Publish(connection_, message.subject.c_str(), message.data.data(),
                                 static_cast<int>(message.data.size())),
          "publish");
    check(natsConnection_Flush(connection_), "flush");
}

void NatsClient::createBucket(const std::string& bucket, int replicas, std::int64_t maxBytes) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    // History 1 keeps only the latest value of each key.
    config.History = 1;
    config.Replicas = replicas;
    config.MaxBytes = maxBytes;
    kvStore* kv = nullptr;
    check(js_CreateKeyValue(&kv, js_, &config), "create bucket " + bucket);
    kvStore_Destroy(kv);
}

void NatsClient::setMaxBytes(const std::string& bucket, std::int64_t maxBytes) {
    jsStreamInfo* info = nullptr;
    // The bucket lives in the stream "KV_" plus its name; its config is edited and written back.
    check(js_GetStreamInfo(&info, js_, ("KV_" + bucket).c_str(), nullptr, nullptr), "stream info");
    info->Config->MaxBytes = maxBytes;
    jsStreamInfo* updated = nullptr;
    natsStatus status = js_UpdateStream(&updated, js_, info->Config, nullptr, nullptr);
    // Both infos are freed before check throws.
    jsStreamInfo_Destroy(info);
    jsStreamInfo_Destroy(updated);
    check(status, "update " + bucket);
}

void NatsClient::put(const std::string& bucket, const std::string& key,
                     std::span<const unsigned char> value) {
    kvStore* kv = nullptr;
    // Waits up to 100 times 100 ms for the bucket to become reachable.
    for (int attempt = 0; attempt < 100 && js_KeyValue(&kv, js_, bucket.c_str()) != NATS_OK;
         ++attempt) {
        kv = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (kv == nullptr) throw std::runtime_error("nats client: no bucket " + bucket);
    natsStatus status =
        kvStore_Put(nullptr, kv, key.c_str(), value.data(), static_cast<int>(value.size()));
    kvStore_Destroy(kv);
    check(status, "put");
}
