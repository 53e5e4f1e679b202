#include "core/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "common/hex.h"

namespace {

bool isIpAddress(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out += text;
    out += '"';
    return out;
}

// Finds the optional table `name`, whose keys must all be `allowed`: a typo is refused
// rather than silently ignored. `table` stays null when the table is absent.
std::optional<std::string> findTable(const toml::table& root, std::string_view name,
                                     std::initializer_list<std::string_view> allowed,
                                     const toml::table*& table) {
    table = nullptr;
    const toml::node* node = root.get(name);
    if (node == nullptr) return std::nullopt;
    table = node->as_table();
    std::string label(1, '[');
    label += name;
    label += ']';
    if (table == nullptr) return label + " must be a table";
    for (const auto& [key, value] : *table) {
        if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end()) {
            return label + " has an unknown key " + quoted(key.str());
        }
    }
    return std::nullopt;
}

// Each reader fills its part of `options`; an error line when a value is wrong.
std::optional<std::string> readMetrics(const toml::table& root, ServerOptions& options) {
    const toml::table* table = nullptr;
    if (auto error = findTable(root, "metrics", {"listen"}, table)) return error;
    if (table == nullptr) return std::nullopt;
    const auto* listen = (*table)["listen"].as_string();
    if (listen == nullptr) return "[metrics] needs listen = \"address:port\"";
    options.metricsListen = parseListenAddress(listen->get());
    if (!options.metricsListen) {
        return "[metrics] listen must be \"address:port\" with an IP address and a port from 1 "
               "to 65535, not " +
               quoted(listen->get());
    }
    return std::nullopt;
}

std::optional<std::string> readLog(const toml::table& root, ServerOptions& options) {
    const toml::table* table = nullptr;
    if (auto error = findTable(root, "log", {"dumps"}, table)) return error;
    if (table == nullptr) return std::nullopt;
    if (const toml::node* dumps = table->get("dumps")) {
        const auto* flag = dumps->as_boolean();
        if (flag == nullptr) return "[log] dumps must be true or false";
        options.dumps = flag->get();
    }
    return std::nullopt;
}

// A whole number from 0 to `largest`, or an error line naming the key.
std::optional<std::string> readCount(const toml::table& table, const char* key,
                                     std::int64_t largest, std::optional<std::size_t>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_integer();
    if (value == nullptr || value->get() < 0 || value->get() > largest) {
        return "[limits] " + std::string(key) + " must be a whole number from 0 to " +
               std::to_string(largest);
    }
    out = static_cast<std::size_t>(value->get());
    return std::nullopt;
}

std::optional<std::string> readLimits(const toml::table& root, ServerOptions& options) {
    const toml::table* table = nullptr;
    if (auto error = findTable(root, "limits",
                               {"queued_bytes", "handshakes", "connections_per_address"}, table)) {
        return error;
    }
    if (table == nullptr) return std::nullopt;
    Limits& limits = options.limits;
    std::optional<std::size_t> handshakes, perAddress;
    if (auto error = readCount(*table, "queued_bytes", std::int64_t{1} << 50, limits.queuedBytes)) {
        return error;
    }
    if (auto error = readCount(*table, "handshakes", 1 << 24, handshakes)) return error;
    if (auto error = readCount(*table, "connections_per_address", 1 << 24, perAddress)) {
        return error;
    }
    if (handshakes) limits.handshakes = *handshakes;
    if (perAddress) limits.connectionsPerAddress = *perAddress;
    return std::nullopt;
}

bool isSubjectToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// An optional string of [cluster]; an error line when present and not a string.
std::optional<std::string> readClusterString(const toml::table& table, const char* key,
                                             std::optional<std::string>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_string();
    if (value == nullptr || value->get().empty()) {
        return "[cluster] " + std::string(key) + " must be a non-empty string";
    }
    out = value->get();
    return std::nullopt;
}

std::optional<std::string> readClusterServers(const toml::table& table, ClusterOptions& cluster) {
    const auto* servers = table["servers"].as_array();
    if (servers == nullptr || servers->empty()) {
        return "[cluster] needs servers = [\"nats://host:port\", ...]";
    }
    for (const toml::node& node : *servers) {
        const auto* url = node.as_string();
        if (url == nullptr ||
            !(url->get().starts_with("nats://") || url->get().starts_with("tls://"))) {
            return "[cluster] servers must be URLs starting with nats:// or tls://";
        }
        cluster.servers.push_back(url->get());
    }
    return std::nullopt;
}

std::optional<std::string> readCluster(const toml::table& root, ServerOptions& options) {
    const toml::table* table = nullptr;
    if (auto error = findTable(
            root, "cluster",
            {"servers", "cluster_key", "prefix", "replicas", "reuse_port", "registration_wait_ms",
             "listen_address", "user", "password", "tls_ca", "tls_cert", "tls_key"},
            table)) {
        return error;
    }
    if (table == nullptr) return std::nullopt;
    ClusterOptions& cluster = options.cluster.emplace();
    if (auto error = readClusterServers(*table, cluster)) return error;
    const auto* key = (*table)["cluster_key"].as_string();
    if (key == nullptr || !hex::decodeExact(key->get(), {cluster.clusterKey.data(), 32})) {
        return "[cluster] cluster_key must be 64 hexadecimal digits";
    }
    if (const toml::node* prefix = table->get("prefix")) {
        if (prefix->as_string() == nullptr || !isSubjectToken(prefix->as_string()->get())) {
            return "[cluster] prefix must be letters, digits, '_' or '-'";
        }
        cluster.prefix = prefix->as_string()->get();
    }
    if (const toml::node* replicas = table->get("replicas")) {
        const auto* value = replicas->as_integer();
        if (value == nullptr || (value->get() != 1 && value->get() != 3)) {
            return "[cluster] replicas must be 1 or 3";
        }
        cluster.replicas = static_cast<int>(value->get());
    }
    if (const toml::node* reuse = table->get("reuse_port")) {
        if (reuse->as_boolean() == nullptr) return "[cluster] reuse_port must be true or false";
        cluster.reusePort = reuse->as_boolean()->get();
    }
    if (const toml::node* wait = table->get("registration_wait_ms")) {
        const auto* value = wait->as_integer();
        if (value == nullptr || value->get() < 0 || value->get() > 60000) {
            return "[cluster] registration_wait_ms must be a whole number from 0 to 60000";
        }
        cluster.registrationWait = std::chrono::milliseconds(value->get());
    }
    if (const toml::node* listen = table->get("listen_address")) {
        unsigned char buffer[sizeof(in_addr)];
        const auto* text = listen->as_string();
        if (text == nullptr || ::inet_pton(AF_INET, text->get().c_str(), buffer) != 1) {
            return "[cluster] listen_address must be an IPv4 address";
        }
        cluster.listenAddress = text->get();
    }
    for (auto [name, field] :
         {std::pair{"user", &cluster.user}, std::pair{"password", &cluster.password},
          std::pair{"tls_ca", &cluster.tlsCa}, std::pair{"tls_cert", &cluster.tlsCert},
          std::pair{"tls_key", &cluster.tlsKey}}) {
        if (auto error = readClusterString(*table, name, *field)) return error;
    }
    if (cluster.user.has_value() != cluster.password.has_value()) {
        return "[cluster] user and password go together";
    }
    if (cluster.tlsCert.has_value() != cluster.tlsKey.has_value()) {
        return "[cluster] tls_cert and tls_key go together";
    }
    return std::nullopt;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    ListenAddress address{std::string(host), 0};
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    if (!isIpAddress(address.address)) return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

std::variant<ServerOptions, std::string> readServerOptions(const toml::table& root) {
    ServerOptions options;
    for (auto reader : {readMetrics, readLog, readLimits, readCluster}) {
        if (auto error = reader(root, options)) return "configuration.toml: " + *error;
    }
    return options;
}
