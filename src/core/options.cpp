#include "core/options.h"

#include <arpa/inet.h>

#include <charconv>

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

// Reads one optional table into `options`; an error line when a value is wrong.
std::optional<std::string> readMetrics(const toml::table& root, ServerOptions& options) {
    const toml::node* node = root.get("metrics");
    if (node == nullptr) return std::nullopt;
    const toml::table* table = node->as_table();
    if (table == nullptr) return "[metrics] must be a table";
    for (const auto& [key, value] : *table) {
        if (key.str() != "listen") return "[metrics] has an unknown key " + quoted(key.str());
    }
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
    const toml::node* node = root.get("log");
    if (node == nullptr) return std::nullopt;
    const toml::table* table = node->as_table();
    if (table == nullptr) return "[log] must be a table";
    for (const auto& [key, value] : *table) {
        if (key.str() != "dumps") return "[log] has an unknown key " + quoted(key.str());
    }
    if (const toml::node* dumps = table->get("dumps")) {
        const auto* flag = dumps->as_boolean();
        if (flag == nullptr) return "[log] dumps must be true or false";
        options.dumps = flag->get();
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
    for (auto reader : {readMetrics, readLog}) {
        if (auto error = reader(root, options)) return "configuration.toml: " + *error;
    }
    return options;
}
