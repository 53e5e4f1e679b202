#pragma once
// GET /metrics over HTTP/1.1, served from the relay's own event loop. Off unless
// configuration.toml has a [metrics] table.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/options.h"

// A scraper gets this long to send its request and take the answer.
constexpr std::chrono::seconds kMetricsRequestTimeout{10};
// Scrapers are few; more connections than this at once are closed unanswered.
constexpr std::size_t kMaxMetricsConnections = 8;

// Binds and listens now, so that a busy port ends start-up with a clear line (status 1).
boost::asio::ip::tcp::acceptor openMetricsAcceptor(boost::asio::io_context& loop,
                                                   const ListenAddress& where);

boost::asio::awaitable<void> metricsListener(boost::asio::ip::tcp::acceptor acceptor,
                                             std::function<std::string()> render);
