/*
 * Reads a socket's remote endpoint for diagnostics, and falls back to the last known name or a
 * placeholder when the system no longer reports it.
 */
#include "core/endpoint.h"

void refreshPeerName(const boost::asio::ip::tcp::socket& socket, PeerName& known) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return;
    known.address = endpoint.address().to_string(ec);
    if (ec) known.address = "unknown";
    known.port = std::to_string(endpoint.port());
}

std::string endpointText(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    std::string address = endpoint.address().to_string(ec);
    if (ec) return "unknown";
    // Brackets keep the IPv6 colons apart from the port, as in [::1]:443.
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}
