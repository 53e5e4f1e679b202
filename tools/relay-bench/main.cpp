// relay-bench: a load generator for the relay server. It measures deliveries per second,
// latency, and, for a server it can see in /proc, the server's CPU per delivery or per
// handshake and its memory per session, against the cost of the protocol's cryptography.

#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "accounts.h"
#include "benchClient.h"
#include "benchCluster.h"
#include "clientlib/connection.h"
#include "common/hex.h"
#include "floor.h"
#include "httpLoad.h"
#include "mailbox.h"
#include "metricsReader.h"
#include "natsServer.h"
#include "phantomPeers.h"
#include "serverControl.h"
#include "workloads.h"

namespace {

// Printed to standard output and exit 0 for --help or -h, and to standard error with exit 2 when
// the workload word is missing or unknown; the trailing note about numbered bodies matches the
// exit status 3 that both result paths return when checked arrivals are not intact.
const char* kUsage =
    "usage: relay-bench WORKLOAD [options]\n"
    "workloads:\n"
    "  pairs       N sender/receiver pairs, personal messages     (--pairs N)\n"
    "  fanout      one sender, M receivers, broadcasts            (--receivers M)\n"
    "  handshakes  clients connecting, completing the handshake and closing (--clients C)\n"
    "  idle        K idle sessions, to measure memory per session (--sessions K)\n"
    "  cluster     a private nats-server and two relay nodes in cluster mode: N pairs,\n"
    "              senders on the first node, receivers on the second (--pairs N), or with\n"
    "              --receivers M one sender on the first broadcasting to M receivers on the\n"
    "              second; the CPU of each process per delivery\n"
    "  phantom     one relay node in cluster mode carrying what a node of an --nodes K\n"
    "              cluster would, the other K-1 played on the bus by phantom peers\n"
    "              (--pairs N; --idle-accounts A: interest the phantoms hold besides,\n"
    "              default what the other nodes' sessions would)\n"
    "  accounts    no server: load N accounts as start-up does, then time how long each of\n"
    "              --count registrations holds the loop (--accounts N, default 1000000)\n"
    "  mailbox     a server with [mailbox]: --senders N (default 10) write --count messages\n"
    "              each to --recipients R (default N) registered accounts that are not\n"
    "              logged in; then those log in and drain what was stored. Then --probes P\n"
    "              (default 200) single messages, one every --probe-gap-ms (default 20),\n"
    "              each timed from its send until the metrics (read every --poll-us,\n"
    "              default 1000) show it stored; then a burst of --kill-burst B (default\n"
    "              1000, 0: none) per sender, SIGKILL once half of it is stored, a restart,\n"
    "              and what came back\n"
    "options:\n"
    "  --size BYTES        message body size (default 64; at most 1995)\n"
    "  --count N           messages per sender, or handshakes in all (default 10000)\n"
    "  --duration SECONDS  send for this long instead of --count\n"
    "  --window W          messages in flight per sender (default 16)\n"
    "  --settle SECONDS    idle: how long the sessions stay before memory is read (default 1)\n"
    "  --burst N           idle: then one session broadcasts N messages of --size to the\n"
    "                      others, and memory is read again once they have all arrived\n"
    "  --server-bin PATH   start this server in a fresh directory (default: relay-server\n"
    "                      next to relay-bench); its cost is measured from /proc\n"
    "  --server-cpu N      pin that server to CPU N;  --cpu N pins the bench itself\n"
    "  --server-log FILE   keep that server's standard output (default: discarded)\n"
    "  --server-options FILE  add this file's tables to that server's configuration.toml\n"
    "  --mailbox           add [mailbox] enabled = true to that server's configuration.toml\n"
    "  --acknowledge       pairs, fanout: sessions acknowledge what they receive, as the\n"
    "                      clients do, and senders read the STATUS packets that come back\n"
    "  --server HOST:PORT  use a server that is already running instead, with\n"
    "  --server-key HEX | --server-config PATH, and --server-pid PID to measure it;\n"
    "  --identities FILE   registered identities for it (default bench-identities.txt;\n"
    "                      missing ones are registered once, with a proof of work)\n"
    "  --stall SECONDS     cluster, phantom: stop waiting for missing messages after this\n"
    "                      long without a delivery (default 5)\n"
    "  --transport T       tcp (default) or websocket: sessions to the server's web port\n"
    "                      (/relay), which the bench opens on a free loopback port\n"
    "  --http-load C       pairs, fanout: beside them, C connections ask the server's web port\n"
    "                      for --http-path (default /) again and again, --http-rate R\n"
    "                      requests per second in all (default 0: as fast as answered), the\n"
    "                      files from --web-root DIR\n"
    "  --json              print the summary as one JSON object\n"
    "Bodies of 20 bytes or more are numbered: lost, duplicated, reordered or misdelivered\n"
    "messages are reported, and make the exit status 3.\n";

// The workloads that print their own summaries are declared here and defined in the second unnamed
// namespace below, so main can hand off to them before it builds the shared Settings.
struct Args;
int runAccountsWorkload(const Args& args);
int runMailboxWorkload(const Args& args, const std::string& serverBin);

// The parsed command line: `values` is keyed by the option name without its leading "--" (for
// example "count"), while `flags` keeps the dashes (for example "--json"), so lookups must use the
// matching form.
struct Args {
    std::string workload;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    // Returns the option's text, or `d` when it was not given; an option given with an empty value
    // still counts as given.
    std::string get(const std::string& k, const std::string& d = "") const {
        auto it = values.find(k);
        return it == values.end() ? d : it->second;
    }
    // Parses with std::stol, so a value that is not a number throws, and main reports it and exits
    // with status 1; trailing text after leading digits is accepted and ignored.
    long number(const std::string& k, long d) const {
        return values.contains(k) ? std::stol(values.at(k)) : d;
    }
};

// Walks argv once: the five valueless switches go to `flags`, any other word starting with "--"
// consumes the next argument as its value even if that argument itself starts with "--", and any
// other word becomes the workload.
Args parse(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json" || a == "--help" || a == "-h" || a == "--mailbox" ||
            a == "--acknowledge") {
            // "-h" is stored as "--help" so main needs to test only one spelling.
            args.flags.insert(a == "-h" ? "--help" : a);
        } else if (a.rfind("--", 0) == 0) {
            // A valued option as the last argument has nothing to consume, so parsing stops here
            // instead of reading past argv.
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            // A repeated option keeps its last value, because the map entry is overwritten.
            args.values[a.substr(2)] = argv[++i];
        } else {
            // A second bare word replaces the first, so only the last one is taken as the
            // workload.
            args.workload = a;
        }
    }
    return args;
}

// Restricts the calling thread (pid 0 means the caller) to the single CPU `cpu`, so threads the
// bench starts afterwards inherit that mask.
void pinSelf(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // The result is not checked, so an out-of-range CPU leaves the affinity as it was.
    sched_setaffinity(0, sizeof set, &set);
}

// Lifts the soft limit on open descriptors to the hard limit, since each session holds a socket
// and large runs can exceed a low soft limit; if the limits cannot be read, nothing changes.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Identities registered with a running server, one "public private" hex pair a line.
std::vector<relay::Identity> registeredIdentities(const std::string& path, std::size_t needed,
                                                  const relay::ServerAddress& server,
                                                  const PublicKey& serverKey) {
    // Reads at most `needed` identities from the file; a line whose hex does not decode to exactly
    // the key sizes is skipped, so it is neither used nor removed.
    std::vector<relay::Identity> ids;
    std::ifstream in(path);
    // The size check sits after the extraction, so one extra pair is read and dropped once enough
    // are held; that is harmless because the stream is not written.
    for (std::string pub, priv; in >> pub >> priv && ids.size() < needed;) {
        relay::Identity id;
        if (hex::decodeExact(pub, id.publicKey) &&
            hex::decodeExact(priv, {id.secretKey.data(), id.secretKey.size()})) {
            ids.push_back(std::move(id));
        }
    }
    // Opened in append mode after reading, so identities registered now are added to the file and
    // reused by the next run instead of paying the proof of work again.
    std::ofstream out(path, std::ios::app);
    while (ids.size() < needed) {
        std::fprintf(stderr, "registering identity %zu of %zu (proof of work)\n", ids.size() + 1,
                     needed);
        // A fresh identity is registered through a REGISTER connection before being written, so
        // only identities whose registration returned are recorded.
        relay::Identity id = relay::Identity::generate();
        relay::Connection::open(server, id, serverKey, actions::REGISTER);
        // std::endl flushes each line, so identities already registered stay in the file even if a
        // later registration throws.
        out << hex::plain(id.publicKey) << " "
            << hex::plain({id.secretKey.data(), id.secretKey.size()}) << std::endl;
        ids.push_back(std::move(id));
    }
    return ids;
}

// A process whose CPU and memory are read from /proc around the traffic.
struct Watched {
    // `relay` marks relay servers, whose CPU and memory are summed into the per-delivery cost;
    // other processes, such as nats-server, are only reported on their own.
    Watched(std::string n, pid_t p, bool r) : name(std::move(n)), pid(p), relay(r) {}
    std::string name;
    pid_t pid = -1;
    bool relay = false;  // a relay server, rather than what it relies on
    // Filled by the callbacks that `mark` builds in main; left empty when no reading was taken,
    // and `measured` in main requires `before` and `after` on every watched process.
    std::optional<bench::ProcessUsage> before, after, afterBurst;
};

// The cluster workloads' processes. cluster: two nodes, receivers on the second. phantom:
// one node, and of every --nodes K pairs, K-1 write to phantom accounts that answer the
// receiver.
void setUpCluster(const Args& args, bench::Settings& s, const std::vector<relay::Identity>& ids,
                  const bench::Launch& launch, std::optional<bench::BenchCluster>& cluster,
                  std::optional<bench::PhantomPeers>& phantoms, std::vector<Watched>& watched) {
    // The cluster runs count deliveries by the numbers in the bodies, which only bodies of
    // kCheckedBodySize or more carry.
    if (s.bodySize < bench::kCheckedBodySize)
        throw std::runtime_error("the cluster workloads need --size 20 or more");
    // The cluster workloads stop waiting for missing messages after this long without a delivery.
    s.stallSeconds = std::stod(args.get("stall", "5"));
    bool phantom = args.workload == "phantom";
    // One node for phantom and two for cluster; node 0 always takes the senders, and its key is
    // the one clients check in the handshake.
    cluster.emplace(launch, phantom ? 1 : 2);
    s.serverKey = cluster->node(0).key();
    watched.emplace_back(phantom ? "node" : "node A", cluster->node(0).pid(), true);
    if (!phantom) {
        // Receivers connect to the second node's host on port 8081 instead of s.server.
        s.receiverServer = boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address(cluster->nodeHost(1)), 8081);
        watched.emplace_back("node B", cluster->node(1).pid(), true);
    } else {
        // The phantom workload simulates a cluster of `nodes` nodes; with 1 every pair stays on
        // the real node and no routes are made.
        long nodes = args.number("nodes", 2);
        if (nodes < 1) throw std::runtime_error("--nodes is at least 1");
        auto n = static_cast<std::size_t>(nodes);
        std::vector<bench::PhantomPeers::Route> routes;
        // Pairs use ids[2p] as sender and ids[2p+1] as receiver. Every n-th pair writes straight
        // to its receiver; every other pair writes to a random key that a phantom peer forwards to
        // that receiver. With 100 pairs and --nodes 3, the 34 pairs with p % 3 == 0 stay local and
        // 66 go through phantoms.
        for (std::size_t p = 0; p < s.senders; ++p) {
            const PublicKey& receiver = ids[2 * p + 1].publicKey;
            if (p % n == 0) {
                s.addressTo.push_back(receiver);
                continue;
            }
            // A random key is an account the server does not have locally, so its traffic must
            // cross the bus to reach the phantom that answers for it.
            PublicKey remote{};
            randombytes_buf(remote.data(), remote.size());
            s.addressTo.push_back(remote);
            routes.push_back({remote, receiver});
        }
        // Each other node's sessions keep their accounts' interest on the bus.
        std::size_t remoteAccounts = (n - 1) * 2 * s.senders;
        // Defaults to the interest the other n-1 nodes' senders and receivers would hold, less
        // what the routes already hold: with 100 pairs and --nodes 3, 2 × 2 × 100 = 400, minus 66
        // routes, gives 334 idle accounts. The subtraction stops at zero.
        auto idle = static_cast<std::size_t>(args.number(
            "idle-accounts",
            static_cast<long>(remoteAccounts > routes.size() ? remoteAccounts - routes.size()
                                                             : 0)));
        // The phantoms join the cluster's bus with the cluster key and the same subject prefix as
        // the relay nodes, so the node treats them as peers.
        phantoms.emplace(cluster->natsUrl(), cluster->clusterKey(), bench::BenchCluster::kPrefix,
                         routes, idle);
    }
    // Watched with relay set to false, so its CPU is shown per process but not added to the
    // relays' cost per delivery.
    watched.emplace_back("nats-server", cluster->natsPid(), false);
}

// Expects an ascending vector and takes the element at the truncated rank p% of the way from first
// to last, without interpolating: with 200 values, p99 gives 0.99 × 199 = 197.01, so index 197. An
// empty vector gives 0.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

namespace {

// Runs without a server: accounts are loaded into a fresh temporary directory, registrations are
// timed, and the directory is removed whether or not runAccounts throws.
int runAccountsWorkload(const Args& args) {
    auto accounts = static_cast<std::size_t>(args.number("accounts", 1000000));
    auto registrations = static_cast<std::size_t>(args.number("count", 1000));
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and remain the
    // directory's name afterwards.
    char pattern[] = "/tmp/relay-bench-accounts-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a directory");
    std::string directory = pattern;
    bench::AccountsOutcome o;
    try {
        o = bench::runAccounts(directory, accounts, registrations);
    } catch (...) {
        std::filesystem::remove_all(directory);
        throw;
    }
    std::filesystem::remove_all(directory);
    // In JSON mode one object is printed and nothing else, so the output can be parsed as it is.
    if (args.flags.contains("--json")) {
        std::printf(
            "{\"workload\":\"accounts\",\"accounts\":%zu,\"file_mb\":%.1f,"
            "\"load_s\":%.3f,\"registrations\":%zu,\"stall_p50_us\":%.2f,"
            "\"stall_p99_us\":%.2f,\"stall_max_us\":%.2f,\"saves\":%llu,"
            "\"durable_after_s\":%.3f}\n",
            accounts, o.fileMegabytes, o.loadSeconds, registrations, o.stallP50Micros,
            o.stallP99Micros, o.stallMaxMicros, static_cast<unsigned long long>(o.saves),
            o.settleSeconds);
        return 0;
    }
    std::printf("workload     accounts, %zu in a %.1f MB file\n", accounts, o.fileMegabytes);
    std::printf("start-up     %.3f s to load them\n", o.loadSeconds);
    std::printf("registering  %zu: the loop is held p50 %.2f us, p99 %.2f us, max %.2f us each\n",
                registrations, o.stallP50Micros, o.stallP99Micros, o.stallMaxMicros);
    std::printf("saving       %llu group commits; all durable %.3f s after the last\n",
                static_cast<unsigned long long>(o.saves), o.settleSeconds);
    return 0;
}

// The server's tables for the mailbox workload: bounds no run reaches, and metrics on a
// port of their own, which the workload reads to see what is stored.
std::string mailboxTables(const bench::MailboxSettings& s, std::uint16_t metricsPort) {
    // Twice what a recipient may be sent over the run, so neither per-account nor per-sender
    // bounds refuse anything. The byte bound is that count times the body size, but never below
    // 2097152 bytes: with 20200 messages of 64 bytes, 1292800 is raised to 2097152.
    const std::uint64_t messages = 2 * bench::mailboxMessagesPerAccount(s);
    const std::uint64_t bytes = std::max<std::uint64_t>(messages * s.bodySize, 2097152);
    return "\n[mailbox]\nenabled = true\nmessages_per_account = " + std::to_string(messages) +
           "\nmessages_per_sender = " + std::to_string(messages) +
           "\nbytes_per_account = " + std::to_string(bytes) +
           "\nkeep_seconds = 2592000\n[metrics]\nlisten = \"127.0.0.1:" +
           std::to_string(metricsPort) + "\"\n";
}

// Checks and fills MailboxSettings, starts its own server with [mailbox] and [metrics] tables,
// runs the workload, then prints the outcome as text or JSON and returns 3 when the run is not
// intact.
int runMailboxWorkload(const Args& args, const std::string& serverBin) {
    // The workload kills and restarts the server and reads its metrics port, so it cannot work
    // with a server it did not start.
    if (args.values.contains("server"))
        throw std::runtime_error("the mailbox workload starts its own server");
    bench::MailboxSettings s;
    s.bodySize = static_cast<std::size_t>(args.number("size", 64));
    // Bodies under kCheckedBodySize carry no number, so losses could not be seen; 1995 is the same
    // upper limit the other workloads apply.
    if (s.bodySize < bench::kCheckedBodySize || s.bodySize > 1995)
        throw std::runtime_error("the mailbox workload needs --size from 20 to 1995");
    s.senders = static_cast<std::size_t>(args.number("senders", 10));
    s.recipients =
        static_cast<std::size_t>(args.number("recipients", static_cast<long>(s.senders)));
    s.count = static_cast<std::uint64_t>(args.number("count", 10000));
    s.probes = static_cast<std::size_t>(args.number("probes", 200));
    // Options are given in milliseconds and microseconds, while the settings hold seconds:
    // --probe-gap-ms 20 becomes 0.02 and --poll-us 1000 becomes 0.001.
    s.probeGapSeconds = std::stod(args.get("probe-gap-ms", "20")) / 1e3;
    s.pollSeconds = std::stod(args.get("poll-us", "1000")) / 1e6;
    s.killBurst = static_cast<std::uint64_t>(args.number("kill-burst", 1000));
    s.stallSeconds = std::stod(args.get("stall", "5"));
    // Progress goes to standard error, only when that is a terminal and JSON is not requested, so
    // redirected or machine-read output stays clean.
    s.progress = !args.flags.contains("--json") && ::isatty(STDERR_FILENO);
    if (s.senders < 1 || s.recipients < 1 || s.count < 1)
        throw std::runtime_error("--senders, --recipients and --count are at least 1");

    // The senders, the recipients, and one recipient for the probes.
    std::vector<relay::Identity> ids;
    // runMailbox expects this order: senders first, then recipients, then the single probe
    // recipient; all are handed to the server as registered accounts.
    for (std::size_t i = 0; i < s.senders + s.recipients + 1; ++i)
        ids.push_back(relay::Identity::generate());
    bench::Launch launch;
    for (auto& id : ids) launch.accounts.push_back(id.publicKey);
    launch.binary = serverBin;
    launch.cpu = static_cast<int>(args.number("server-cpu", -1));
    launch.log = args.get("server-log");
    launch.tables = bench::readTables(args.get("server-options"));
    // The workload writes its own [mailbox] and [metrics] tables, and a second copy of either
    // table in the same configuration would conflict with them.
    if (launch.tables.find("[mailbox]") != std::string::npos ||
        launch.tables.find("[metrics]") != std::string::npos)
        throw std::runtime_error("the mailbox workload sets [mailbox] and [metrics] itself");
    // The metrics port is chosen before the server starts, so the tables can name it and the
    // reader already knows where to scrape.
    bench::MetricsReader metrics(bench::freeLoopbackPort());
    launch.tables += mailboxTables(s, metrics.port());
    bench::OwnServer server(launch);
    // The relay port is fixed at 8081 on the launch host, while the metrics use their own free
    // port.
    s.server = {boost::asio::ip::make_address(launch.host), 8081};
    // Measures the cost of sealing and opening a body of this size in the bench itself, as the
    // reference printed beside the server's CPU per message.
    bench::CryptoFloor floor = bench::measureFloor(s.bodySize);

    bench::MailboxOutcome o = bench::runMailbox(s, ids, server, metrics);
    // Decided before the output is printed, so both JSON and text return the same status.
    const int status = o.intact() ? 0 : 3;
    // Converts seconds over a count into microseconds per message: 0.5 s of CPU for 100000
    // messages gives 5 us. A count of zero gives 0 instead of dividing by zero.
    auto perMessage = [](double seconds, std::uint64_t count) {
        return count > 0 ? seconds / static_cast<double>(count) * 1e6 : 0.0;
    };
    // Messages per second; a zero duration gives 0.
    auto rate = [](std::uint64_t count, double seconds) {
        return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
    };
    // percentile expects ascending order, and the maximum below is read as the last element, so
    // the three vectors are sorted first.
    std::sort(o.commitMicros.begin(), o.commitMicros.end());
    std::sort(o.scrapeMicros.begin(), o.scrapeMicros.end());
    std::sort(o.commitAfterMicros.begin(), o.commitAfterMicros.end());
    const double commitP50 = percentile(o.commitMicros, 50),
                 commitP99 = percentile(o.commitMicros, 99),
                 commitMax = o.commitMicros.empty() ? 0 : o.commitMicros.back(),
                 scrapeP50 = percentile(o.scrapeMicros, 50),
                 commitLowP50 = percentile(o.commitAfterMicros, 50),
                 commitLowP99 = percentile(o.commitAfterMicros, 99);
    // Clamped so that finding more than were sent after the restart reports 0 lost instead of
    // wrapping around: 1000 sent and 1005 found gives 0.
    const std::uint64_t killLost = o.killSent - std::min(o.killSent, o.killSurvived);

    if (args.flags.contains("--json")) {
        std::printf(
            "{\"workload\":\"mailbox\",\"size\":%zu,\"senders\":%zu,\"recipients\":%zu,"
            "\"sent\":%llu,\"stored\":%llu,\"refused\":%llu,\"store_seconds\":%.3f,"
            "\"stored_per_s\":%.1f,\"store_cpu_us_per_msg\":%.3f,\"store_scrapes\":%llu,"
            "\"rss_after_storing\":%llu,\"drained\":%llu,\"drain_seconds\":%.3f,"
            "\"drained_per_s\":%.1f,\"removed_after_s\":%.3f,"
            "\"drain_cpu_us_per_msg\":%.3f,\"seal_us\":%.3f,\"open_us\":%.3f,"
            "\"lost\":%llu,\"duplicated\":%llu,\"reordered\":%llu,\"misdelivered\":%llu,"
            "\"probes\":%zu,\"poll_us\":%.0f,\"commit_p50_us\":%.1f,\"commit_p99_us\":%.1f,"
            "\"commit_max_us\":%.1f,\"commit_low_p50_us\":%.1f,\"commit_low_p99_us\":%.1f,"
            "\"scrape_p50_us\":%.1f",
            s.bodySize, s.senders, s.recipients, static_cast<unsigned long long>(o.sent),
            static_cast<unsigned long long>(o.stored), static_cast<unsigned long long>(o.refused),
            o.storeSeconds, rate(o.stored, o.storeSeconds), perMessage(o.storeCpuSeconds, o.stored),
            static_cast<unsigned long long>(o.scrapes),
            static_cast<unsigned long long>(o.rssAfterStoring),
            static_cast<unsigned long long>(o.drained), o.drainSeconds,
            rate(o.drained, o.drainSeconds), o.removedSeconds,
            perMessage(o.drainCpuSeconds, o.drained), floor.sealSeconds * 1e6,
            floor.openSeconds * 1e6, static_cast<unsigned long long>(o.arrivals.lost),
            static_cast<unsigned long long>(o.arrivals.duplicated),
            static_cast<unsigned long long>(o.arrivals.reordered),
            static_cast<unsigned long long>(o.arrivals.misdelivered), o.commitMicros.size(),
            s.pollSeconds * 1e6, commitP50, commitP99, commitMax, commitLowP50, commitLowP99,
            scrapeP50);
        // The kill fields are added to the object only when a SIGKILL happened (--kill-burst 0
        // turns it off); the closing brace follows in either case.
        if (o.killed) {
            std::printf(
                ",\"kill_sent\":%llu,\"kill_reported_stored\":%llu,\"kill_survived\":%llu,"
                "\"kill_lost\":%llu,\"kill_gaps\":%llu,\"kill_duplicated\":%llu,"
                "\"kill_reordered\":%llu,\"kill_misdelivered\":%llu",
                static_cast<unsigned long long>(o.killSent),
                static_cast<unsigned long long>(o.killReported),
                static_cast<unsigned long long>(o.killSurvived),
                static_cast<unsigned long long>(killLost),
                static_cast<unsigned long long>(o.killArrivals.lost),
                static_cast<unsigned long long>(o.killArrivals.duplicated),
                static_cast<unsigned long long>(o.killArrivals.reordered),
                static_cast<unsigned long long>(o.killArrivals.misdelivered));
        }
        std::printf("}\n");
        return status;
    }
    std::printf(
        "workload     mailbox, %zu senders to %zu recipients not logged in, %zu-byte bodies\n",
        s.senders, s.recipients, s.bodySize);
    std::printf("storing      %llu of %llu in %.2f s: %.0f stored per second (%llu refused)\n",
                static_cast<unsigned long long>(o.stored), static_cast<unsigned long long>(o.sent),
                o.storeSeconds, rate(o.stored, o.storeSeconds),
                static_cast<unsigned long long>(o.refused));
    std::printf("  server cpu %.3f us per stored message (an open is %.3f us); %.1f MB resident\n",
                perMessage(o.storeCpuSeconds, o.stored), floor.openSeconds * 1e6,
                static_cast<double>(o.rssAfterStoring) / (1024.0 * 1024.0));
    std::printf("draining     %llu at login in %.2f s: %.0f per second; removed after %.2f s\n",
                static_cast<unsigned long long>(o.drained), o.drainSeconds,
                rate(o.drained, o.drainSeconds), o.removedSeconds);
    std::printf("  server cpu %.3f us per delivered message (a seal is %.3f us)\n",
                perMessage(o.drainCpuSeconds, o.drained), floor.sealSeconds * 1e6);
    std::printf("arrivals     %llu lost, %llu duplicated, %llu reordered, %llu misdelivered\n",
                static_cast<unsigned long long>(o.arrivals.lost),
                static_cast<unsigned long long>(o.arrivals.duplicated),
                static_cast<unsigned long long>(o.arrivals.reordered),
                static_cast<unsigned long long>(o.arrivals.misdelivered));
    // With --probes 0 there are no timings, so the line is left out instead of printing zeros.
    if (!o.commitMicros.empty()) {
        std::printf(
            "to commit    %zu probes, send until shown stored: p50 %.0f us, p99 %.0f us, max %.0f "
            "us\n             (at least p50 %.0f us, p99 %.0f us; the metrics read every %.0f us, "
            "one read taking p50 %.0f us)\n",
            o.commitMicros.size(), commitP50, commitP99, commitMax, commitLowP50, commitLowP99,
            s.pollSeconds * 1e6, scrapeP50);
    }
    if (o.killed) {
        std::printf(
            "SIGKILL      after a burst of %llu: %llu reported stored, %llu found after the "
            "restart, %llu lost\n             (%llu gaps, %llu duplicated, %llu reordered, %llu "
            "misdelivered)\n",
            static_cast<unsigned long long>(o.killSent),
            static_cast<unsigned long long>(o.killReported),
            static_cast<unsigned long long>(o.killSurvived),
            static_cast<unsigned long long>(killLost),
            static_cast<unsigned long long>(o.killArrivals.lost),
            static_cast<unsigned long long>(o.killArrivals.duplicated),
            static_cast<unsigned long long>(o.killArrivals.reordered),
            static_cast<unsigned long long>(o.killArrivals.misdelivered));
    }
    return status;
}

}  // namespace

// Parses, checks the workload, then sets up either a server it starts (one node, a cluster or
// phantoms) or one already running, runs the workload between CPU and memory readings, and prints
// the summary. Exit status: 0 on success, 1 on any exception, 2 for an unknown workload, 3 when
// checked arrivals are not intact.
int main(int argc, char** argv) {
    try {
        Args args = parse(argc, argv);
        static const std::set<std::string> kWorkloads{
            "pairs", "fanout", "handshakes", "idle", "accounts", "cluster", "phantom", "mailbox"};
        // Checked before the workload name, so --help works even with no workload given.
        if (args.flags.contains("--help")) {
            std::cout << kUsage;
            return 0;
        }
        if (!kWorkloads.contains(args.workload)) {
            std::cerr << kUsage;
            return 2;
        }
        // libsodium must be initialised before any key is generated or the crypto floor is
        // measured.
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
        // The accounts workload starts no server, so it returns before CPU pinning, the descriptor
        // limit and the server binary are set up.
        if (args.workload == "accounts") return runAccountsWorkload(args);
        if (args.values.contains("cpu")) pinSelf(static_cast<int>(args.number("cpu", 0)));
        raiseOpenFileLimit();
        // By default the server binary is looked up next to relay-bench, whatever the current
        // directory.
        const std::string serverBin = args.get(
            "server-bin", (std::filesystem::path(argv[0]).parent_path() / "relay-server").string());
        if (args.workload == "mailbox") return runMailboxWorkload(args, serverBin);

        bench::Settings s;
        s.bodySize = static_cast<std::size_t>(args.number("size", 64));
        // Unlike mailbox and the cluster workloads, these workloads accept short bodies; they are
        // simply not numbered and not checked.
        if (s.bodySize > 1995) throw std::runtime_error("--size is at most 1995");
        s.count = static_cast<std::uint64_t>(
            args.number("count", args.workload == "idle" ? 1000 : 10000));
        s.durationSeconds = std::stod(args.get("duration", "0"));
        s.window = static_cast<std::size_t>(args.number("window", 16));
        s.settleSeconds = std::stod(args.get("settle", "1"));
        s.burst = static_cast<std::uint64_t>(args.number("burst", 0));
        s.progress = !args.flags.contains("--json") && ::isatty(STDERR_FILENO);
        s.acknowledge = args.flags.contains("--acknowledge");
        if (s.acknowledge && args.workload != "pairs" && args.workload != "fanout")
            throw std::runtime_error("--acknowledge is for pairs and fanout");
        // cluster --receivers M: broadcasts across nodes, as fanout does on one.
        bool fanout = args.workload == "fanout" ||
                      (args.workload == "cluster" && args.values.contains("receivers"));
        // s.senders carries the workload's main size: pairs for pairs and the cluster workloads,
        // receivers for fanout (overriding pairs on cluster --receivers), and clients for
        // handshakes.
        if (args.workload == "pairs" || args.workload == "cluster" || args.workload == "phantom")
            s.senders = static_cast<std::size_t>(args.number("pairs", 100));
        if (fanout) s.senders = static_cast<std::size_t>(args.number("receivers", 100));
        if (args.workload == "handshakes")
            s.senders = static_cast<std::size_t>(args.number("clients", 50));
        // Idle reuses s.count as the number of sessions.
        if (args.workload == "idle")
            s.count =
                static_cast<std::uint64_t>(args.number("sessions", static_cast<long>(s.count)));
        bool clustered = args.workload == "cluster" || args.workload == "phantom";
        // Two identities per pair for pairs and the cluster workloads without --receivers;
        // otherwise s.senders + 1, the extra one being the broadcaster. --pairs 100 needs 200,
        // fanout --receivers 100 needs 101.
        std::size_t identitiesNeeded =
            (args.workload == "pairs" || clustered) && !fanout ? 2 * s.senders : s.senders + 1;

        // The HTTP load needs the web port that the bench opens on its own server, and runs only
        // beside pairs or fanout.
        if (args.values.contains("http-load") &&
            (args.values.contains("server") || (args.workload != "pairs" && !fanout)))
            throw std::runtime_error("--http-load is for pairs and fanout on the bench's server");
        std::uint16_t webPort = 0;
        std::vector<relay::Identity> ids;
        std::optional<bench::OwnServer> own;
        std::optional<bench::BenchCluster> cluster;
        std::optional<bench::PhantomPeers> phantoms;
        std::vector<Watched> watched;
        relay::ServerAddress address =
            relay::ServerAddress::parse(args.get("server", "127.0.0.1:8081"));
        if (!args.values.contains("server")) {
            // A server the bench starts is given every identity as an existing account, so no
            // proof of work is needed.
            for (std::size_t i = 0; i < identitiesNeeded; ++i)
                ids.push_back(relay::Identity::generate());
            bench::Launch launch;
            for (auto& id : ids) launch.accounts.push_back(id.publicKey);
            launch.binary = serverBin;
            launch.cpu = static_cast<int>(args.number("server-cpu", -1));
            launch.log = args.get("server-log");
            launch.tables = bench::readTables(args.get("server-options"));
            // --mailbox only turns the mailbox on with the server's other defaults, unlike the
            // mailbox workload, which sets its own bounds.
            if (args.flags.contains("--mailbox")) {
                if (launch.tables.find("[mailbox]") != std::string::npos)
                    throw std::runtime_error("--mailbox and a [mailbox] in --server-options");
                launch.tables += "\n[mailbox]\nenabled = true\n";
            }
            // An unset --transport reads as "tcp" in the first test and passes.
            if (args.get("transport", "tcp") != "tcp" && args.get("transport") != "websocket")
                throw std::runtime_error("--transport is tcp or websocket");
            // The web port is opened for WebSocket sessions and for the HTTP load, on a free
            // loopback port.
            if (args.get("transport") == "websocket" || args.values.contains("http-load")) {
                webPort = freeTcpPort();
                // Setting bench::webSocketPort is what switches the sessions to WebSocket; with
                // HTTP load alone they stay on TCP.
                if (args.get("transport") == "websocket") bench::webSocketPort = webPort;
                // A given --web-root is made absolute against the bench's own working directory;
                // the default "web" is passed as it is.
                const std::string root =
                    args.values.contains("web-root")
                        ? std::filesystem::absolute(args.get("web-root")).string()
                        : "web";
                launch.tables += "\n[websocket]\nlisten = \"127.0.0.1:" + std::to_string(webPort) +
                                 "\"\nweb_root = \"" + root + "\"\n";
            }
            if (clustered) {
                // The cluster keys come from a fresh identity local to this block, and the launch
                // refers to them through a pointer.
                relay::Identity keys = relay::Identity::generate();
                launch.keys = &keys;
                setUpCluster(args, s, ids, launch, cluster, phantoms, watched);
            } else {
                // A single server: its key is read from the server itself, and it is the only
                // watched process.
                own.emplace(launch);
                s.serverKey = own->key();
                watched.emplace_back("server", own->pid(), true);
            }
        } else {
            // The cluster workloads need processes they start themselves, including nats-server.
            if (clustered)
                throw std::runtime_error("the cluster workloads start their own servers");
            // A running server's key comes from --server-key in hex or else from its configuration
            // file.
            s.serverKey = args.values.contains("server-key")
                              ? relay::serverKeyFromHex(args.get("server-key"))
                              : relay::serverKeyFromConfig(args.get("server-config"));
            // Without a positive --server-pid nothing is watched, so CPU and memory are reported
            // as not measured.
            auto serverPid = static_cast<pid_t>(args.number("server-pid", -1));
            if (serverPid > 0) watched.emplace_back("server", serverPid, true);
            // Only pairs reads identities from a file and registers the missing ones with proof of
            // work; the other workloads use identities generated fresh for this run.
            if (args.workload == "pairs") {
                ids = registeredIdentities(args.get("identities", "bench-identities.txt"),
                                           identitiesNeeded, address, s.serverKey);
            } else {
                for (std::size_t i = 0; i < identitiesNeeded; ++i)
                    ids.push_back(relay::Identity::generate());
            }
        }
        s.server = {boost::asio::ip::make_address(address.host), address.port};

        bench::CryptoFloor floor = bench::measureFloor(s.bodySize);
        // Builds a callback for a Watched member: when the workload calls it, usage is read for
        // every watched process and stored in that member. This lets a workload take the before
        // and after readings at the moments it chooses.
        auto mark = [&](std::optional<bench::ProcessUsage> Watched::*into) {
            return [&watched, into] {
                for (Watched& w : watched) w.*into = bench::readUsage(w.pid);
            };
        };

        // Started before the workload so the requests run alongside it; stopped right after, so
        // its counts cover about the same span.
        std::optional<bench::HttpLoad> http;
        if (args.values.contains("http-load")) {
            http.emplace(webPort, args.get("http-path", "/"),
                         static_cast<std::size_t>(args.number("http-load", 1)),
                         std::stod(args.get("http-rate", "0")));
        }
        bench::Outcome outcome;
        double floorPerOp = 0;
        // The floor per delivery: for fanout one seal per delivery plus one open per broadcast
        // shared among the M receivers (seal + open/100 with 100 receivers); for pairs one open
        // and one seal; for handshakes one handshake; idle has no floor.
        if (fanout) {
            outcome = bench::runFanout(s, ids, mark(&Watched::before), mark(&Watched::after));
            floorPerOp = floor.sealSeconds + floor.openSeconds / static_cast<double>(s.senders);
        } else if (args.workload == "pairs" || clustered) {
            outcome = bench::runPairs(s, ids, mark(&Watched::before), mark(&Watched::after));
            floorPerOp = floor.openSeconds + floor.sealSeconds;
        } else if (args.workload == "handshakes") {
            outcome = bench::runHandshakes(s, mark(&Watched::before), mark(&Watched::after));
            floorPerOp = floor.handshakeSeconds;
        } else {
            outcome = bench::runIdle(s, mark(&Watched::before), mark(&Watched::after),
                                     mark(&Watched::afterBurst));
        }

        if (http) http->stop();
        std::sort(outcome.latenciesMicros.begin(), outcome.latenciesMicros.end());
        // Measured only if there is at least one watched process and every one was read both
        // before and after, so a partial reading never mixes into the sums.
        bool measured =
            !watched.empty() && std::all_of(watched.begin(), watched.end(),
                                            [](const Watched& w) { return w.before && w.after; });
        // One process's CPU seconds over the operations; 0 when not measured or when there were no
        // operations.
        auto perOp = [&](const Watched& w) {
            return measured && outcome.operations > 0
                       ? (w.after->cpuSeconds - w.before->cpuSeconds) /
                             static_cast<double>(outcome.operations)
                       : 0.0;
        };
        // The relays' cost, summed over the nodes of a cluster.
        double cpuPerOp = 0, rssBefore = 0, rssAfter = 0, rssAfterBurst = 0;
        bool burstMeasured = measured;
        // Sums over the relay nodes only, so a cluster's cost per delivery covers both nodes and
        // leaves nats-server out.
        for (const Watched& w : watched) {
            if (!w.relay || !measured) continue;
            cpuPerOp += perOp(w);
            rssBefore += static_cast<double>(w.before->rssBytes);
            rssAfter += static_cast<double>(w.after->rssBytes);
            if (w.afterBurst) {
                rssAfterBurst += static_cast<double>(w.afterBurst->rssBytes);
            } else {
                // A single relay without a reading after the burst means no burst figure is given,
                // instead of a partial sum.
                burstMeasured = false;
            }
        }
        double sessions = static_cast<double>(outcome.sessions);
        // The growth in resident memory spread over the sessions: 52428800 bytes more for 10000
        // sessions gives about 5243 bytes each.
        double memoryPerSession =
            measured && outcome.sessions > 0 ? (rssAfter - rssBefore) / sessions : 0;
        // Adds the further growth from after the sessions settled to after the burst, per session,
        // on top of the per-session figure.
        double memoryAfterBurst = burstMeasured && outcome.sessions > 0
                                      ? memoryPerSession + (rssAfterBurst - rssAfter) / sessions
                                      : 0;
        double rate =
            outcome.seconds > 0 ? static_cast<double>(outcome.operations) / outcome.seconds : 0;
        double p50 = percentile(outcome.latenciesMicros, 50),
               p99 = percentile(outcome.latenciesMicros, 99),
               p999 = percentile(outcome.latenciesMicros, 99.9),
               pmax = outcome.latenciesMicros.empty() ? 0 : outcome.latenciesMicros.back();

        // Each watched process appears with its own cost; a process without an after reading shows
        // 0 resident bytes.
        if (args.flags.contains("--json")) {
            std::string processes;
            for (const Watched& w : watched) {
                processes += processes.empty() ? "" : ",";
                processes += "{\"name\":\"" + w.name +
                             "\",\"cpu_us_per_op\":" + std::to_string(perOp(w) * 1e6) +
                             ",\"rss_bytes\":" + std::to_string(w.after ? w.after->rssBytes : 0) +
                             "}";
            }
            std::printf(
                "{\"workload\":\"%s\",\"size\":%zu,\"operations\":%llu,\"seconds\":%.3f,\"rate\":%."
                "1f,"
                "\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f,\"max_us\":%.1f,"
                "\"server_cpu_us_per_op\":%.3f,\"floor_us_per_op\":%.3f,\"ratio\":%.3f,"
                "\"seal_us\":%.3f,\"open_us\":%.3f,\"handshake_floor_us\":%.2f,"
                "\"sessions\":%llu,\"server_bytes_per_session\":%.0f,"
                "\"server_bytes_per_session_after_burst\":%.0f,\"processes\":[%s]",
                args.workload.c_str(), s.bodySize,
                static_cast<unsigned long long>(outcome.operations), outcome.seconds, rate, p50,
                p99, p999, pmax, cpuPerOp * 1e6, floorPerOp * 1e6,
                floorPerOp > 0 && measured ? cpuPerOp / floorPerOp : 0.0, floor.sealSeconds * 1e6,
                floor.openSeconds * 1e6, floor.handshakeSeconds * 1e6,
                static_cast<unsigned long long>(outcome.sessions), memoryPerSession,
                memoryAfterBurst, processes.c_str());
            // The arrival counts are included only when bodies were numbered and checked.
            if (outcome.checked) {
                std::printf(
                    ",\"lost\":%llu,\"duplicated\":%llu,\"reordered\":%llu,"
                    "\"misdelivered\":%llu",
                    static_cast<unsigned long long>(outcome.lost),
                    static_cast<unsigned long long>(outcome.duplicated),
                    static_cast<unsigned long long>(outcome.reordered),
                    static_cast<unsigned long long>(outcome.misdelivered));
            }
            if (http) {
                std::printf(
                    ",\"http_requests\":%llu,\"http_rate\":%.1f,\"http_bytes\":%llu,"
                    "\"http_failures\":%llu",
                    static_cast<unsigned long long>(http->requests()),
                    static_cast<double>(http->requests()) / http->seconds(),
                    static_cast<unsigned long long>(http->bytes()),
                    static_cast<unsigned long long>(http->failures()));
            }
            std::printf("}\n");
            // The same status rule as the text output at the end of main.
            return outcome.checked && !outcome.intact() ? 3 : 0;
        }
        std::printf("workload     %s, %zu-byte bodies\n", args.workload.c_str(), s.bodySize);
        // Idle has no operations or latencies to show, so it prints sessions and memory only.
        if (args.workload == "idle") {
            std::printf("sessions     %llu\n", static_cast<unsigned long long>(outcome.sessions));
            if (measured)
                std::printf("memory       %.0f bytes per session (server RSS)\n", memoryPerSession);
            // Only positive when the burst was run and measured on every relay, so the line is
            // left out otherwise.
            if (memoryAfterBurst > 0) {
                std::printf(
                    "after burst  %.0f bytes per session once %llu broadcasts of %zu "
                    "bytes have drained (%+.0f)\n",
                    memoryAfterBurst, static_cast<unsigned long long>(s.burst), s.bodySize,
                    memoryAfterBurst - memoryPerSession);
            }
            return 0;
        }
        std::printf("operations   %llu in %.2f s: %.0f per second\n",
                    static_cast<unsigned long long>(outcome.operations), outcome.seconds, rate);
        std::printf("latency      p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", p50, p99,
                    p999, pmax);
        std::printf("crypto floor %.3f us per %s (seal %.3f us, open %.3f us, handshake %.1f us)\n",
                    floorPerOp * 1e6, args.workload == "handshakes" ? "handshake" : "delivery",
                    floor.sealSeconds * 1e6, floor.openSeconds * 1e6, floor.handshakeSeconds * 1e6);
        if (measured) {
            std::printf("server cpu   %.3f us per %s: %.2f x the floor\n", cpuPerOp * 1e6,
                        args.workload == "handshakes" ? "handshake" : "delivery",
                        cpuPerOp / floorPerOp);
            // The cluster workloads also list each process on its own, nats-server included;
            // `after` is present here because `measured` required it.
            if (clustered) {
                for (const Watched& w : watched) {
                    std::printf("  %-11s %.3f us per delivery, %.1f MB resident\n", w.name.c_str(),
                                perOp(w) * 1e6,
                                static_cast<double>(w.after->rssBytes) / (1024.0 * 1024.0));
                }
            }
        } else {
            std::printf(
                "server cpu   not measured (give --server-pid to measure a running server)\n");
        }
        if (outcome.checked) {
            std::printf(
                "arrivals     %llu lost, %llu duplicated, %llu reordered, %llu misdelivered\n",
                static_cast<unsigned long long>(outcome.lost),
                static_cast<unsigned long long>(outcome.duplicated),
                static_cast<unsigned long long>(outcome.reordered),
                static_cast<unsigned long long>(outcome.misdelivered));
        }
        if (http) {
            std::printf("http load    %llu requests, %.0f per second, %.1f MB/s, %llu failed\n",
                        static_cast<unsigned long long>(http->requests()),
                        static_cast<double>(http->requests()) / http->seconds(),
                        static_cast<double>(http->bytes()) / http->seconds() / 1e6,
                        static_cast<unsigned long long>(http->failures()));
        }
        // Only the phantom workload creates phantoms; the counts show how many messages they
        // forwarded and how many they could not open.
        if (phantoms) {
            std::printf("phantoms     %llu messages handed back, %llu that did not open\n",
                        static_cast<unsigned long long>(phantoms->relayed()),
                        static_cast<unsigned long long>(phantoms->unopened()));
        }
        return outcome.checked && !outcome.intact() ? 3 : 0;
    } catch (const std::exception& error) {
        std::cerr << "relay-bench: " << error.what() << "\n";
        return 1;
    }
}
