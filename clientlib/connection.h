#pragma once
// A blocking connection to a relay server: handshake, then frames. For tools and tests;
// the load generator drives the same protocol steps on its own event loop.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "clientlib/channel.h"
#include "clientlib/delivery.h"
#include "clientlib/handshake.h"
#include "clientlib/identity.h"
#include "core/cryptography/records.h"
#include "network/client/frameReader.h"

namespace relay {

struct ServerAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8081;
    static ServerAddress parse(const std::string& text);  // "host:port" or "host"
};

// An open TCP connection, before or after the handshake. Throws ClientError.
class Socket {
  public:
    static Socket connect(const ServerAddress& address);
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();

    void writeAll(std::span<const unsigned char> bytes);
    // False when the peer closed the connection before `out` was filled.
    bool readExact(std::span<unsigned char> out);
    // Up to out.size() bytes; 0 when closed; nullopt when nothing came within `timeout`.
    std::optional<std::size_t> readSome(std::span<unsigned char> out,
                                        std::chrono::milliseconds timeout);
    void shutdownWrite();
    int fd() const { return fd_; }

  private:
    explicit Socket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The request for `action`, proof included for a registration.
struct PreparedRequest {
    KeyExchange kx;
    RequestBytes bytes{};
};
PreparedRequest prepareRequest(const Identity& identity, const PublicKey& serverKey, actions action,
                               const ProofProgress& progress = {});

class Connection {
  public:
    // Connects, sends the request and completes the handshake.
    static Connection open(const ServerAddress& address, const Identity& identity,
                           const PublicKey& serverKey, actions action,
                           const ProofProgress& progress = {});
    static Connection open(const ServerAddress& address, const PreparedRequest& request,
                           const PublicKey& serverKey);

    // The PERSONAL's ordinal on this session, from 1: what a STATUS about it names.
    std::uint64_t sendPersonal(const PublicKey& to, std::span<const unsigned char> body);
    void sendBroadcast(std::span<const unsigned char> body);
    void send(typeOfMessage type, const PublicKey& key, std::span<const unsigned char> body);
    void sendRaw(std::span<const unsigned char> bytes) { socket_.writeAll(bytes); }

    // packet: anything but a STATUS (a message arrives as RECIVED); status: a STATUS, in
    // `status`; undecodable: a frame that does not open, or a STATUS that does not parse.
    enum class Event { packet, status, undecodable, timeout, closed };
    struct Received {
        Event event = Event::timeout;
        Packet packet;
        DeliveryStatus status;
    };
    // The next frame from the server, waiting at most `timeout`.
    Received receive(std::chrono::milliseconds timeout);

    // Sends ACKNOWLEDGE with `count`, or with every RECIVED receive() has handed out: call it
    // once they are handled. After the first one, even of 0, the session's messages count as
    // delivered only once a count covers them.
    void acknowledge(std::uint64_t count);
    void acknowledge() { acknowledge(pacer_.received()); }
    // RECIVED packets receive() has handed out since the reply.
    std::uint64_t receivedCount() const { return pacer_.received(); }
    // When the count is next owed (see AcknowledgePacer); empty until the first
    // acknowledge() and while the last count covers everything.
    std::optional<std::chrono::steady_clock::time_point> acknowledgeDue() const;
    // Sends the count when it is owed by now.
    void acknowledgeIfDue();

    // Ends the session gracefully: no more frames from us, then wait (at most `timeout`)
    // until the server has read everything and closed its side.
    void close(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Channel& channel() { return channel_; }
    Socket& socket() { return socket_; }
    const Response& response() const { return response_; }

  private:
    Connection(Socket socket, SessionKeys& keys, const Response& response);

    Socket socket_;
    Channel channel_;
    Response response_;
    FrameReader reader_;
    AcknowledgePacer pacer_;
    bool acknowledging_ = false;
    std::uint64_t personalsSent_ = 0;
    // Frames handed out by reader_ point into this until the next read.
    std::array<unsigned char, 16 * 1024> chunk_;
};

}  // namespace relay
