/*
 * Gives tools a blocking client: ServerAddress names the server, Socket owns a connected TCP
 * descriptor with blocking reads and writes, and Connection performs the handshake and then
 * exchanges sealed frames. open() finishes the handshake before any frame moves: it writes the
 * prepared request, reads the fixed-size reply, derives session keys from it and hands them to a
 * Channel. After that, send() seals through the Channel and writes, while receive() gathers bytes
 * into chunk_, splits them with a FrameReader and opens each frame. An AcknowledgePacer, updated
 * by both receive() and acknowledge(), paces acknowledgements.
 */
#include "clientlib/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/fdio.h"
#include "core/cryptography/transport.h"

namespace relay {
namespace {

// What is left of a wait that ends at `deadline`; zero once it has passed.
std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

// Splits at the last colon: "relay:9000" gives host "relay" and port 9000, and "relay" alone keeps
// the default port. An empty port, trailing characters, 0 or anything above 65535 is an error.
ServerAddress ServerAddress::parse(const std::string& text) {
    ServerAddress address;
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        address.host = text;
        return address;
    }
    address.host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    char* end = nullptr;
    unsigned long value = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value == 0 || value > 65535) {
        throw ClientError("bad server address '" + text + "': expected host:port");
    }
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

// Resolves IPv4 stream addresses only and tries each in turn, keeping the first that connects;
// when none does, the error quotes the errno of the last attempt.
Socket Socket::connect(const ServerAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(address.port);
    if (int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw ClientError("cannot resolve " + address.host + ": " + ::gai_strerror(rc));
    }
    int lastError = 0;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the descriptor out of any program started with exec.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            ::freeaddrinfo(found);
            // TCP_NODELAY sends each small frame at once instead of holding it back to merge with
            // later ones.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return Socket(fd);
        }
        lastError = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw ClientError("cannot reach the server at " + address.host + ":" + port + ": " +
                      std::strerror(lastError));
}

// The moved-from Socket is left with -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes the descriptor this Socket held before taking the other's; the self-check keeps a
// self-move from closing its own descriptor.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

void Socket::writeAll(std::span<const unsigned char> bytes) {
    if (!::writeAll(fd_, bytes, Descriptor::socket)) {
        throw ClientError(std::string("connection lost while sending: ") + std::strerror(errno));
    }
}

// Loops until `out` is full, since recv may return fewer bytes than asked; interrupted calls are
// retried, and a reset counts as the peer closing rather than as an error.
bool Socket::readExact(std::span<unsigned char> out) {
    while (!out.empty()) {
        ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return false;
            throw ClientError(std::string("connection lost: ") + std::strerror(errno));
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for readability with poll first, so the recv below does not block; the timeout bounds the
// wait, not the whole call.
std::optional<std::size_t> Socket::readSome(std::span<unsigned char> out,
                                            std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::nullopt;
    ssize_t n;
    do {
        n = ::recv(fd_, out.data(), out.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A reset is reported as 0, like an orderly close, so callers see both as the end of the
        // connection.
        if (errno == ECONNRESET) return 0;
        throw ClientError(std::string("connection lost: ") + std::strerror(errno));
    }
    return static_cast<std::size_t>(n);
}

// Only the sending direction ends; the server's frames can still be read afterwards.
void Socket::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

// Each request gets a fresh key exchange, returned with its bytes because the same one is needed
// to open the reply. Only REGISTER pays for a proof of work.
PreparedRequest prepareRequest(const Identity& identity, const PublicKey& serverKey, actions action,
                               const ProofProgress& progress) {
    PreparedRequest prepared;
    prepared.kx = KeyExchange::generate();
    Initial initial = makeInitial(identity, prepared.kx.publicKey, action);
    if (action == actions::REGISTER) findProofOfWork(initial, 0, progress);
    prepared.bytes = sealRequest(signInitial(initial, identity), serverKey);
    return prepared;
}

Connection Connection::open(const ServerAddress& address, const Identity& identity,
                            const PublicKey& serverKey, actions action,
                            const ProofProgress& progress) {
    // The proof comes first: the server gives a connection only so long to send its request.
    PreparedRequest request = prepareRequest(identity, serverKey, action, progress);
    return open(address, request, serverKey);
}

// Order matters: connect, write the whole request, read exactly one reply of ReplyBytes' size,
// open it with the server key and this request's key exchange, then derive session keys from the
// key the reply carries.
Connection Connection::open(const ServerAddress& address, const PreparedRequest& request,
                            const PublicKey& serverKey) {
    Socket socket = Socket::connect(address);
    socket.writeAll(request.bytes);
    ReplyBytes reply;
    // A close before the whole reply arrives is how a refused request shows up here, hence the
    // hints in the message.
    if (!socket.readExact(reply)) {
        throw ClientError(
            "the server closed the connection during the handshake (is the identity "
            "registered? is the server key right?)");
    }
    auto response = openReply(reply, serverKey, request.kx);
    if (!response) throw ClientError("the server's reply does not open: wrong server key?");
    SessionKeys keys;
    if (!deriveClientSessionKeys(keys, request.kx, response->pubkey)) {
        throw ClientError("the server sent an unusable key-exchange key");
    }
    // Building the Connection builds its Channel, which copies the keys and wipes `keys`.
    return Connection(std::move(socket), keys, *response);
}

Connection::Connection(Socket socket, SessionKeys& keys, const Response& response)
    : socket_(std::move(socket)), channel_(keys), response_(response) {}

void Connection::send(typeOfMessage type, const PublicKey& key,
                      std::span<const unsigned char> body) {
    // Refused before sealing, so no nonce is spent: header, body and tag together must fit
    // kMaxFrameBodySize, so the largest body is that limit less the header and tag sizes.
    if (kPacketHeaderSize + body.size() + kTagSize > kMaxFrameBodySize) {
        throw ClientError("message too long: at most " +
                          std::to_string(kMaxFrameBodySize - kPacketHeaderSize - kTagSize) +
                          " bytes fit one frame");
    }
    socket_.writeAll(channel_.sealFrame(type, key, body));
    // Counted once written: a PERSONAL refused here never reached the server.
    if (type == typeOfMessage::PERSONAL) ++personalsSent_;
}

// Tells the pacer which count went out; from then on acknowledgeDue() reports when the next one is
// owed.
void Connection::acknowledge(std::uint64_t count) {
    send(typeOfMessage::ACKNOWLEDGE, PublicKey{}, acknowledgeBody(count));
    pacer_.sent(count);
    acknowledging_ = true;
}

std::optional<std::chrono::steady_clock::time_point> Connection::acknowledgeDue() const {
    if (!acknowledging_) return std::nullopt;
    return pacer_.due();
}

// The no-argument acknowledge() sends every RECIVED handed out so far.
void Connection::acknowledgeIfDue() {
    auto due = acknowledgeDue();
    if (due && *due <= std::chrono::steady_clock::now()) acknowledge();
}

// personalsSent_ already includes this message, so the first PERSONAL returns 1.
std::uint64_t Connection::sendPersonal(const PublicKey& to, std::span<const unsigned char> body) {
    send(typeOfMessage::PERSONAL, to, body);
    return personalsSent_;
}

void Connection::sendBroadcast(std::span<const unsigned char> body) {
    send(typeOfMessage::BROADCAST, PublicKey{}, body);
}

void Connection::close(std::chrono::milliseconds timeout) {
    socket_.shutdownWrite();
    // Closing with unread frames in our buffer would reset the connection, and a reset can
    // make the server drop what we sent last; its end of stream says it has read it all.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // What arrives is read into this buffer and dropped; the loop ends when the deadline passes,
    // nothing arrives in the time left, or end of stream (0) arrives.
    unsigned char chunk[16 * 1024];
    for (;;) {
        auto left = timeLeft(deadline);
        if (left.count() == 0) return;
        auto n = socket_.readSome(chunk, left);
        if (!n || *n == 0) return;
    }
}

// One deadline covers every read, so several partial reads together still wait at most `timeout`.
// Buffered bytes are checked for a whole frame before reading more, because one read may bring
// several frames.
Connection::Received Connection::receive(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::span<const unsigned char> body;
        switch (reader_.next(body)) {
            case FrameReader::Status::frame: {
                auto packet = channel_.openFrame(body);
                // A frame that does not open is handed to the caller rather than thrown; openFrame
                // has already spent its nonce.
                if (!packet) return {Event::undecodable, {}, {}};
                if (packet->type == typeOfMessage::STATUS) {
                    auto status = parseStatus(packet->publicKey, packet->data);
                    if (!status) return {Event::undecodable, std::move(*packet), {}};
                    return {Event::status, std::move(*packet), *status};
                }
                if (packet->type == typeOfMessage::RECIVED) {
                    // Counted when handed out, so receivedCount() and acknowledge() cover exactly
                    // what callers have seen.
                    pacer_.received(std::chrono::steady_clock::now());
                }
                return {Event::packet, std::move(*packet), {}};
            }
            case FrameReader::Status::tooLarge:
                throw ClientError("the server sent a frame over " +
                                  std::to_string(kMaxFrameBodySize) + " bytes");
            case FrameReader::Status::incomplete:
                break;
        }
        // Runs before readSome refills chunk_, since what reader_ holds points into chunk_ until
        // the next read.
        reader_.keepRest();
        auto n = socket_.readSome(chunk_, timeLeft(deadline));
        if (!n) return {Event::timeout, {}, {}};
        // Zero means the server closed its side, or reset it, which readSome reports the same way.
        if (*n == 0) return {Event::closed, {}, {}};
        reader_.feed({chunk_.data(), *n});
    }
}

}  // namespace relay
