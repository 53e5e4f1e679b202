/*
 * Starts the relay. It first handles the informational arguments, reads or creates the
 * configuration and loads the accounts. It then runs one Asio loop on the main thread with the
 * listener, the memory-return task and the optional services: a local mailbox or a cluster node,
 * signal handling, metrics and the web client. The limits and the inbox attach to the loop before
 * any service starts. Whether the loop returns or throws, sessions are removed first, then the
 * cluster node and the mailbox are stopped and diagnostics detached, all before the loop itself is
 * destroyed; helper threads stop last.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sodium.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "cluster/clusterNode.h"
#include "common/diag.h"
#include "common/hex.h"
#include "common/loopThread.h"
#include "common/processExit.h"
#include "core/Configuration.h"
#include "core/account/Account.h"
#include "core/connectionLimits.h"
#include "core/inbox.h"
#include "core/memoryBudget.h"
#include "core/memoryReturn.h"
#include "core/metrics.h"
#include "core/options.h"
#include "core/serverState.h"
#include "core/stopping.h"
#include "mailbox/mailboxStore.h"
#include "network/listener.h"
#include "network/metricsServer.h"
#include "network/web/webServer.h"

namespace {

constexpr std::uint16_t kPort = 8081;

constexpr std::string_view kHelp =
    "usage: relay-server [--help | --version | --check]\n"
    "\n"
    "Runs the relay on TCP port 8081 with its state in the working directory:\n"
    "  configuration.toml  identity keys ([keys]), created on first start; optional tables\n"
    "                      [metrics] listen = \"127.0.0.1:9108\" and [log] dumps = false;\n"
    "                      [websocket] listen = \"127.0.0.1:8080\" serves the web client\n"
    "  accounts.bin        registered accounts\n"
    "\n"
    "--check reads configuration.toml, prints every problem with its line and exits 255 if\n"
    "there is one (0 otherwise); it reads only that file. Any other argument\n"
    "is ignored.\n";

int checkConfigurationFile() {
    if (sodium_init() == -1) {
        std::cerr << "[TEST] Sodium init failed" << std::endl;
        return 255;
    }
    // reportConfiguration's result becomes the process's exit status.
    return reportConfiguration(inspectConfiguration(), std::cout, std::cerr);
}

// Handles --help, --version and --check; returns only when the server should start. The
// server takes no arguments, so any other is ignored.
void handleArguments(int argc, char** argv) {
    // Only the first argument is examined.
    if (argc < 2) return;
    std::string_view argument = argv[1];
    if (argument == "--help") {
        std::cout << kHelp;
        std::exit(0);
    }
    if (argument == "--version") {
        // RELAY_VERSION is pasted into the literal at compile time, so the build must define it as
        // a string literal.
        std::cout << "relay-server " RELAY_VERSION "\n";
        std::exit(0);
    }
    if (argument == "--check") std::exit(checkConfigurationFile());
}

ServerOptions readOptionsOrExit(const Configuration& configuration) {
    ServerOptions options;
    auto problems = readServerOptions(configuration.table(), options);
    if (!problems.empty()) {
        // Only the first problem is shown before exiting.
        diag::err("[CRITICAL] " + describeProblem(problems.front()) + ", exiting\n");
        diag::exitProcess(-1);
    }
    return options;
}

// Whether the web client's port is open: its sessions are then shown by transport.
bool websocketOn = false;

std::string scrape() {
    metrics::Gauges gauges;
    gauges.websocket = websocketOn;
    ServerState::getInstance().census(gauges);
    gauges.accounts = AccountManager::getInstance().size();
    MemoryBudget& budget = MemoryBudget::instance();
    gauges.budgetUsedBytes = budget.used();
    gauges.budgetLimitBytes = budget.limit();
    gauges.readsPaused = budget.paused();
    gauges.budgetPauses = budget.pauses();
    gauges.connections = ConnectionLimits::instance().connections();
    gauges.handshakesInProgress = ConnectionLimits::instance().handshakes();
    gauges.droppedDumps = diag::droppedDumps();
    gauges.droppedLines = diag::droppedLines();
    gauges.clusterMode = cluster::ClusterNode::active() != nullptr;
    // Mailbox figures are read only while a present mailbox is installed.
    if (Mailbox::current().present()) gauges.mailbox = Mailbox::current().stats();
    return metrics::render(metrics::counters, gauges);
}

std::string hostText(const ListenAddress& where) {
    // An IPv6 address contains colons, so it is bracketed; "::1" on port 8080 gives "[::1]:8080".
    std::string host =
        where.address.find(':') != std::string::npos ? "[" + where.address + "]" : where.address;
    return host + ":" + std::to_string(where.port);
}

std::size_t openFileLimit() {
    rlimit limit{};
    // An unreadable or unlimited descriptor limit becomes SIZE_MAX, which sets no cap from
    // descriptors.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// The protective limits, on whether or not [limits] moves them.
void applyLimits(boost::asio::io_context& loop, const Limits& limits) {
    MemoryBudget& budget = MemoryBudget::instance();
    // An unset value keeps the budget's own limit, and an explicit 0 means no limit at all.
    if (limits.queuedBytes)
        budget.setLimit(*limits.queuedBytes == 0 ? SIZE_MAX : *limits.queuedBytes);
    budget.attach(loop);
    budget.onPaused([] {
        // When the budget pauses reads, the server is given a cutoff of kStallTime before now.
        ServerState::getInstance().relievePressure(std::chrono::steady_clock::now() - kStallTime);
    });
    ConnectionLimits& connections = ConnectionLimits::instance();
    connections.configure(limits.handshakes, limits.connectionsPerAddress, openFileLimit());
    connections.attach(loop);
}

// Outlives every session: their last acknowledgements remove what they delivered.
std::unique_ptr<MailboxStore> mailbox;

void startMailbox(const MailboxOptions& options) {
    if (!options.enabled) return;
    // The constructor starts the writer thread, which opens the file without the loop waiting for
    // it.
    mailbox = std::make_unique<MailboxStore>(options);
    Mailbox::install(mailbox.get());
    diag::out("mailbox: messages for accounts with no live session are kept in " + options.path +
              "\n");
}

void stopMailbox() {
    // The mailbox is uninstalled before it is destroyed, so Mailbox::current never reaches a freed
    // store.
    Mailbox::install(nullptr);
    mailbox.reset();
}

void startOptionalServices(boost::asio::io_context& loop, const ServerOptions& options) {
    // In a cluster the messages are kept in a stream all nodes share, through the node.
    if (!options.cluster) startMailbox(options.mailbox);
    if (options.cluster) {
        try {
            cluster::ClusterNode::start(*options.cluster, options.mailbox, loop);
        } catch (const std::exception& error) {
            diag::err(std::string("[CRITICAL] ") + error.what() + ", exiting\n");
            // A cluster that cannot start ends the process rather than running without its shared
            // store.
            diag::exitProcess(-1);
        }
    }
    // Without a mailbox there is nowhere to hand messages to: the signals keep their
    // default action.
    if (options.mailbox.enabled) {
        boost::asio::co_spawn(loop, stopOnSignal(loop, stopAccepting), boost::asio::detached);
    }
    if (options.metricsListen) {
        boost::asio::co_spawn(
            loop, metricsListener(openMetricsAcceptor(loop, *options.metricsListen), scrape),
            boost::asio::detached);
    }
    if (options.websocket) {
        // This is set before the loop runs, so every scrape sees it.
        websocketOn = true;
        auto site = makeWebSite(*options.websocket,
                                hex::plain({ServerState::getInstance().getPubkey(), 32}));
        boost::asio::co_spawn(loop, reloadOnHangUp(site), boost::asio::detached);
        boost::asio::co_spawn(
            loop, webListener(openWebAcceptor(loop, options.websocket->listen), std::move(site)),
            boost::asio::detached);
        diag::out(std::string("web client at ") +
                  (options.websocket->tlsCert ? "https://" : "http://") +
                  hostText(options.websocket->listen) + "/\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    handleArguments(argc, argv);
    // A reader of standard output that goes away, or a file size limit, must cost a failed
    // write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    if (sodium_init() == -1) {
        std::cerr << "[TEST] Sodium init failed" << std::endl;
        return -1;
    }

    Configuration& configuration = Configuration::getInstance();
    switch (configuration.checkConfiguration()) {
        case Configuration::Status::success:
            diag::out("config checked success\n");
            break;
        case Configuration::Status::noFile:
            diag::out("config checked - no file, creating default config\n");
            configuration.createConfiguration();
            break;
        case Configuration::Status::badValue:
            diag::err("[CRITICAL] Bad value in configuraton, exiting\n");
            diag::exitProcess(-1);
    }
    ServerOptions options = readOptionsOrExit(configuration);
    // The key is wiped only after the options have been read from the configuration.
    configuration.wipeClusterKey();
    diag::setDumps(options.dumps);

    const unsigned char* serverPubkey = ServerState::getInstance().getPubkey();
    AccountManager& accounts = AccountManager::getInstance();
    diag::out("trying load accounts\n");
    // Without its accounts, the server does not start.
    if (!accounts.loadAccounts()) diag::exitProcess(-1);
    diag::out("loaded accounts\n");
    diag::out("server pubkey  " + hex::plain({serverPubkey, 32}) + "\n");

    raiseOpenFileLimit();
    // This thread runs the loop: debug builds check that nothing else touches its state.
    loopThread::claim();
    try {
        // One thread runs the loop and nothing else touches it: told so, Asio takes no locks
        // and never wakes the reactor for work posted from the loop itself.
        auto loop = std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
        diag::attach(*loop);
        Inbox::instance().attach(*loop);
        try {
            applyLimits(*loop, options.limits);
            startOptionalServices(*loop, options);
            ListenOn listenOn;
            // In a cluster, the main listener binds the cluster's address and may share the port
            // with other processes.
            if (options.cluster) {
                listenOn.address = options.cluster->listenAddress;
                listenOn.reusePort = options.cluster->reusePort;
            }
            boost::asio::co_spawn(*loop, listener(kPort, listenOn), boost::asio::detached);
            boost::asio::co_spawn(*loop, memoryReturn(), boost::asio::detached);
            // This returns once the loop runs out of work or is stopped.
            loop->run();
        } catch (...) {
            // Sessions own sockets of this loop: release them before the loop goes away.
            ServerState::getInstance().removeAll();
            cluster::ClusterNode::stop();
            stopMailbox();
            diag::detach();
            loop.reset();
            throw;
        }
        // After these steps, the loop's unique_ptr destroys it at the end of this scope.
        ServerState::getInstance().removeAll();
        cluster::ClusterNode::stop();
        stopMailbox();
        diag::detach();
    } catch (const std::exception& error) {
        // The error is logged, and the process still exits with 0 after its helpers stop.
        diag::out(std::string("error") + error.what() + "\n");
    }
    // processExit::stopHelpers runs on both the normal and the failed path.
    processExit::stopHelpers();
    return 0;
}
