/*
 * Benchmark client that connects to the relay over plain TCP or, when webSocketPort is nonzero,
 * through a WebSocket upgrade on that port. Either way it sends a prepared request, reads a
 * fixed-size reply, opens it with the server key, and derives session keys into the session's
 * channel. send wraps bytes in a masked binary frame on WebSocket sessions. receive reads, strips
 * WebSocket framing, splits relay frames with FrameReader, opens each one, and passes it to the
 * callback. After startAcknowledging, receive also drops STATUS packets and sends paced
 * acknowledgements.
 */
#include "benchClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/websocket.hpp>

#include <array>
#include <stdexcept>

#include "network/client/frameReader.h"
#include "network/web/webSocketFrames.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace bench {

namespace {

// Masking keys need not be secret here: the server only unmasks.
std::array<unsigned char, 4> nextMaskKey() {
    // An xorshift step with shifts 13, 17 and 5 from a nonzero seed. The state is one static
    // shared by every session in the process.
    static std::uint32_t state = 0x9e3779b9;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return {static_cast<unsigned char>(state), static_cast<unsigned char>(state >> 8),
            static_cast<unsigned char>(state >> 16), static_cast<unsigned char>(state >> 24)};
}

asio::awaitable<std::unique_ptr<Session>> connectWeb(tcp::endpoint server,
                                                     const relay::PreparedRequest& request,
                                                     const PublicKey& serverKey) {
    namespace websocket = boost::beast::websocket;
    tcp::socket socket(co_await asio::this_coro::executor);
    // The connection goes to the server's address on webSocketPort, not to the endpoint's own
    // port.
    co_await socket.async_connect({server.address(), webSocketPort}, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    {
        // The server says nothing after its 101 until the request, so nothing is left in
        // Beast's buffer when the socket is taken back.
        websocket::stream<tcp::socket> ws(std::move(socket));
        co_await ws.async_handshake(server.address().to_string(), "/relay", asio::use_awaitable);
        // The Beast stream is used only for the upgrade. Afterwards the raw socket is taken back,
        // and frames are written and read by hand.
        socket = std::move(ws.next_layer());
    }
    auto session = std::make_unique<Session>(std::move(socket));
    session->webSocket = true;
    // The request goes through send as one masked binary frame, which is why webSocket is set
    // first.
    co_await send(*session, request.bytes);
    // The reply is one unmasked 76-byte message: a 2-byte header, read exactly, so that what
    // follows it stays for receive().
    std::array<unsigned char, 2 + kReplySize> message;
    co_await asio::async_read(session->socket, asio::buffer(message), asio::use_awaitable);
    webSocket::ClientFrames frames(webSocket::ClientFrames::From::server);
    // decode leaves the payload at the start of message, so the reply is copied from its first
    // bytes. Any result other than a whole reply-sized payload is refused.
    if (frames.decode(message).payload != kReplySize) {
        throw std::runtime_error("handshake reply is not one 76-byte message");
    }
    ReplyBytes reply;
    std::copy_n(message.begin(), reply.size(), reply.begin());
    auto response = relay::openReply(reply, serverKey, request.kx);
    SessionKeys keys;
    if (!response || !relay::deriveClientSessionKeys(keys, request.kx, response->pubkey)) {
        throw std::runtime_error("handshake reply does not open");
    }
    session->channel.emplace(keys);
    co_return session;
}

}  // namespace

asio::awaitable<void> send(Session& session, std::span<const unsigned char> bytes) {
    if (session.webSocket) {
        // outgoing is reused for each send and is cleared so that only this frame is written. It
        // must stay untouched until the write finishes, so sends on one session must not overlap.
        session.outgoing.clear();
        webSocket::appendClientFrame(session.outgoing, webSocket::Opcode::binary, bytes,
                                     nextMaskKey());
        co_await asio::async_write(session.socket, asio::buffer(session.outgoing),
                                   asio::use_awaitable);
    } else {
        co_await asio::async_write(session.socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::use_awaitable);
    }
}

asio::awaitable<std::unique_ptr<Session>> connect(tcp::endpoint server,
                                                  const relay::Identity& identity,
                                                  const PublicKey& serverKey, actions action) {
    relay::PreparedRequest request = relay::prepareRequest(identity, serverKey, action);
    // The global webSocketPort decides the path for every connection.
    if (webSocketPort != 0) co_return co_await connectWeb(server, request, serverKey);
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await asio::async_write(socket, asio::buffer(request.bytes), asio::use_awaitable);
    ReplyBytes reply;
    // Exactly one reply is read, so any bytes after it stay on the socket for receive.
    co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
    auto response = relay::openReply(reply, serverKey, request.kx);
    SessionKeys keys;
    if (!response || !relay::deriveClientSessionKeys(keys, request.kx, response->pubkey)) {
        throw std::runtime_error("handshake reply does not open");
    }
    auto session = std::make_unique<Session>(std::move(socket));
    session->channel.emplace(keys);
    co_return session;
}

asio::awaitable<void> startAcknowledging(Session& session) {
    Bytes frame;
    // An acknowledgement of 0 goes out before the pacer exists. Once the pacer is emplaced,
    // receive counts frames and skips STATUS packets.
    session.channel->appendFrame(frame, typeOfMessage::ACKNOWLEDGE, PublicKey{},
                                 relay::acknowledgeBody(0));
    co_await send(session, frame);
    session.pacer.emplace();
}

asio::awaitable<void> receive(Session& session, std::function<void(Packet&)> onPacket) {
    FrameReader reader;
    // The loop ends only by exception: async_read_some with use_awaitable throws on a read error
    // or end of stream, and bad or closed frames throw below.
    std::array<unsigned char, 64 * 1024> chunk;
    webSocket::ClientFrames frames(webSocket::ClientFrames::From::server);
    for (;;) {
        std::size_t n =
            co_await session.socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        if (session.webSocket) {
            auto decoded = frames.decode({chunk.data(), n});
            if (decoded.ended) throw std::runtime_error("the server closed the WebSocket");
            // decode leaves the WebSocket payload at the front of chunk, so n becomes the count of
            // those bytes and only they reach the reader.
            n = decoded.payload;
        }
        reader.feed({chunk.data(), n});
        std::span<const unsigned char> body;
        for (;;) {
            // next yields whole frames until it reports incomplete, and a frame over the reader's
            // limit ends the session.
            FrameReader::Status status = reader.next(body);
            if (status == FrameReader::Status::incomplete) break;
            if (status == FrameReader::Status::tooLarge) {
                throw std::runtime_error("the server sent a frame over the limit");
            }
            auto packet = session.channel->openFrame(body);
            if (!packet) throw std::runtime_error("a frame from the server does not open");
            if (session.pacer) {
                // While pacing, STATUS packets are neither counted nor passed to onPacket.
                if (packet->type == typeOfMessage::STATUS) continue;
                session.pacer->received(std::chrono::steady_clock::now());
            }
            onPacket(*packet);
        }
        reader.keepRest();
        // Checked after each read rather than on a timer of its own: under load reads come
        // far more often than every 100 ms, and what stays uncovered at the end is not
        // measured.
        if (session.pacer) {
            auto due = session.pacer->due();
            // due gives the time the next acknowledgement is owed, if any. Once that time has
            // passed, the count of frames received so far is sent, and sent records it.
            if (due && *due <= std::chrono::steady_clock::now()) {
                Bytes frame;
                const std::uint64_t count = session.pacer->received();
                session.channel->appendFrame(frame, typeOfMessage::ACKNOWLEDGE, PublicKey{},
                                             relay::acknowledgeBody(count));
                co_await send(session, frame);
                session.pacer->sent(count);
            }
        }
    }
}

}  // namespace bench
