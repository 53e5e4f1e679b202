#pragma once
// The peer's address for diagnostic lines. Once the peer has reset the connection the
// system may no longer report it; the lines then show the last address known, or a placeholder.

#include <boost/asio/ip/tcp.hpp>

#include <string>

struct PeerName {
    std::string address = "unknown";
    std::string port = "unknown";
};

// Reads the peer's endpoint now; on failure keeps what `known` already holds.
void refreshPeerName(const boost::asio::ip::tcp::socket& socket, PeerName& known);

// "address:port", with an IPv6 address in square brackets.
std::string endpointText(const boost::asio::ip::tcp::socket& socket);
