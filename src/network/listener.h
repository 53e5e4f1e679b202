#pragma once
// The accept loop on the server's one listening socket.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>

// After an accept fails for lack of resources, wait this long before accepting again,
// so that a full descriptor table does not turn into a busy loop.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Accept failures that say nothing about the listening socket itself: the process is
// out of something, or the peer went away before we got to it.
bool isTransientAcceptError(const boost::system::error_code& ec);

// Lets the process open as many connections as the hard limit allows.
void raiseOpenFileLimit();

boost::asio::awaitable<void> listener(std::uint16_t port);
