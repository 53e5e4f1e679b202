#include "mailbox.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "benchClient.h"

namespace asio = boost::asio;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStored = "relay_mailbox_stored_total";
constexpr const char* kDelivered = "relay_mailbox_delivered_total";

// The WalCheckpointer syncs at most a second after the last commit: the phase's CPU is read
// once that has happened, so that it counts against the messages that caused it.
constexpr auto kCheckpointSettle = std::chrono::milliseconds(1200);
// While storing, the page is read this often: each read costs the server a connection and
// a rendering, inside the measured CPU, so not much more often than the figure needs.
constexpr auto kStorePoll = std::chrono::milliseconds(5);
// Frames gathered into one write by a sender.
constexpr std::uint64_t kSendBatch = 64;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuOf(pid_t pid) {
    auto usage = readUsage(pid);
    return usage ? usage->cpuSeconds : 0;
}

double refusedIn(const std::string& page) {
    double total = 0;
    for (const char* reason : {"full", "disk", "closed"}) {
        std::string series = std::string("relay_mailbox_refused_total{reason=\"") + reason + "\"}";
        total += MetricsReader::sample(page, series).value_or(0);
    }
    return total;
}

// `count` numbered messages from one sender, as fast as its socket takes them.
asio::awaitable<void> sendAll(Session& session, PublicKey to, std::uint32_t index,
                              std::uint64_t count, std::size_t size) {
    Bytes batch;
    for (std::uint64_t sent = 0; sent < count;) {
        batch.clear();
        for (std::uint64_t i = 0; i < kSendBatch && sent < count; ++i, ++sent) {
            session.channel->appendFrame(batch, typeOfMessage::PERSONAL, to,
                                         stampedBody(size, index, sent));
        }
        co_await asio::async_write(session.socket, asio::buffer(batch), asio::use_awaitable);
    }
}

class Phases {
  public:
    Phases(const MailboxSettings& s, const std::vector<relay::Identity>& ids, OwnServer& server,
           const MetricsReader& metrics)
        : s_(s), ids_(ids), server_(server), metrics_(metrics) {}

    MailboxOutcome run() {
        connectSenders();
        store();
        drain(s_.senders * s_.count, o_.arrivals, false);
        if (sendersUp_ && s_.probes > 0) probe();
        if (sendersUp_ && s_.killBurst > 0) killAfterBurst();
        closeSenders();
        return std::move(o_);
    }

  private:
    const relay::Identity& recipientOf(std::size_t sender) const {
        return ids_[s_.senders + sender % s_.recipients];
    }
    const relay::Identity& probeRecipient() const { return ids_[s_.senders + s_.recipients]; }

    // Runs the loop until `done`, failing with what a coroutine threw.
    template <typename Done>
    void runUntil(Done done) {
        while (!done()) {
            loop_.run_one_for(std::chrono::milliseconds(100));
            if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        }
    }
    auto onEnd() {
        return [this](std::exception_ptr e) {
            if (e && !closing_) failure_ = e;
        };
    }

    void connectSenders() {
        senders_.resize(s_.senders);
        std::size_t up = 0;
        for (std::size_t p = 0; p < s_.senders; ++p) {
            asio::co_spawn(
                loop_,
                [this, p, &up]() -> asio::awaitable<void> {
                    senders_[p] =
                        co_await connect(s_.server, ids_[p], server_.key(), actions::LOGIN);
                    ++up;
                },
                onEnd());
        }
        runUntil([&] { return up == s_.senders; });
        sendersUp_ = true;
    }

    void closeSenders() {
        closing_ = true;
        for (auto& session : senders_) {
            boost::system::error_code ignored;
            if (session) session->socket.close(ignored);
        }
        loop_.restart();
        loop_.poll();
        sendersUp_ = false;
    }

    // Every sender writes `count` messages; true once they have all been written.
    void spawnSenders(std::uint64_t count, std::size_t& done) {
        for (std::size_t p = 0; p < s_.senders; ++p) {
            asio::co_spawn(loop_,
                           sendAll(*senders_[p], recipientOf(p).publicKey,
                                   static_cast<std::uint32_t>(p), count, s_.bodySize),
                           [this, &done](std::exception_ptr e) {
                               ++done;
                               if (e && !closing_) failure_ = e;
                           });
        }
    }

    void store() {
        const double storedBefore = metrics_.value(kStored);
        const std::uint64_t total = s_.senders * s_.count;
        o_.sent = total;
        loop_.restart();
        std::size_t sendersDone = 0;
        const pid_t pid = server_.pid();
        const double cpuBefore = cpuOf(pid);
        const auto started = Clock::now();
        spawnSenders(s_.count, sendersDone);
        // The senders write from their own thread while this one watches the count.
        std::thread writer([this] { loop_.run(); });
        double settled = -1;
        auto lastChange = Clock::now();
        auto lastProgress = Clock::now();
        for (;;) {
            std::this_thread::sleep_for(kStorePoll);
            std::string page = metrics_.page();
            ++o_.scrapes;
            o_.stored = static_cast<std::uint64_t>(
                MetricsReader::sample(page, kStored).value_or(0) - storedBefore);
            o_.refused = static_cast<std::uint64_t>(refusedIn(page));
            const double now = static_cast<double>(o_.stored + o_.refused);
            o_.storeSeconds = secondsSince(started);
            if (o_.stored + o_.refused >= total) break;
            if (now != settled) {
                settled = now;
                lastChange = Clock::now();
            } else if (secondsSince(lastChange) > s_.stallSeconds) {
                break;
            }
            if (s_.progress && secondsSince(lastProgress) > 0.5) {
                lastProgress = Clock::now();
                std::fprintf(stderr, "\rstored %llu of %llu   ",
                             static_cast<unsigned long long>(o_.stored),
                             static_cast<unsigned long long>(total));
            }
        }
        const bool stalled = o_.stored + o_.refused < total;
        if (stalled) {
            // The server stopped taking them: the senders' writes would never end.
            asio::post(loop_, [this] {
                closing_ = true;
                for (auto& session : senders_) {
                    boost::system::error_code ignored;
                    session->socket.close(ignored);
                }
            });
        }
        writer.join();
        if (stalled) sendersUp_ = false;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (auto usage = readUsage(pid)) o_.rssAfterStoring = usage->rssBytes;
        std::this_thread::sleep_for(kCheckpointSettle);
        o_.storeCpuSeconds = cpuOf(pid) - cpuBefore;
        if (s_.progress) std::fprintf(stderr, "\n");
    }

    // The recipients log in and take what waits for them until `expected` have arrived or
    // nothing has for the stall limit. After a kill, nothing says how many will: they
    // take what comes until a second passes without any once the first has come.
    void drain(std::uint64_t expected, ArrivalCounts& counts, bool afterKill) {
        loop_.restart();
        closing_ = false;
        const pid_t pid = server_.pid();
        const double cpuBefore = cpuOf(pid);
        const double deliveredBefore = metrics_.value(kDelivered);
        // Shared with the recipients' coroutines, which may outlive this call if one is
        // still connecting when it gives up.
        struct State {
            std::vector<Arrivals> arrivals;
            std::vector<std::unique_ptr<Session>> recipients;
            std::uint64_t arrived = 0;
            Clock::time_point last;
        };
        auto state = std::make_shared<State>();
        state->arrivals.resize(s_.senders);
        state->recipients.resize(s_.recipients);
        const auto started = Clock::now();
        state->last = started;
        for (std::size_t r = 0; r < s_.recipients; ++r) {
            asio::co_spawn(
                loop_,
                [this, state, r, &counts]() -> asio::awaitable<void> {
                    auto session = co_await connect(s_.server, ids_[s_.senders + r], server_.key(),
                                                    actions::LOGIN);
                    Session& recipient = *(state->recipients[r] = std::move(session));
                    // A plain pointer: GCC 12 can destroy a temporary in a co_await expression
                    // twice, which a shared_ptr in the callback would not survive. The outer
                    // lambda's copy keeps the state alive meanwhile.
                    State* st = state.get();
                    co_await receive(recipient, [this, st, r, &counts](Packet& packet) {
                        st->last = Clock::now();
                        const std::uint32_t from = senderOf(packet.data);
                        if (packet.type != typeOfMessage::RECIVED ||
                            packet.data.size() < kCheckedBodySize || from >= s_.senders ||
                            from % s_.recipients != r || packet.publicKey != ids_[from].publicKey) {
                            ++counts.misdelivered;
                            return;
                        }
                        if (st->arrivals[from].arrived(packet.data, from, counts)) ++st->arrived;
                    });
                },
                onEnd());
        }
        runUntil([&] {
            if (!afterKill && state->arrived >= expected) return true;
            // A restarted server may take a while to open its file: the first message gets
            // the stall limit, the rest a second each.
            const double quiet = afterKill && state->arrived > 0 ? 1.0 : s_.stallSeconds;
            return std::chrono::duration<double>(Clock::now() - state->last).count() > quiet;
        });
        const std::uint64_t arrived = state->arrived;
        const double drainSeconds = std::chrono::duration<double>(state->last - started).count();
        if (afterKill) {
            o_.killSurvived = arrived;
            // Per sender, what survived must be its first messages: a gap is a message lost
            // before one that was kept.
            for (const Arrivals& a : state->arrivals) counts.lost += a.end() - a.seen();
        } else {
            o_.drained = arrived;
            o_.drainSeconds = drainSeconds;
            counts.lost += expected - std::min(expected, arrived);
            // Removed once acknowledged: the delivery's cost includes the removal's commit.
            auto lastChange = Clock::now();
            double removed = 0;
            while (removed < static_cast<double>(arrived) &&
                   secondsSince(lastChange) < s_.stallSeconds) {
                std::this_thread::sleep_for(kStorePoll);
                double now = metrics_.value(kDelivered) - deliveredBefore;
                if (now != removed) lastChange = Clock::now();
                removed = now;
            }
            o_.removedSeconds = secondsSince(started);
            std::this_thread::sleep_for(kCheckpointSettle);
            o_.drainCpuSeconds = cpuOf(pid) - cpuBefore;
        }
        closing_ = true;
        for (auto& session : state->recipients) {
            boost::system::error_code ignored;
            if (session) session->socket.close(ignored);
        }
        loop_.restart();
        loop_.poll();
    }

    // Single messages at a low rate to the probe recipient, each timed until the stored
    // count shows it. The loop is idle: the first sender's socket is written directly.
    void probe() {
        Session& sender = *senders_[0];
        double stored = metrics_.value(kStored);
        for (std::size_t i = 0; i < s_.probes; ++i) {
            Bytes frame =
                sender.channel->sealFrame(typeOfMessage::PERSONAL, probeRecipient().publicKey,
                                          stampedBody(s_.bodySize, 0, i));
            const auto sent = Clock::now();
            asio::write(sender.socket, asio::buffer(frame));
            auto missed = sent;  // the start of the last read that did not show it
            for (;;) {
                const auto before = Clock::now();
                const double now = metrics_.value(kStored);
                const auto after = Clock::now();
                o_.scrapeMicros.push_back(
                    std::chrono::duration<double, std::micro>(after - before).count());
                if (now > stored) {
                    stored = now;
                    // Counted after the last read that missed it began, before this one ended.
                    o_.commitMicros.push_back(
                        std::chrono::duration<double, std::micro>(after - sent).count());
                    o_.commitAfterMicros.push_back(
                        std::chrono::duration<double, std::micro>(missed - sent).count());
                    break;
                }
                missed = before;
                if (std::chrono::duration<double>(after - sent).count() > s_.stallSeconds) {
                    throw std::runtime_error("a probe was not stored within the stall limit");
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(s_.pollSeconds));
            }
            std::this_thread::sleep_until(sent +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(s_.probeGapSeconds)));
        }
    }

    // A burst, SIGKILL as soon as the stored count shows half of it, a restart, and the
    // recipients' logins: what was reported stored must all come back, each sender's
    // survivors a run from its first message; the rest, taken by TCP but not yet
    // committed, is lost.
    void killAfterBurst() {
        const double storedBefore = metrics_.value(kStored);
        o_.killSent = s_.senders * s_.killBurst;
        loop_.restart();
        std::size_t sendersDone = 0;
        spawnSenders(s_.killBurst, sendersDone);
        runUntil([&] { return sendersDone == s_.senders; });
        const double half = storedBefore + static_cast<double>(o_.killSent) / 2;
        const auto written = Clock::now();
        double stored = metrics_.value(kStored);
        while (stored < half && secondsSince(written) < s_.stallSeconds)
            stored = metrics_.value(kStored);
        o_.killReported = static_cast<std::uint64_t>(stored - storedBefore);
        server_.kill();
        o_.killed = true;
        closeSenders();
        server_.restart();
        drain(o_.killSent, o_.killArrivals, true);
    }

    const MailboxSettings& s_;
    const std::vector<relay::Identity>& ids_;
    OwnServer& server_;
    const MetricsReader& metrics_;
    MailboxOutcome o_;
    asio::io_context loop_;
    std::vector<std::unique_ptr<Session>> senders_;
    bool sendersUp_ = false;
    bool closing_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::uint64_t mailboxMessagesPerAccount(const MailboxSettings& s) {
    const std::uint64_t sendersEach = (s.senders + s.recipients - 1) / s.recipients;
    return std::max<std::uint64_t>({sendersEach * s.count, sendersEach * s.killBurst,
                                    static_cast<std::uint64_t>(s.probes), 1});
}

MailboxOutcome runMailbox(const MailboxSettings& s, const std::vector<relay::Identity>& ids,
                          OwnServer& server, const MetricsReader& metrics) {
    if (s.senders == 0 || s.recipients == 0) throw std::runtime_error("no senders or recipients");
    if (ids.size() < s.senders + s.recipients + 1) throw std::runtime_error("too few identities");
    return Phases(s, ids, server, metrics).run();
}

}  // namespace bench
