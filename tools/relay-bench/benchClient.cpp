#include "benchClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <stdexcept>

#include "network/client/frameReader.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace bench {

namespace {

asio::awaitable<std::unique_ptr<Session>> connectWeb(tcp::endpoint server,
                                                     const relay::PreparedRequest& request,
                                                     const PublicKey& serverKey) {
    namespace websocket = boost::beast::websocket;
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({server.address(), webSocketPort}, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    auto session = std::make_unique<Session>(tcp::socket(socket.get_executor()));
    session->ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    websocket::stream<tcp::socket>& ws = *session->ws;
    ws.binary(true);
    co_await ws.async_handshake(server.address().to_string(), "/relay", asio::use_awaitable);
    co_await ws.async_write(asio::buffer(request.bytes), asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    ReplyBytes reply;
    if (buffer.size() != reply.size()) throw std::runtime_error("handshake reply is not 76 bytes");
    asio::buffer_copy(asio::buffer(reply), buffer.data());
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
    if (session.ws) {
        co_await session.ws->async_write(asio::buffer(bytes.data(), bytes.size()),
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
    if (webSocketPort != 0) co_return co_await connectWeb(server, request, serverKey);
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await asio::async_write(socket, asio::buffer(request.bytes), asio::use_awaitable);
    ReplyBytes reply;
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

asio::awaitable<void> receive(Session& session, std::function<void(Packet&)> onPacket) {
    FrameReader reader;
    std::array<unsigned char, 64 * 1024> chunk;
    boost::beast::flat_buffer message;
    for (;;) {
        if (session.ws) {
            message.clear();
            co_await session.ws->async_read(message, asio::use_awaitable);
            reader.feed({static_cast<const unsigned char*>(message.data().data()), message.size()});
        } else {
            std::size_t n =
                co_await session.socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
            reader.feed({chunk.data(), n});
        }
        std::span<const unsigned char> body;
        for (;;) {
            FrameReader::Status status = reader.next(body);
            if (status == FrameReader::Status::incomplete) break;
            if (status == FrameReader::Status::tooLarge) {
                throw std::runtime_error("the server sent a frame over the limit");
            }
            auto packet = session.channel->openFrame(body);
            if (!packet) throw std::runtime_error("a frame from the server does not open");
            onPacket(*packet);
        }
        reader.keepRest();
    }
}

}  // namespace bench
