#pragma once
// With a mailbox, SIGTERM and SIGINT stop the server without losing a message: no new
// session starts, every personal message not yet confirmed goes to the mailbox, and the loop
// ends once the mailbox has committed them all (or after kStopWithin). Without a mailbox the
// signals keep their default action.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

constexpr std::chrono::seconds kStopWithin{9};

// `stopAccepting` closes the listeners, first of all.
boost::asio::awaitable<void> stopOnSignal(boost::asio::io_context& loop,
                                          std::function<void()> stopAccepting);
