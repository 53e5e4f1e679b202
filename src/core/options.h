#pragma once
// The optional tables of configuration.toml. Each feature they switch on is off without
// its table, so a file holding only [keys] runs the server exactly as it always has.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/secret.h"
#include "common/tomlText.h"

struct ListenAddress {
    std::string address;  // IPv4 or IPv6, as written
    std::uint16_t port = 0;
};

// Protective limits. These are on by default (unlike the features above); [limits] only
// moves them. Zero means no limit.
struct Limits {
    std::optional<std::size_t> queuedBytes;    // default: an eighth of memory, 64 MiB to 1 GiB
    std::size_t handshakes = 4096;             // handshakes in progress before accepting pauses
    std::size_t connectionsPerAddress = 1024;  // pending and established, per source address
};

// [cluster]: several relay processes sharing accounts and deliveries over NATS.
struct ClusterOptions {
    std::vector<std::string> servers;  // NATS URLs
    Secret<32> clusterKey;
    std::string prefix = "relay";
    int replicas = 1;
    bool reusePort = false;
    std::chrono::milliseconds registrationWait{2000};
    std::string listenAddress = "0.0.0.0";
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> tlsCa;
    std::optional<std::string> tlsCert;
    std::optional<std::string> tlsKey;
};

// [mailbox]: messages for accounts with no live session wait on disk until they log in.
struct MailboxOptions {
    bool enabled = false;
    std::uint64_t messagesPerAccount = 1000;  // most messages waiting for one account
    std::uint64_t bytesPerAccount = 2097152;  // most body bytes waiting for one account
    // Most messages one sender may have waiting for one account (0: a quarter of
    // messagesPerAccount, at least 1), so that one sender cannot fill it for everyone.
    std::uint64_t messagesPerSender = 0;
    std::uint64_t senderLimit() const {
        return messagesPerSender != 0 ? messagesPerSender
                                      : std::max<std::uint64_t>(1, messagesPerAccount / 4);
    }
    std::int64_t keepSeconds = 2592000;  // older than this: deleted unseen (30 days)
    std::string path = "mailbox.db";     // relative to the working directory
};

// [websocket]: the web client's files and its WebSocket transport on a port of their own.
struct WebsocketOptions {
    ListenAddress listen;
    std::string webRoot;  // relative to the working directory
    std::optional<std::string> tlsCert;
    std::optional<std::string> tlsKey;
};

// Where the package installs the web client's files.
std::string defaultWebRoot();

struct ServerOptions {
    // [metrics] listen = "address:port": where GET /metrics is served.
    std::optional<ListenAddress> metricsListen;
    // [log] dumps = false: no hexadecimal line per relayed message.
    bool dumps = true;
    Limits limits;
    std::optional<ClusterOptions> cluster;
    MailboxOptions mailbox;
    std::optional<WebsocketOptions> websocket;
};

// A wrong value in configuration.toml: what is wrong, and where (0: no line to name).
struct ConfigurationProblem {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string text;
};

// Reads the optional tables into `options`, which hold them only when nothing is returned;
// otherwise every wrong value found, in the order of the tables above.
std::vector<ConfigurationProblem> readServerOptions(const toml::table& root,
                                                    ServerOptions& options);

// Whether `name` is a table this server reads ([keys] or one of the optional ones).
bool isKnownTable(std::string_view name);

// "address:port", or "[v6 address]:port"; empty when it is neither.
std::optional<ListenAddress> parseListenAddress(std::string_view text);
