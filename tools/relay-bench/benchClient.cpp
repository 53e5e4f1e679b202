#include "benchClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <stdexcept>

#include "network/client/frameReader.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace bench {

asio::awaitable<std::unique_ptr<Session>> connect(tcp::endpoint server,
                                                  const relay::Identity& identity,
                                                  const PublicKey& serverKey, actions action) {
    relay::PreparedRequest request = relay::prepareRequest(identity, serverKey, action);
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
    for (;;) {
        std::size_t n =
            co_await session.socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        reader.feed({chunk.data(), n});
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
