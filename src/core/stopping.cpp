/*
 * Waits on the loop for SIGTERM or SIGINT, then closes the listeners, puts PersonalDelivery into
 * its stopping mode and ends every session through ServerState. It then polls the mailbox's
 * in-flight count every kCommitLook until it reaches zero, a second signal comes, or kStopWithin
 * has passed since the first. Last, it logs what was handed over and stops the loop.
 */
#include "core/stopping.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <memory>
#include <string>

#include "common/diag.h"
#include "core/mailbox.h"
#include "core/personalDelivery.h"
#include "core/serverState.h"

namespace asio = boost::asio;

namespace {

constexpr auto kCommitLook = std::chrono::milliseconds(10);

const char* signalName(int signal) {
    // Only SIGTERM and SIGINT are in the set, so any signal that is not SIGINT is SIGTERM.
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

asio::awaitable<void> stopOnSignal(asio::io_context& loop, std::function<void()> stopAccepting) {
    asio::signal_set signals(loop, SIGTERM, SIGINT);
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::deferred));
    // An error here means the wait was cancelled or failed, not that a signal came: nothing is
    // stopped.
    if (ec) co_return;
    // Taken at the first signal, so ending the sessions counts against kStopWithin too.
    const auto until = std::chrono::steady_clock::now() + kStopWithin;

    stopAccepting();
    PersonalDelivery& delivery = PersonalDelivery::getInstance();
    delivery.beginStopping();
    ServerState::getInstance().endAll();
    // A second signal while the mailbox commits ends the wait.
    // Shared: the handler may outlive this frame once the loop has stopped.
    auto again = std::make_shared<bool>(false);
    signals.async_wait([again](const boost::system::error_code& error, int) {
        if (!error) *again = true;
    });
    asio::steady_timer timer(loop);
    while (Mailbox::keepsInFlight() > 0 && !*again && std::chrono::steady_clock::now() < until) {
        timer.expires_after(kCommitLook);
        co_await timer.async_wait(asio::as_tuple(asio::deferred));
    }
    // Cancelling leaves the second handler with an error, so `again` stays as it was.
    signals.cancel();
    const PersonalDelivery::Handed& handed = delivery.handedWhileStopping();
    // Unanswered is what is left: 10 handed, 7 kept and 1 refused leaves 2 unanswered.
    diag::err(std::string("stopping on ") + signalName(signal) + ": " +
              std::to_string(handed.total) + " unconfirmed messages handed to the mailbox, " +
              std::to_string(handed.kept) + " kept, " + std::to_string(handed.refused) +
              " refused, " + std::to_string(handed.total - handed.kept - handed.refused) +
              " unanswered\n");
    loop.stop();
}
