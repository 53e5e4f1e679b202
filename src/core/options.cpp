/*
 * Reads the optional tables of an already parsed TOML document into ServerOptions, collecting
 * every wrong value with its line instead of stopping at the first one. readServerOptions runs one
 * reader per table in a fixed order, and all of them append to one shared problem list. Each
 * reader first calls findTable, which refuses unknown keys, then checks key by key and writes a
 * field of `options` only when its value passes. When problems are returned, `options` may already
 * be partly filled, for example a cluster emplaced before its checks failed. parseListenAddress
 * and isKnownTable are also used on their own.
 */
#include "core/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "common/hex.h"

namespace {

// Only literal addresses pass, so a host name such as "localhost" is refused. The buffer is sized
// for in6_addr, the larger of the two, so either inet_pton call fits in it.
bool isIpAddress(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Nothing inside is escaped. The result only shows the offending value in a problem's text.
std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out += text;
    out += '"';
    return out;
}

using Problems = std::vector<ConfigurationProblem>;

// Only the line where the region begins is kept. Column is always 0 here, so no problem names a
// column.
void report(Problems& problems, const toml::source_region& where, std::string text) {
    problems.push_back({where.begin.line, 0, std::move(text)});
}

// Finds the optional table `name`, whose keys must all be `allowed`: a typo is refused
// rather than silently ignored. Null when the table is absent or is not a table.
const toml::table* findTable(const toml::table& root, std::string_view name,
                             std::initializer_list<std::string_view> allowed, Problems& problems) {
    const toml::node* node = root.get(name);
    if (node == nullptr) return nullptr;
    std::string label(1, '[');
    label += name;
    label += ']';
    const toml::table* table = node->as_table();
    if (table == nullptr) {
        report(problems, node->source(), label + " must be a table");
        return nullptr;
    }
    // Each unknown key is reported separately, yet the table is still returned, so its known keys
    // are read and checked as well.
    for (const auto& [key, value] : *table) {
        if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end()) {
            report(problems, key.source(), label + " has an unknown key " + quoted(key.str()));
        }
    }
    return table;
}

// Where a key's value is, or its table when the key is absent.
const toml::source_region& placeOf(const toml::table& table, const toml::node* node) {
    return node != nullptr ? node->source() : table.source();
}

// Each reader fills its part of `options` and reports every value that is wrong.
void readMetrics(const toml::table& root, ServerOptions& options, Problems& problems) {
    const toml::table* table = findTable(root, "metrics", {"listen"}, problems);
    if (table == nullptr) return;
    const toml::node* node = table->get("listen");
    const auto* listen = node != nullptr ? node->as_string() : nullptr;
    // A missing key and a non-string value give the same message. placeOf points at the key when
    // it exists and at the table otherwise.
    if (listen == nullptr) {
        report(problems, placeOf(*table, node), "[metrics] needs listen = \"address:port\"");
        return;
    }
    // Assigned even when parsing fails, which leaves metricsListen empty while the problem is
    // reported.
    options.metricsListen = parseListenAddress(listen->get());
    if (!options.metricsListen) {
        report(problems, node->source(),
               "[metrics] listen must be \"address:port\" with an IP address and a port from 1 "
               "to 65535, not " +
                   quoted(listen->get()));
    }
}

void readLog(const toml::table& root, ServerOptions& options, Problems& problems) {
    const toml::table* table = findTable(root, "log", {"dumps"}, problems);
    if (table == nullptr) return;
    // dumps may be left out, in which case the default of ServerOptions stands.
    if (const toml::node* dumps = table->get("dumps")) {
        const auto* flag = dumps->as_boolean();
        if (flag == nullptr) {
            report(problems, dumps->source(), "[log] dumps must be true or false");
        } else {
            options.dumps = flag->get();
        }
    }
}

// A whole number from 0 to `largest` into `out`, if the key is there.
void readCount(const toml::table& table, const char* key, std::int64_t largest,
               std::optional<std::size_t>& out, Problems& problems) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return;
    const auto* value = node->as_integer();
    // TOML integers arrive as int64, so the range is checked before the cast. A value of -1 is
    // reported here instead of wrapping to a huge size_t.
    if (value == nullptr || value->get() < 0 || value->get() > largest) {
        report(problems, node->source(),
               "[limits] " + std::string(key) + " must be a whole number from 0 to " +
                   std::to_string(largest));
        return;
    }
    out = static_cast<std::size_t>(value->get());
}

void readLimits(const toml::table& root, ServerOptions& options, Problems& problems) {
    const toml::table* table = findTable(
        root, "limits", {"queued_bytes", "handshakes", "connections_per_address"}, problems);
    if (table == nullptr) return;
    Limits& limits = options.limits;
    // handshakes and connections_per_address are plain size_t fields with defaults in Limits. They
    // go through these temporaries so that an absent or wrong value leaves the default alone.
    // queuedBytes is optional itself, so it is read directly.
    std::optional<std::size_t> handshakes, perAddress;
    // The bounds are 1 << 50 bytes for queued bytes and 1 << 24 (16777216) for the counts. Zero is
    // accepted, since Limits treats it as no limit.
    readCount(*table, "queued_bytes", std::int64_t{1} << 50, limits.queuedBytes, problems);
    readCount(*table, "handshakes", 1 << 24, handshakes, problems);
    readCount(*table, "connections_per_address", 1 << 24, perAddress, problems);
    if (handshakes) limits.handshakes = *handshakes;
    if (perAddress) limits.connectionsPerAddress = *perAddress;
}

bool isSubjectToken(std::string_view text) {
    // Only ASCII letters, digits, '_' and '-' count, and the text must not be empty. "relay.a", "a
    // b" and any non-ASCII byte are refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// An optional non-empty string of [cluster] into `out`.
void readClusterString(const toml::table& table, const char* key, std::optional<std::string>& out,
                       Problems& problems) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return;
    const auto* value = node->as_string();
    // An empty string is refused like a wrong type, so a present key always ends up holding some
    // text.
    if (value == nullptr || value->get().empty()) {
        report(problems, node->source(),
               "[cluster] " + std::string(key) + " must be a non-empty string");
        return;
    }
    out = value->get();
}

void readClusterServers(const toml::table& table, ClusterOptions& cluster, Problems& problems) {
    const toml::node* node = table.get("servers");
    const auto* servers = node != nullptr ? node->as_array() : nullptr;
    // The key must hold a non-empty array. A missing key, another type and [] all give the same
    // message.
    if (servers == nullptr || servers->empty()) {
        report(problems, placeOf(table, node),
               "[cluster] needs servers = [\"nats://host:port\", ...]");
        return;
    }
    for (const toml::node& server : *servers) {
        const auto* url = server.as_string();
        if (url == nullptr ||
            !(url->get().starts_with("nats://") || url->get().starts_with("tls://"))) {
            report(problems, server.source(),
                   "[cluster] servers must be URLs starting with nats:// or tls://");
            // Reading stops at the first bad entry. Later entries go unchecked, and servers keeps
            // only the entries before it.
            return;
        }
        cluster.servers.push_back(url->get());
    }
}

void readClusterKey(const toml::table& table, ClusterOptions& cluster, Problems& problems) {
    const toml::node* node = table.get("cluster_key");
    const auto* key = node != nullptr ? node->as_string() : nullptr;
    // The text is decoded straight into the 32 bytes of clusterKey. The key has no default, so
    // leaving it out is reported like a wrong value.
    if (key == nullptr || !hex::decodeExact(key->get(), {cluster.clusterKey.data(), 32})) {
        report(problems, placeOf(table, node),
               "[cluster] cluster_key must be 64 hexadecimal digits");
    }
}

// The optional settings of [cluster] that stand alone.
void readClusterSettings(const toml::table& table, ClusterOptions& cluster, Problems& problems) {
    if (const toml::node* prefix = table.get("prefix")) {
        if (prefix->as_string() == nullptr || !isSubjectToken(prefix->as_string()->get())) {
            report(problems, prefix->source(),
                   "[cluster] prefix must be letters, digits, '_' or '-'");
        } else {
            cluster.prefix = prefix->as_string()->get();
        }
    }
    if (const toml::node* replicas = table.get("replicas")) {
        const auto* value = replicas->as_integer();
        // 2 is refused along with every other number.
        if (value == nullptr || (value->get() != 1 && value->get() != 3)) {
            report(problems, replicas->source(), "[cluster] replicas must be 1 or 3");
        } else {
            cluster.replicas = static_cast<int>(value->get());
        }
    }
    if (const toml::node* reuse = table.get("reuse_port")) {
        if (reuse->as_boolean() == nullptr) {
            report(problems, reuse->source(), "[cluster] reuse_port must be true or false");
        } else {
            cluster.reusePort = reuse->as_boolean()->get();
        }
    }
    if (const toml::node* wait = table.get("registration_wait_ms")) {
        const auto* value = wait->as_integer();
        // The range is 0 to 60000 milliseconds, which is at most one minute.
        if (value == nullptr || value->get() < 0 || value->get() > 60000) {
            report(problems, wait->source(),
                   "[cluster] registration_wait_ms must be a whole number from 0 to 60000");
        } else {
            cluster.registrationWait = std::chrono::milliseconds(value->get());
        }
    }
    if (const toml::node* listen = table.get("listen_address")) {
        // Only IPv4 is accepted here, unlike parseListenAddress. The buffer is sized for in_addr
        // alone to match.
        unsigned char buffer[sizeof(in_addr)];
        const auto* text = listen->as_string();
        if (text == nullptr || ::inet_pton(AF_INET, text->get().c_str(), buffer) != 1) {
            report(problems, listen->source(), "[cluster] listen_address must be an IPv4 address");
        } else {
            cluster.listenAddress = text->get();
        }
    }
}

void readCluster(const toml::table& root, ServerOptions& options, Problems& problems) {
    const toml::table* table = findTable(
        root, "cluster",
        {"servers", "cluster_key", "prefix", "replicas", "reuse_port", "registration_wait_ms",
         "listen_address", "user", "password", "tls_ca", "tls_cert", "tls_key"},
        problems);
    if (table == nullptr) return;
    // Emplaced before any check, so a [cluster] table makes cluster present even if its values are
    // then reported as wrong.
    ClusterOptions& cluster = options.cluster.emplace();
    readClusterServers(*table, cluster, problems);
    readClusterKey(*table, cluster, problems);
    readClusterSettings(*table, cluster, problems);
    // Each pair binds a key name to the optional it fills. A missing key leaves that optional
    // empty, with no problem.
    for (auto [name, field] :
         {std::pair{"user", &cluster.user}, std::pair{"password", &cluster.password},
          std::pair{"tls_ca", &cluster.tlsCa}, std::pair{"tls_cert", &cluster.tlsCert},
          std::pair{"tls_key", &cluster.tlsKey}}) {
        readClusterString(*table, name, *field, problems);
    }
    // Both or neither must be present. A user without a password is reported against the table,
    // since no single key is at fault.
    if (cluster.user.has_value() != cluster.password.has_value()) {
        report(problems, table->source(), "[cluster] user and password go together");
    }
    if (cluster.tlsCert.has_value() != cluster.tlsKey.has_value()) {
        report(problems, table->source(), "[cluster] tls_cert and tls_key go together");
    }
}

// A whole number from 1 to `largest` of [mailbox] into `out`, if the key is there.
template <typename Number>
void readMailboxNumber(const toml::table& table, const char* key, std::int64_t largest, Number& out,
                       Problems& problems) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return;
    const auto* value = node->as_integer();
    // The lower bound is 1, unlike readCount. messages_per_sender can therefore never be set to 0
    // here, so a configured value always overrides senderLimit's default of a quarter of
    // messagesPerAccount (1000 gives 250).
    if (value == nullptr || value->get() < 1 || value->get() > largest) {
        report(problems, node->source(),
               "[mailbox] " + std::string(key) + " must be a whole number from 1 to " +
                   std::to_string(largest));
        return;
    }
    out = static_cast<Number>(value->get());
}

void readMailbox(const toml::table& root, ServerOptions& options, Problems& problems) {
    const toml::table* table = findTable(
        root, "mailbox",
        {"enabled", "messages_per_account", "messages_per_sender", "bytes_per_account",
         "keep_seconds", "path"},
        problems);
    if (table == nullptr) return;
    // mailbox is not optional. Having the table does not enable it, only enabled = true does.
    MailboxOptions& mailbox = options.mailbox;
    if (const toml::node* enabled = table->get("enabled")) {
        if (enabled->as_boolean() == nullptr) {
            report(problems, enabled->source(), "[mailbox] enabled must be true or false");
        } else {
            mailbox.enabled = enabled->as_boolean()->get();
        }
    }
    // The bounds are 1 << 31 (2147483648) messages and 1 << 40 bytes.
    readMailboxNumber(*table, "messages_per_account", std::int64_t{1} << 31,
                      mailbox.messagesPerAccount, problems);
    readMailboxNumber(*table, "messages_per_sender", std::int64_t{1} << 31,
                      mailbox.messagesPerSender, problems);
    readMailboxNumber(*table, "bytes_per_account", std::int64_t{1} << 40, mailbox.bytesPerAccount,
                      problems);
    // Ten years: far beyond any real use, and safely inside the clock's milliseconds.
    readMailboxNumber(*table, "keep_seconds", std::int64_t{315360000}, mailbox.keepSeconds,
                      problems);
    if (const toml::node* path = table->get("path")) {
        const auto* text = path->as_string();
        // A NUL is refused because the path would be cut short at it wherever it is passed on as a
        // C string.
        if (text == nullptr || text->get().empty() || text->get().find('\0') != std::string::npos) {
            report(problems, path->source(), "[mailbox] path must be a non-empty string");
        } else {
            mailbox.path = text->get();
        }
    }
}

// A non-empty path without NUL of [websocket] into `out`, if the key is there.
void readWebsocketPath(const toml::table& table, const char* key, std::optional<std::string>& out,
                       Problems& problems) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return;
    const auto* text = node->as_string();
    if (text == nullptr || text->get().empty() || text->get().find('\0') != std::string::npos) {
        report(problems, node->source(),
               "[websocket] " + std::string(key) + " must be a non-empty path");
        return;
    }
    out = text->get();
}

void readWebsocket(const toml::table& root, ServerOptions& options, Problems& problems) {
    const toml::table* table =
        findTable(root, "websocket", {"listen", "web_root", "tls_cert", "tls_key"}, problems);
    if (table == nullptr) return;
    // Emplaced at once, so [websocket] is turned on by the table's presence, even when its listen
    // value is reported as wrong.
    WebsocketOptions& websocket = options.websocket.emplace();
    const toml::node* node = table->get("listen");
    const auto* listen = node != nullptr ? node->as_string() : nullptr;
    if (listen == nullptr) {
        report(problems, placeOf(*table, node), "[websocket] needs listen = \"address:port\"");
    } else if (auto address = parseListenAddress(listen->get())) {
        websocket.listen = *address;
    } else {
        report(problems, node->source(),
               "[websocket] listen must be \"address:port\" with an IP address and a port from "
               "1 to 65535, not " +
                   quoted(listen->get()));
    }
    std::optional<std::string> webRoot;
    readWebsocketPath(*table, "web_root", webRoot, problems);
    // An absent or refused web_root both fall back to defaultWebRoot(). The refusal is still
    // reported.
    websocket.webRoot = webRoot ? *webRoot : defaultWebRoot();
    readWebsocketPath(*table, "tls_cert", websocket.tlsCert, problems);
    readWebsocketPath(*table, "tls_key", websocket.tlsKey, problems);
    if (websocket.tlsCert.has_value() != websocket.tlsKey.has_value()) {
        report(problems, table->source(), "[websocket] tls_cert and tls_key go together");
    }
    // The check runs only when listen was a string. If parsing failed, listen kept port 0, so no
    // second problem is added.
    if (listen != nullptr && websocket.listen.port == 8081) {
        report(problems, node->source(),
               "[websocket] listen must not take port 8081, the relay's own");
    }
}

// isKnownTable consults this list. It has to keep matching the readers that readServerOptions
// runs.
constexpr std::string_view kOptionalTables[] = {"metrics", "log",     "limits",
                                                "cluster", "mailbox", "websocket"};

}  // namespace

std::string defaultWebRoot() {
    return RELAY_WEB_ROOT;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // rfind takes the last colon, so the port is whatever follows it. "[::1]:9100" splits into
    // "[::1]" and "9100".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    // The brackets are stripped, so "[::1]" is stored as "::1". An unbracketed host that still
    // holds a colon, as in "::1:9100", is refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    ListenAddress address{std::string(host), 0};
    unsigned value = 0;
    // from_chars refuses a sign or a leading space, but it accepts leading zeros, so "080" reads
    // as 80.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Trailing text ("80x"), an empty port, 0 and anything over 65535 are refused. A number too
    // large for unsigned fails through ec.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    // The host must be a literal address, so an empty host is refused here too.
    if (!isIpAddress(address.address)) return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

std::vector<ConfigurationProblem> readServerOptions(const toml::table& root,
                                                    ServerOptions& options) {
    Problems problems;
    // Every reader runs even after earlier problems. Problems therefore come in table order:
    // metrics, log, limits, cluster, mailbox, websocket.
    for (auto reader :
         {readMetrics, readLog, readLimits, readCluster, readMailbox, readWebsocket}) {
        reader(root, options, problems);
    }
    return problems;
}

bool isKnownTable(std::string_view name) {
    // "keys" is accepted alongside the optional tables, even though no reader here handles it.
    return name == "keys" || std::find(std::begin(kOptionalTables), std::end(kOptionalTables),
                                       name) != std::end(kOptionalTables);
}
