/*
 * Renders counters, gauges and process figures in the Prometheus text exposition format. render
 * calls each section in a fixed order through one Writer. For each family the Writer appends HELP
 * and TYPE lines, then one line per label set. The cluster bus, websocket and mailbox sections
 * appear only when the gauges enable them. The name tables are indexed by enum value, so their
 * order must follow the enums.
 */
#include "core/metrics.h"

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace metrics {
namespace {

// Indexed by HandshakeAction; actionLabel casts raw values 0 to 3 straight onto the first four
// positions.
constexpr std::array<const char*, kHandshakeActions> kActionNames{"login",      "register", "irc",
                                                                  "federation", "other",    "none"};
// Indexed by handshake result, in the enum's order.
constexpr std::array<const char*, kHandshakeResults> kResultNames{
    "accepted",        "incomplete",          "corrupted", "bad_signature", "bad_proof",
    "unknown_account", "key_exchange_failed", "not_saved", "replayed",      "over_capacity",
    "timed_out"};
// Indexed by drop reason, in the enum's order.
constexpr std::array<const char*, kDropReasons> kDropNames{"undecryptable", "undecodable",
                                                           "unknown_type", "no_recipient"};

// Accumulates the whole exposition in one string, which take() then moves out.
class Writer {
  public:
    // Each family's HELP and TYPE lines must come before its samples; family("x", "gauge", "h")
    // writes "# HELP x h" and "# TYPE x gauge".
    void family(const char* name, const char* type, const char* help) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    template <typename T>
    void sample(const char* name, const std::string& labels, T value) {
        text_ += name;
        if (!labels.empty()) text_ += "{" + labels + "}";
        text_ += ' ';
        if constexpr (std::is_floating_point_v<T>) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.9g", value);
            text_ += buffer;
        } else {
            text_ += std::to_string(value);
        }
        text_ += '\n';
    }
    template <typename T>
    void single(const char* name, const char* type, const char* help, T value) {
        family(name, type, help);
        sample(name, "", value);
    }
    // Moves the text out, leaving the writer's string valid but unspecified, so take() is called
    // once at the end.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// label("action", "login") gives action="login"; the callers join several labels with commas.
std::string label(const char* key, const char* value) {
    return std::string(key) + "=\"" + value + "\"";
}

// A figure the system did not report stays 0.
struct ProcessFigures {
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    double cpuSeconds = 0;
    std::uint64_t openFds = 0;
};

ProcessFigures readProcess() {
    ProcessFigures figures;
    // The first two fields of statm are total and resident size in pages; if the read fails, both
    // byte figures stay 0.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    if (statm >> pages >> resident) {
        auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        figures.virtualBytes = pages * pageSize;
        figures.residentBytes = resident * pageSize;
    }
    rusage usage{};
    // Seconds and microseconds are summed separately before scaling; 1 s 600000 µs of user time
    // plus 0 s 500000 µs of system time gives 2.1 s.
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        figures.cpuSeconds =
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    std::error_code ec;
    // An error ends the walk and keeps the count reached so far.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++figures.openFds;
    }
    return figures;
}

void renderHandshakes(Writer& out, const Counters& c, const Gauges& g) {
    out.family("relay_sessions", "gauge", "Live sessions by the action that opened them.");
    // Stops one short of the table, so the last action, none, gets no live-session sample; the
    // handshake family below covers every action.
    for (std::size_t a = 0; a + 1 < kHandshakeActions; ++a) {
        out.sample("relay_sessions", label("action", kActionNames[a]), g.liveSessions[a]);
    }
    out.family("relay_handshakes_total", "counter", "Handshakes by action and result.");
    for (std::size_t a = 0; a < kHandshakeActions; ++a) {
        for (std::size_t r = 0; r < kHandshakeResults; ++r) {
            // Action and result pairs still at zero are skipped so the grid does not flood the
            // output; a pair appears once it first counts.
            if (c.handshakes[a][r] == 0) continue;
            out.sample("relay_handshakes_total",
                       label("action", kActionNames[a]) + "," + label("result", kResultNames[r]),
                       c.handshakes[a][r]);
        }
    }
}

void renderTraffic(Writer& out, const Counters& c, const Gauges& g) {
    out.single("relay_frames_received_total", "counter", "Frames read from clients.",
               c.framesReceived);
    out.single("relay_received_bytes_total", "counter",
               "Bytes of frames read from clients, length prefixes included.", c.bytesReceived);
    out.single("relay_frames_sent_total", "counter", "Frames written to clients.", c.framesSent);
    out.single("relay_sent_bytes_total", "counter",
               "Bytes of frames written to clients, length prefixes included.", c.bytesSent);
    out.family("relay_deliveries_total", "counter", "Messages queued for a recipient session.");
    out.sample("relay_deliveries_total", label("kind", "personal"), c.personalDeliveries);
    out.sample("relay_deliveries_total", label("kind", "broadcast"), c.broadcastDeliveries);
    out.family("relay_frames_dropped_total", "counter", "Frames from clients relayed to nobody.");
    // Every drop reason is written, zeros included.
    for (std::size_t r = 0; r < kDropReasons; ++r) {
        out.sample("relay_frames_dropped_total", label("reason", kDropNames[r]), c.dropped[r]);
    }
    out.single("relay_slow_consumers_total", "counter",
               "Sessions ended because their queue outgrew its bound.", c.slowConsumers);
    out.family("relay_acknowledgements_total", "counter",
               "ACKNOWLEDGE counts from clients, taken or ignored (malformed or out of range).");
    out.sample("relay_acknowledgements_total", "result=\"accepted\"", c.acknowledgements);
    out.sample("relay_acknowledgements_total", "result=\"ignored\"", c.acknowledgementsIgnored);
    out.single("relay_statuses_sent_total", "counter",
               "STATUS packets written to clients that acknowledge.", c.statusesSent);
    out.family("relay_handed_back_total", "counter",
               "Unconfirmed personal messages an ending session handed back.");
    out.sample("relay_handed_back_total", "to=\"session\"", c.handedToSessions);
    out.sample("relay_handed_back_total", "to=\"mailbox\"", c.handedToMailbox);
    out.single("relay_queued_bytes", "gauge", "Bytes waiting in every session's queue.",
               g.queuedBytes);
    out.single("relay_memory_budget_used_bytes", "gauge",
               "Bytes held for recipients: shared bodies once, queue entries, sealed batches.",
               g.budgetUsedBytes);
    out.single("relay_memory_budget_limit_bytes", "gauge",
               "Above this the server stops reading from clients until the queues drain.",
               g.budgetLimitBytes);
    // The boolean is written as 0 or 1.
    out.single("relay_reads_paused", "gauge", "1 while reading is paused by the memory budget.",
               g.readsPaused ? 1 : 0);
    out.single("relay_read_pauses_total", "counter", "Times the memory budget paused reading.",
               g.budgetPauses);
    out.single("relay_connections", "gauge", "Open client connections, handshakes included.",
               g.connections);
    out.single("relay_handshakes_in_progress", "gauge",
               "Connections accepted whose handshake has not ended.", g.handshakesInProgress);
    out.single("relay_connections_refused_total", "counter",
               "Connections closed at accept because their address was at its cap.",
               c.connectionsRefused);
    out.single("relay_diagnostic_dumps_dropped_total", "counter",
               "Per-message dump lines dropped because standard output was not keeping up.",
               g.droppedDumps);
    out.single("relay_diagnostic_lines_dropped_total", "counter",
               "Other diagnostic lines dropped because standard output was not being read.",
               g.droppedLines);
}

void renderAccounts(Writer& out, const Counters& c, const Gauges& g) {
    out.single("relay_accounts", "gauge", "Registered accounts.", g.accounts);
    out.family("relay_registration_save_seconds", "histogram",
               "Time to write and sync accounts.bin after a registration.");
    // Prometheus buckets are cumulative, but Counters::save puts each save into one bucket only.
    // The running sum turns per-bucket counts 2, 3, 0 into 2, 5, 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kSaveBuckets.size(); ++i) {
        cumulative += c.saveBuckets[i];
        char bound[32];
        // %g prints a bound compactly, so 0.05 stays 0.05 and 1.0 becomes 1.
        std::snprintf(bound, sizeof bound, "%g", kSaveBuckets[i]);
        out.sample("relay_registration_save_seconds_bucket", label("le", bound), cumulative);
    }
    // +Inf takes the total of saves, which also includes those slower than every finite bound.
    out.sample("relay_registration_save_seconds_bucket", label("le", "+Inf"), c.saves);
    out.sample("relay_registration_save_seconds_sum", "", c.saveSeconds);
    out.sample("relay_registration_save_seconds_count", "", c.saves);
}

void renderBus(Writer& out, const Counters& c, const Gauges& g) {
    // Bus figures are written only in cluster mode.
    if (!g.clusterMode) return;
    out.family("relay_bus_messages_total", "counter",
               "Messages to and from the cluster bus: published, not_published (the bus was "
               "down), received, rejected (did not open under the cluster key), dropped (the "
               "node was too far behind to take it).");
    out.sample("relay_bus_messages_total", label("result", "published"), c.busPublished);
    out.sample("relay_bus_messages_total", label("result", "not_published"), c.busNotPublished);
    out.sample("relay_bus_messages_total", label("result", "received"), c.busReceived);
    out.sample("relay_bus_messages_total", label("result", "rejected"), c.busRejected);
    out.sample("relay_bus_messages_total", label("result", "dropped"), c.busDropped);
    out.single("relay_presence_ignored_total", "counter",
               "Presence keys and heartbeats not sealed under the cluster key by the node they "
               "name, or heartbeats no newer than that node's last: ignored.",
               c.presenceIgnored);
}

void renderTransports(Writer& out, const Counters& c, const Gauges& g) {
    if (!g.websocket) return;
    std::uint64_t sessions = 0;
    for (std::uint64_t live : g.liveSessions) sessions += live;
    // web is capped at the session total so that sessions - web stays non-negative; the tcp sample
    // gets the rest.
    const std::uint64_t web = std::min(g.webSessions, sessions);
    out.family("relay_transport_sessions", "gauge",
               "Live sessions by the transport they came over: tcp, websocket.");
    out.sample("relay_transport_sessions", label("transport", "tcp"), sessions - web);
    out.sample("relay_transport_sessions", label("transport", "websocket"), web);
    out.family("relay_transport_received_bytes_total", "counter",
               "Bytes of frames read from clients, by transport.");
    // The TCP byte figures come from subtracting websocket bytes from the all-transport totals, so
    // each pair of samples adds up to that total.
    out.sample("relay_transport_received_bytes_total", label("transport", "tcp"),
               c.bytesReceived - c.webBytesReceived);
    out.sample("relay_transport_received_bytes_total", label("transport", "websocket"),
               c.webBytesReceived);
    out.family("relay_transport_sent_bytes_total", "counter",
               "Bytes of frames written to clients, by transport.");
    out.sample("relay_transport_sent_bytes_total", label("transport", "tcp"),
               c.bytesSent - c.webBytesSent);
    out.sample("relay_transport_sent_bytes_total", label("transport", "websocket"), c.webBytesSent);
}

void renderMailbox(Writer& out, const Gauges& g) {
    // Without mailbox stats the whole section is left out.
    if (!g.mailbox) return;
    const MailboxStats& m = *g.mailbox;
    out.single("relay_mailbox_stored_total", "counter",
               "Messages for accounts with no live session, committed to the mailbox.", m.stored);
    out.single("relay_mailbox_delivered_total", "counter",
               "Stored messages removed once the recipient's TCP acknowledged them.", m.delivered);
    out.single("relay_mailbox_expired_total", "counter",
               "Stored messages deleted unseen after keep_seconds.", m.expired);
    out.family("relay_mailbox_refused_total", "counter",
               "Messages the mailbox did not keep: full (the account is at its bounds), disk "
               "(a write error or a full disk), closed (the mailbox has stopped).");
    // stored is not a refusal, so its slot in refused is not written.
    static constexpr std::array<std::pair<StoreResult, const char*>, 3> kReasons{
        {{StoreResult::full, "full"},
         {StoreResult::disk, "disk"},
         {StoreResult::closed, "closed"}}};
    for (auto [reason, name] : kReasons) {
        out.sample("relay_mailbox_refused_total", label("reason", name),
                   m.refused[static_cast<std::size_t>(reason)]);
    }
    out.single("relay_mailbox_waiting_messages", "gauge", "Messages waiting in the mailbox.",
               m.waitingMessages);
    out.single("relay_mailbox_waiting_bytes", "gauge", "Body bytes waiting in the mailbox.",
               m.waitingBytes);
    out.single("relay_mailbox_queued_bytes", "gauge",
               "Bodies on their way to the mailbox's file, held in memory.", m.queuedBytes);
}

void renderProcess(Writer& out) {
    ProcessFigures p = readProcess();
    out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               p.residentBytes);
    out.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               p.virtualBytes);
    out.single("process_cpu_seconds_total", "counter", "User and system CPU time in seconds.",
               p.cpuSeconds);
    out.single("process_open_fds", "gauge", "Open file descriptors.", p.openFds);
}

}  // namespace

// Each save goes into the first bucket whose bound it does not exceed. With bounds 0.01 and 0.1, a
// 0.05 s save lands in the second bucket. A save slower than every bound counts only in saves and
// saveSeconds.
void Counters::save(std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    ++saves;
    saveSeconds += seconds;
    for (std::size_t i = 0; i < kSaveBuckets.size(); ++i) {
        if (seconds <= kSaveBuckets[i]) {
            ++saveBuckets[i];
            break;
        }
    }
}

HandshakeAction actionLabel(std::uint8_t action) {
    // Raw values 0 to 3 map to the HandshakeAction with the same number; anything higher counts as
    // other.
    return action < 4 ? static_cast<HandshakeAction>(action) : HandshakeAction::other;
}

// The order of these calls fixes the order of the families in the output.
std::string render(const Counters& counters, const Gauges& gauges) {
    Writer out;
    renderHandshakes(out, counters, gauges);
    renderTraffic(out, counters, gauges);
    renderAccounts(out, counters, gauges);
    renderBus(out, counters, gauges);
    renderTransports(out, counters, gauges);
    renderMailbox(out, gauges);
    renderProcess(out);
    return out.take();
}

}  // namespace metrics
