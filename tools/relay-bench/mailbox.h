#pragma once
// The mailbox workload: senders write to accounts that are registered but not logged in, so
// that every message goes to the mailbox's file; then the recipients log in and drain it.
// It measures how fast messages are stored and drained and what each costs the server,
// how long a message takes from its sender to a commit, and what a SIGKILL right after a
// burst leaves of it.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <vector>

#include "clientlib/identity.h"
#include "metricsReader.h"
#include "numbered.h"
#include "serverControl.h"

namespace bench {

struct MailboxSettings {
    boost::asio::ip::tcp::endpoint server;
    std::size_t bodySize = 64;
    std::size_t senders = 10;
    std::size_t recipients = 10;  // sender p writes to recipient p % recipients
    std::uint64_t count = 10000;  // messages per sender
    std::size_t probes = 200;     // single messages timed from send to commit
    double probeGapSeconds = 0.02;
    double pollSeconds = 0.001;      // how often a probe reads the metrics
    std::uint64_t killBurst = 1000;  // messages per sender before the SIGKILL; 0: no kill
    double stallSeconds = 5;         // give up after this long without progress
    bool progress = false;
};

// How many a recipient may be sent over the whole run, for [mailbox]'s bounds.
std::uint64_t mailboxMessagesPerAccount(const MailboxSettings& s);

struct MailboxOutcome {
    // Storing: from the first send until relay_mailbox_stored_total has them all.
    std::uint64_t sent = 0;
    std::uint64_t stored = 0;
    std::uint64_t refused = 0;
    double storeSeconds = 0;
    double storeCpuSeconds = 0;  // the server's, until its checkpoint after the last commit
    std::uint64_t scrapes = 0;   // metrics pages read while storing, counted in that CPU
    std::uint64_t rssAfterStoring = 0;

    // Draining: from the first login until the last stored message has arrived, and until
    // relay_mailbox_delivered_total has them all (removed from the file).
    std::uint64_t drained = 0;
    double drainSeconds = 0;
    double removedSeconds = 0;
    double drainCpuSeconds = 0;
    ArrivalCounts arrivals;

    // Probes: microseconds from a single message's send until the metrics show it stored:
    // at most until the read that shows it returned, at least until the last read that did
    // not show it began.
    std::vector<double> commitMicros;
    std::vector<double> commitAfterMicros;
    std::vector<double> scrapeMicros;  // how long one scrape takes

    // The SIGKILL: messages sent in the burst, reported stored before the kill, and found
    // at the logins after the restart.
    bool killed = false;
    std::uint64_t killSent = 0;
    std::uint64_t killReported = 0;
    std::uint64_t killSurvived = 0;
    ArrivalCounts killArrivals;  // `lost`: gaps, a message missing before one that survived

    bool intact() const {
        return stored == sent && refused == 0 && arrivals.intact() && killArrivals.intact() &&
               killSurvived >= killReported;
    }
};

// ids: the senders, then the recipients, then one more recipient for the probes; all
// registered with `server`, none logged in. `metrics` reads `server`'s page.
MailboxOutcome runMailbox(const MailboxSettings& s, const std::vector<relay::Identity>& ids,
                          OwnServer& server, const MetricsReader& metrics);

}  // namespace bench
