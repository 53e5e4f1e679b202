/*
 * Drives the benchmark workloads from one io_context on the calling thread. connectAll opens
 * sessions as coroutines and pumps the loop until all are up. Each workload then spawns sender
 * coroutines (sendLoop) and receiver coroutines whose callbacks count deliveries into a shared
 * Run. A Flow couples the two: each delivery raises its delivered count and cancels its wake
 * timer, and that is how a sendLoop blocked on a full window resumes. The loop is pumped until the
 * workload's completion test holds, and finish then times the run, calls the end mark, closes the
 * sockets and stops the loop.
 */
#include "workloads.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <boost/asio/redirect_error.hpp>

#include "benchClient.h"

namespace asio = boost::asio;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// One sender's flow control: at most `window` messages sent and not yet delivered.
struct Flow {
    // The timer is parked at time_point::max so it never fires by itself; a waiting sender resumes
    // only when a delivery cancels it.
    explicit Flow(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
    // sent minus delivered is the number in flight; both only grow, so that difference never
    // underflows while delivered stays at or below sent.
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    asio::steady_timer wake;
};

// Shared by every coroutine of one workload; all of them run on `loop` on this thread, so the
// plain counters need no locking.
struct Run {
    asio::io_context loop;
    Outcome outcome;
    std::uint64_t expected = 0;
    bool sendingDone = false;
    Clock::time_point started;
    // lastProgress throttles the progress line; lastDelivery is what runUntil measures a stall
    // from.
    Clock::time_point lastProgress;
    Clock::time_point lastDelivery;
    // Points at the caller's Settings, or in runIdle's burst at a local copy; it must outlive
    // every coroutine using it.
    const Settings* settings = nullptr;

    // Records one delivery with its latency in microseconds and counts it in operations. At most
    // every 500 ms the progress line is rewritten in place via \r; for example, 12000 deliveries 3
    // s after start prints 12000 done, 4000/s.
    void delivered(double latency) {
        lastDelivery = Clock::now();
        outcome.latenciesMicros.push_back(latency);
        ++outcome.operations;
        if (settings->progress && Clock::now() - lastProgress > std::chrono::milliseconds(500)) {
            lastProgress = Clock::now();
            double seconds = std::chrono::duration<double>(lastProgress - started).count();
            std::fprintf(stderr, "\r%llu done, %.0f/s   ",
                         static_cast<unsigned long long>(outcome.operations),
                         static_cast<double>(outcome.operations) / seconds);
        }
    }
    // With a duration set, time alone decides and count is ignored; otherwise a sender stops at
    // `count` messages, so sent never exceeds count.
    bool stopSending(std::uint64_t sent) const {
        if (settings->durationSeconds > 0) {
            return Clock::now() - started >
                   std::chrono::duration<double>(settings->durationSeconds);
        }
        return sent >= settings->count;
    }
};

// Keeps up to `window` messages in flight. It fills a batch with as many frames as the window
// allows, writes it in one send, and sleeps on the flow's timer when the window is full. Each body
// is stamped with the sender index and its sequence number (flow.sent). Example: window 16 with 26
// sent and 10 delivered makes it wait; one more delivery lets exactly one frame go.
asio::awaitable<void> sendLoop(Run& run, Session& session, Flow& flow, typeOfMessage type,
                               PublicKey to, std::size_t window, std::uint32_t index = 0) {
    Bytes batch;
    while (!run.stopSending(flow.sent)) {
        if (flow.sent - flow.delivered >= window) {
            boost::system::error_code ec;
            flow.wake.expires_at(Clock::time_point::max());
            // The cancellation error is swallowed by redirect_error; continue re-checks the window
            // instead of assuming there is room.
            co_await flow.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        batch.clear();
        while (flow.sent - flow.delivered < window && !run.stopSending(flow.sent)) {
            session.channel->appendFrame(batch, type, to,
                                         stampedBody(run.settings->bodySize, index, flow.sent));
            ++flow.sent;
        }
        // The batch is reused, so it is only cleared for new frames after this write has
        // completed.
        co_await send(session, batch);
    }
}

// Connects every identity in `who` concurrently, to `at` when given or else to the settings'
// server, and with acknowledge set starts acknowledging before counting a session done. A failed
// connect rethrows out of run_one and so out of this function. Sessions keep the order of `who`,
// which the workloads rely on to match sender p with receiver p.
std::vector<std::unique_ptr<Session>> connectAll(Run& run, const Settings& s,
                                                 const std::vector<const relay::Identity*>& who,
                                                 actions action,
                                                 std::optional<asio::ip::tcp::endpoint> at = {}) {
    // Presized so each coroutine fills its own slot whatever order the connects finish in.
    std::vector<std::unique_ptr<Session>> sessions(who.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < who.size(); ++i) {
        asio::co_spawn(
            run.loop,
            [&, i]() -> asio::awaitable<void> {
                sessions[i] = co_await connect(at.value_or(s.server), *who[i], s.serverKey, action);
                if (s.acknowledge) co_await startAcknowledging(*sessions[i]);
                ++done;
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    while (done < who.size()) run.loop.run_one();
    // Running out of work stopped the loop; the traffic to come needs it again.
    run.loop.restart();
    return sessions;
}

void finish(Run& run, Mark& end, std::vector<std::unique_ptr<Session>>& sessions) {
    // The time is taken before the end mark runs, so the mark's own cost is not in the measured
    // span.
    run.outcome.seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
    end();
    if (run.settings->progress) std::fprintf(stderr, "\n");
    // Closing the sockets cancels their pending reads; stopping the loop leaves no handler to run
    // afterwards.
    for (auto& session : sessions) {
        boost::system::error_code ignored;
        session->tcp().close(ignored);
    }
    run.loop.stop();
}

// Runs the loop until `done`, or, with a stall limit, until nothing has arrived for that
// long.
template <typename Done>
void runUntil(Run& run, const Settings& s, Done done) {
    auto stall = std::chrono::duration<double>(s.stallSeconds);
    while (!done()) {
        if (s.stallSeconds <= 0) {
            run.loop.run_one();
            continue;
        }
        // With a stall limit the loop runs in 100 ms slices, so the stall is checked even when
        // nothing arrives; returning here leaves done false and the caller counts what never came.
        run.loop.run_one_for(std::chrono::milliseconds(100));
        if (Clock::now() - run.lastDelivery > stall) return;
    }
}

}  // namespace

// ids holds pairs: sender p is ids[2p] and its receiver ids[2p+1], so it needs at least 2*senders
// entries. Sender p sends PERSONAL messages to its receiver or to addressTo[p]. Receiver p's
// callback credits sender p's flow, so each pair's window is opened only by its own deliveries.
Outcome runPairs(const Settings& s, const std::vector<relay::Identity>& ids, Mark start, Mark end) {
    Run run;
    run.settings = &s;
    std::vector<const relay::Identity*> senderIds, receiverIds;
    for (std::size_t p = 0; p < s.senders; ++p) {
        senderIds.push_back(&ids[2 * p]);
        receiverIds.push_back(&ids[2 * p + 1]);
    }
    // Receivers first: on another node, their accounts' interest must be on the bus before
    // the first message is.
    auto receivers =
        connectAll(run, s, receiverIds, actions::LOGIN, s.receiverServer.value_or(s.server));
    auto senders = connectAll(run, s, senderIds, actions::LOGIN);
    // A fixed 100 ms allowance for the other node to learn of the receivers before traffic begins.
    if (s.receiverServer) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.outcome.sessions = senders.size() + receivers.size();
    // Below kCheckedBodySize every packet counts as a delivery, with no per-message accounting.
    run.outcome.checked = s.bodySize >= kCheckedBodySize;

    // Held by unique_ptr so each Flow keeps its address while coroutines hold references to it as
    // the vector grows.
    std::vector<std::unique_ptr<Flow>> flows;
    std::vector<Arrivals> arrivals(s.senders);
    for (std::size_t p = 0; p < s.senders; ++p)
        flows.push_back(std::make_unique<Flow>(run.loop.get_executor()));
    start();
    run.started = run.lastProgress = run.lastDelivery = Clock::now();
    std::size_t sendersDone = 0;
    for (std::size_t p = 0; p < s.senders; ++p) {
        Flow& flow = *flows[p];
        auto index = static_cast<std::uint32_t>(p);
        // When addressTo is not empty it must have an entry for every sender.
        PublicKey to = s.addressTo.empty() ? ids[2 * p + 1].publicKey : s.addressTo[p];
        asio::co_spawn(
            run.loop,
            sendLoop(run, *senders[p], flow, typeOfMessage::PERSONAL, to, s.window, index),
            [&](std::exception_ptr e) {
                // Counted whether the sender ended normally or by an exception; the exception then
                // propagates out of the loop's run call.
                ++sendersDone;
                if (e) std::rethrow_exception(e);
            });
        // Their STATUS packets must be read, or they would fill the senders' queues.
        if (s.acknowledge)
            asio::co_spawn(run.loop, receive(*senders[p], [](Packet&) {}), asio::detached);
        asio::co_spawn(run.loop,
                       receive(*receivers[p],
                               [&, index](Packet& packet) {
                                   // When checked, a packet that Arrivals does not accept is
                                   // neither counted as a delivery nor allowed to open the window.
                                   if (run.outcome.checked &&
                                       !arrivals[index].arrived(packet.data, index, run.outcome))
                                       return;
                                   run.delivered(latencyOf(packet.data));
                                   ++flow.delivered;
                                   // Wakes the sender if it waits on a full window; with no wait
                                   // pending the cancel does nothing.
                                   flow.wake.cancel();
                               }),
                       asio::detached);
    }
    // Done once every sender has stopped and everything it sent has arrived.
    runUntil(run, s, [&] {
        if (sendersDone < s.senders) return false;
        for (auto& flow : flows) {
            if (flow->delivered != flow->sent) return false;
        }
        return true;
    });
    // Zero unless runUntil returned on a stall.
    for (auto& flow : flows) run.outcome.lost += flow->sent - flow->delivered;
    // Merged so that finish closes every session, receivers included.
    for (auto& session : receivers) senders.push_back(std::move(session));
    finish(run, end, senders);
    return run.outcome;
}

// ids[0] broadcasts and ids[1..senders] receive, so ids needs senders+1 entries; after the merge,
// sessions[0] is the broadcaster and sessions[r] is receiver r. A message frees a place in the
// window only once every receiver has it, which receipts tracks by sequence number.
Outcome runFanout(const Settings& s, const std::vector<relay::Identity>& ids, Mark start,
                  Mark end) {
    Run run;
    run.settings = &s;
    std::vector<const relay::Identity*> receiverIds;
    for (std::size_t i = 1; i <= s.senders; ++i) receiverIds.push_back(&ids[i]);
    // Receivers first, as in runPairs.
    auto receivers =
        connectAll(run, s, receiverIds, actions::IRCCSERVER, s.receiverServer.value_or(s.server));
    auto sessions = connectAll(run, s, {&ids[0]}, actions::IRCCSERVER);
    if (s.receiverServer) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& session : receivers) sessions.push_back(std::move(session));
    run.outcome.sessions = sessions.size();
    run.outcome.checked = s.bodySize >= kCheckedBodySize;

    Flow flow(run.loop.get_executor());
    std::vector<std::uint32_t> receipts;  // per message: receivers that have it
    start();
    run.started = run.lastProgress = run.lastDelivery = Clock::now();
    bool senderDone = false;
    asio::co_spawn(
        run.loop,
        sendLoop(run, *sessions[0], flow, typeOfMessage::BROADCAST, PublicKey{}, s.window),
        [&](std::exception_ptr e) {
            senderDone = true;
            if (e) std::rethrow_exception(e);
        });
    // Without checking, a receiver's n-th packet is taken as message n; with checking, Arrivals
    // supplies the number.
    std::vector<std::uint64_t> nextSeq(sessions.size(), 0);
    std::vector<Arrivals> arrivals(sessions.size());
    for (std::size_t r = 1; r < sessions.size(); ++r) {
        asio::co_spawn(run.loop,
                       receive(*sessions[r],
                               [&, r](Packet& packet) {
                                   std::uint64_t seq = nextSeq[r]++;
                                   if (run.outcome.checked) {
                                       auto numbered =
                                           arrivals[r].arrived(packet.data, 0, run.outcome);
                                       if (!numbered) return;
                                       seq = *numbered;
                                   }
                                   run.delivered(latencyOf(packet.data));
                                   // receipts grows on demand to the highest sequence seen. With 3
                                   // receivers, message 5 frees its window place only when
                                   // receipts[5] reaches 3.
                                   if (receipts.size() <= seq) receipts.resize(seq + 1, 0);
                                   if (++receipts[seq] == s.senders) {
                                       ++flow.delivered;
                                       flow.wake.cancel();
                                   }
                               }),
                       asio::detached);
    }
    runUntil(run, s, [&] { return senderDone && flow.delivered == flow.sent; });
    // Lost is the expected copies (sent × receivers) minus the accepted deliveries; it is not set
    // here without checking.
    if (run.outcome.checked) run.outcome.lost = flow.sent * s.senders - run.outcome.operations;
    finish(run, end, sessions);
    return run.outcome;
}

// `senders` coroutines take handshakes from one shared counter until count have begun, so count
// handshakes are split across at most `senders` concurrent connects. Each connect's duration is
// recorded as a latency. One identity serves every connect, and each session is dropped at the end
// of its loop turn.
Outcome runHandshakes(const Settings& s, Mark start, Mark end) {
    Run run;
    run.settings = &s;
    relay::Identity identity = relay::Identity::generate();
    std::uint64_t begun = 0, finished = 0;
    start();
    run.started = run.lastProgress = Clock::now();
    for (std::size_t c = 0; c < s.senders; ++c) {
        asio::co_spawn(
            run.loop,
            [&]() -> asio::awaitable<void> {
                while (begun < s.count) {
                    ++begun;
                    auto t0 = Clock::now();
                    auto session =
                        co_await connect(s.server, identity, s.serverKey, actions::IRCCSERVER);
                    run.delivered(
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    ++finished;
                }
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    while (finished < s.count) run.loop.run_one();
    std::vector<std::unique_ptr<Session>> none;
    finish(run, end, none);
    return run.outcome;
}

// `before` runs before any session opens and `measure` runs once all are up and settleSeconds have
// passed, so the two marks bracket opening and holding them idle. Every session uses the same
// identity.
Outcome runIdle(const Settings& s, Mark before, Mark measure, Mark afterBurst) {
    Run run;
    run.settings = &s;
    before();
    relay::Identity identity = relay::Identity::generate();
    std::vector<const relay::Identity*> who(s.count, &identity);
    std::vector<std::unique_ptr<Session>> sessions;
    // In slices, so the server's accept queue is never the limit.
    for (std::size_t at = 0; at < who.size(); at += 200) {
        std::vector<const relay::Identity*> slice(who.begin() + at,
                                                  who.begin() + std::min(who.size(), at + 200));
        for (auto& session : connectAll(run, s, slice, actions::IRCCSERVER))
            sessions.push_back(std::move(session));
    }
    // Here an operation is one open session.
    run.outcome.sessions = run.outcome.operations = sessions.size();
    std::this_thread::sleep_for(std::chrono::duration<double>(s.settleSeconds));
    measure();
    // Without a burst, or with no second session to receive it, the run ends after measuring.
    if (s.burst == 0 || sessions.size() < 2) return run.outcome;

    // All at once, so the queues fill as far as the burst takes them.
    Settings burst = s;
    // The copy's count makes stopSending end the broadcaster after `burst` messages. The window
    // equals burst because this run never raises flow.delivered, so a smaller window would block
    // the sender forever.
    burst.count = s.burst;
    run.settings = &burst;
    Flow flow(run.loop.get_executor());
    std::vector<std::uint64_t> received(sessions.size(), 0);
    std::uint64_t done = 0;
    bool senderDone = false;
    asio::co_spawn(run.loop,
                   sendLoop(run, *sessions[0], flow, typeOfMessage::BROADCAST, PublicKey{},
                            static_cast<std::size_t>(s.burst)),
                   [&](std::exception_ptr e) {
                       senderDone = true;
                       if (e) std::rethrow_exception(e);
                   });
    for (std::size_t r = 1; r < sessions.size(); ++r) {
        asio::co_spawn(run.loop,
                       receive(*sessions[r],
                               [&, r](Packet&) {
                                   // done counts the receivers that have had every message of the
                                   // burst.
                                   if (++received[r] == s.burst) ++done;
                               }),
                       asio::detached);
    }
    while (!(senderDone && done == sessions.size() - 1)) run.loop.run_one();
    // The server gives freed memory back every few seconds once a burst has drained.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(s.settleSeconds, 5.0)));
    afterBurst();
    return run.outcome;
}

}  // namespace bench
