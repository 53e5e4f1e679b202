#include "network/client/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "common/scopeExit.h"
#include "core/cryptography/transport.h"
#include "core/endpoint.h"
#include "core/mailbox.h"
#include "core/memoryBudget.h"
#include "core/metrics.h"
#include "core/peers.h"
#include "core/personalDelivery.h"
#include "core/serverState.h"
#include "network/client/frameReader.h"
#include "network/client/packet.h"
#include "network/web/framedWebSocket.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How a session's bytes travel: bare TCP, WebSocket frames the server makes itself on the
// socket, or a wrapped stream (Beast's WebSocket under TLS). Each has its own instantiation
// of the session loops, so that a TCP session's frames hold nothing for the others.
enum class Carrier { tcp, framed, wrapped };

// Shared by every session: each chunk is consumed before the loop suspends again.
std::array<unsigned char, kReadChunkBytes> readChunk;
Bytes plainScratch;
// Sealed batches, written straight from here; shared the same way.
Bytes sealedScratch;

// A count of RECIVED packets the client has handled: what it covers is confirmed. One that
// does not fit is ignored, and the session goes on.
void acknowledged(Session& session, const Packet& packet) {
    DeliveryLedger::Confirmed done;
    if (packet.data.size() != 8 ||
        !session.ledger.acknowledge(loadBigEndian64(packet.data.data()),
                                    std::chrono::steady_clock::now(), done)) {
        ++metrics::counters.acknowledgementsIgnored;
        return;
    }
    ++metrics::counters.acknowledgements;
    session.confirmed(done);
}

void dispatch(Session& session, Packet& packet) {
    switch (packet.type) {
        case typeOfMessage::PERSONAL:
            PersonalDelivery::getInstance().fromSession(session, packet.publicKey,
                                                        std::move(packet.data));
            break;
        case typeOfMessage::BROADCAST:
            Peers::current().publishBroadcast(session.accountKey, packet.data);
            ServerState::getInstance().sendBroadcast(std::move(packet.data), session.sessionId);
            break;
        case typeOfMessage::ACKNOWLEDGE:
            acknowledged(session, packet);
            break;
        default:  // RECIVED from a client, or anything else: dropped after its dump
            // Type 0 is what a plaintext that does not decode gives.
            metrics::counters.drop(packet.type == typeOfMessage{0}
                                       ? metrics::DropReason::undecodable
                                       : metrics::DropReason::unknownType);
            break;
    }
}

void handleFrame(Session& session, std::span<const unsigned char> body) {
    if (plainScratch.capacity() < kMaxFrameBodySize) plainScratch.reserve(kMaxFrameBodySize);
    plainScratch.resize(body.size() >= kTagSize ? body.size() - kTagSize : 0);
    bool opened = openInto(plainScratch.data(), body.data(), body.size(), session.rxCounter.data(),
                           session.rxKey.data());
    // A body that does not open still uses up its nonce, keeping both ends in step.
    advanceCounter(session.rxCounter.data());
    ++metrics::counters.framesReceived;
    metrics::counters.bytesReceived += kFrameLengthSize + body.size();
    if (!opened) {
        diag::outDump({});
        metrics::counters.drop(metrics::DropReason::undecryptable);
        return;
    }
    Packet packet(plainScratch.data(), plainScratch.size());
    diag::outDump(packet.data);
    dispatch(session, packet);
}

// Handles every whole frame in what was read. False when a frame is over the limit.
bool handleChunk(Session& session, FrameReader& reader, std::size_t n) {
    reader.feed({readChunk.data(), n});
    std::span<const unsigned char> body;
    for (;;) {
        FrameReader::Status status = reader.next(body);
        if (status == FrameReader::Status::incomplete) break;
        if (status == FrameReader::Status::tooLarge) return false;  // "Packet too large"
        handleFrame(session, body);
    }
    reader.keepRest();
    return true;
}

// Takes what the socket has, and handles every whole frame in it. False once the session
// is over: end of stream, a broken connection or a frame over the limit.
bool readAvailable(Session& session, FrameReader& reader) {
    boost::system::error_code ec;
    std::size_t n = session.socket.read_some(asio::buffer(readChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;
    return handleChunk(session, reader, n);
}

FramedWebSocket& framedOf(Session& session) {
    return static_cast<FramedWebSocket&>(*session.stream);
}

// The same for WebSocket frames: they are unmasked in the chunk, and only their payload is
// handed on. After the connection's end is decided (a close, or a frame breaking the
// rules), what comes is dropped until the peer closes.
bool readFramedAvailable(Session& session, FrameReader& reader) {
    boost::system::error_code ec;
    std::size_t n = session.socket.read_some(asio::buffer(readChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;
    FramedWebSocket& ws = framedOf(session);
    if (ws.frames().ended()) return true;
    const auto decoded = ws.frames().decode({readChunk.data(), n});
    if (decoded.pinged) ws.pinged();
    // The write loop writes the pong or the closing frame.
    if (decoded.pinged || decoded.ended) session.writeTimer.cancel();
    if (decoded.payload == 0) return true;
    const std::uint64_t before = metrics::counters.bytesReceived;
    const bool more = handleChunk(session, reader, decoded.payload);
    metrics::counters.webBytesReceived += metrics::counters.bytesReceived - before;
    if (!more) {
        // A relay frame over the limit: the WebSocket says so (1009) before the connection
        // ends, and what still comes is dropped meanwhile.
        ws.frames().end(webSocket::closeCode::tooBig);
        session.writeTimer.cancel();
    }
    return true;
}

// The read loop of a session whose bytes come inside a wrapped stream (a WebSocket).
asio::awaitable<void> readWrapped(Session& session, FrameReader& reader) {
    MemoryBudget& budget = MemoryBudget::instance();
    for (;;) {
        if (budget.paused()) co_await budget.waitUntilOpen();
        boost::system::error_code ec;
        std::size_t n = co_await session.stream->readSome(readChunk, ec);
        const std::uint64_t before = metrics::counters.bytesReceived;
        if (ec) co_return;
        const bool more = handleChunk(session, reader, n);
        metrics::counters.webBytesReceived += metrics::counters.bytesReceived - before;
        if (!more) {
            co_await session.stream->close(webSocket::closeCode::tooBig);  // a frame too large
            co_return;
        }
    }
}

// Sessions whose write loop waits for the socket to take a batch while written messages wait
// for confirmation: TCP confirms them meanwhile, so that a connection that then breaks hands
// back no more than its peer's kernel never took. Few at a time; one timer serves them all.
std::vector<std::weak_ptr<Session>> blockedWriters;
bool watchingBlocked = false;
constexpr auto kBlockedLook = std::chrono::milliseconds(50);

asio::awaitable<void> watchBlockedWriters() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!blockedWriters.empty()) {
        timer.expires_after(kBlockedLook);
        co_await timer.async_wait(asio::as_tuple(asio::deferred));
        std::erase_if(blockedWriters, [](const std::weak_ptr<Session>& weak) {
            auto session = weak.lock();
            if (!session || !session->socket.is_open()) return true;
            session->confirmByTcp();
            return false;
        });
    }
    watchingBlocked = false;
}

// While it lives, the session's unconfirmed messages are followed by the shared watch.
class BlockedWriter {
  public:
    explicit BlockedWriter(const std::shared_ptr<Session>& session) : session_(session.get()) {
        if (!session->ledger.unconfirmed()) {
            session_ = nullptr;
            return;
        }
        blockedWriters.push_back(session);
        if (!watchingBlocked) {
            watchingBlocked = true;
            asio::co_spawn(session->socket.get_executor(), watchBlockedWriters(), asio::detached);
        }
    }
    ~BlockedWriter() {
        if (session_ == nullptr) return;
        std::erase_if(blockedWriters, [this](const std::weak_ptr<Session>& weak) {
            auto session = weak.lock();
            return !session || session.get() == session_;
        });
    }
    BlockedWriter(const BlockedWriter&) = delete;
    BlockedWriter& operator=(const BlockedWriter&) = delete;

  private:
    const Session* session_;
};

// Writes a sealed batch through the wrapped stream, one message per frame. The batch is
// copied out of the shared buffer first, since other sessions seal into it meanwhile; the
// copy counts against the memory budget while it exists. Returns the bytes the TCP stream
// carried for it (under TLS, a count it carried at least), and nothing when the write failed.
asio::awaitable<std::optional<std::uint64_t>> writeWrapped(Session& session, const Bytes& batch) {
    MemoryBudget& budget = MemoryBudget::instance();
    Bytes own(batch);
    budget.charge(own.capacity());
    ScopeExit release([&] { budget.release(own.capacity()); });
    std::uint64_t wire = 0;
    for (std::size_t at = 0; at + kFrameLengthSize <= own.size();) {
        std::size_t size = kFrameLengthSize + loadBigEndian32(own.data() + at);
        boost::system::error_code ec;
        co_await session.stream->writeMessage({own.data() + at, size}, ec);
        if (ec || !session.socket.is_open()) co_return std::nullopt;
        wire += session.stream->wireBytes(size);
        at += size;
    }
    co_return wire;
}

std::string sessionLine(std::uint32_t id, const PeerName& peer, std::string_view separator,
                        std::string_view ending) {
    std::string line = "client id " + std::to_string(id) + "   " + peer.address;
    line += separator;
    line += peer.port;
    line += ending;
    return line;
}

// Appends one sealed frame under `nonce` (framed: with its WebSocket header). False when
// sealing failed; `out` is then as it was.
template <Carrier kCarrier>
bool appendSealed(Bytes& out, const NonceCounter& nonce, const Session& session,
                  std::size_t sealedSize) {
    const std::size_t header = kCarrier == Carrier::framed
                                   ? webSocket::serverHeaderBytes(kFrameLengthSize + sealedSize)
                                   : 0;
    const std::size_t start = out.size();
    out.resize(start + header + kFrameLengthSize + sealedSize);
    if constexpr (kCarrier == Carrier::framed) {
        webSocket::writeServerHeader(out.data() + start, webSocket::Opcode::binary,
                                     kFrameLengthSize + sealedSize);
    }
    const std::size_t at = start + header;
    storeBigEndian32(out.data() + at, static_cast<std::uint32_t>(sealedSize));
    if (!sealInto(out.data() + at + kFrameLengthSize, plainScratch.data(), plainScratch.size(),
                  nonce.data(), session.txKey.data())) {
        out.resize(start);
        return false;
    }
    return true;
}

template <Carrier kCarrier>
std::size_t frameOnWire(std::size_t sealedSize) {
    const std::size_t framed = kFrameLengthSize + sealedSize;
    return kCarrier == Carrier::framed ? webSocket::serverHeaderBytes(framed) + framed : framed;
}

struct Sealed {
    std::size_t statuses = 0;  // STATUS frames first
    std::size_t messages = 0;  // then RECIVED frames
};

// Seals the STATUS packets that are due, then as many waiting messages as fit one write,
// each under its own counter value, without advancing the session's counter. While the
// memory budget is exhausted a batch is one frame: a sealed batch is a second copy of what
// it holds, and a recipient that does not read would keep it.
// Framed, each frame goes in a binary WebSocket message of its own, its header before it.
template <Carrier kCarrier, typename Queue>
Sealed sealBatch(Session& session, const Queue& queue, Bytes& out) {
    out.clear();
    const std::size_t batchBytes = MemoryBudget::instance().paused() ? 0 : kMaxWriteBatchBytes;
    NonceCounter nonce = session.txCounter;
    Sealed sealed;
    constexpr std::size_t kStatusSealed = kPacketHeaderSize + kStatusBodySize + kTagSize;
    for (const StatusRun& run : session.statuses.runs()) {
        if (sealed.statuses > 0 && out.size() + frameOnWire<kCarrier>(kStatusSealed) > batchBytes)
            return sealed;
        unsigned char body[kStatusBodySize];
        encodeStatusBody(run, body);
        plainScratch.clear();
        appendPacket(plainScratch, typeOfMessage::STATUS, run.recipient.data(), body, sizeof body);
        if (!appendSealed<kCarrier>(out, nonce, session, kStatusSealed)) return sealed;
        diag::outDump({body, sizeof body});
        advanceCounter(nonce.data());
        ++sealed.statuses;
    }
    for (const auto& message : queue) {
        const Body& body = *message.body;
        if (session.stored.writtenAlready(body.kept)) break;
        const std::size_t sealedSize = kPacketHeaderSize + body.data.size() + kTagSize;
        if (sealed.statuses + sealed.messages > 0 &&
            out.size() + frameOnWire<kCarrier>(sealedSize) > batchBytes) {
            break;
        }
        plainScratch.clear();
        appendPacket(plainScratch, typeOfMessage::RECIVED, body.sender.data(), body.data.data(),
                     body.data.size());
        if (!appendSealed<kCarrier>(out, nonce, session, sealedSize)) break;
        diag::outDump(body.data);
        advanceCounter(nonce.data());
        ++sealed.messages;
    }
    return sealed;
}

std::size_t frameBytes(const Body& body) {
    return kFrameLengthSize + kPacketHeaderSize + body.data.size() + kTagSize;
}

// Asks the mailbox for the session's next batch of stored messages; the write loop is
// woken when it comes.
void askForStored(const std::shared_ptr<Session>& session) {
    session->stored.asked();
    Mailbox::current().fetch(session->accountKey, session->stored.cursor(),
                             [weak = std::weak_ptr<Session>(session)](FetchBatch batch) {
                                 auto session = weak.lock();
                                 if (!session) return;  // the messages stay stored
                                 session->storedArrived(std::move(batch));
                                 session->writeTimer.cancel();
                             });
}

// Takes a batch that is written off its queues. `batchStart` is where it began in the
// connection's byte stream. Returns the relay's bytes in it (WebSocket headers aside).
std::size_t wroteBatch(Session& session, Sealed sealed, bool fromStore, std::uint64_t batchStart) {
    StoredDelivery& stored = session.stored;
    DeliveryLedger& ledger = session.ledger;
    session.lastProgress = std::chrono::steady_clock::now();
    session.messagesInFlight = 0;
    // What a count that came while the batch was written already covers.
    DeliveryLedger::Confirmed covered;
    std::uint64_t frameEnd = batchStart;
    std::size_t sent = 0;
    const auto onWire = [&session](std::size_t size) {
        return session.stream ? session.stream->wireBytes(size) : size;
    };
    if (sealed.statuses > 0) {
        constexpr std::size_t kStatusFrame =
            kFrameLengthSize + kPacketHeaderSize + kStatusBodySize + kTagSize;
        for (std::size_t i = 0; i < sealed.statuses; ++i) {
            advanceCounter(session.txCounter.data());
            frameEnd += onWire(kStatusFrame);
        }
        sent += sealed.statuses * kStatusFrame;
        session.statusesTaken(sealed.statuses);
        metrics::counters.statusesSent += sealed.statuses;
    }
    for (std::size_t i = 0; i < sealed.messages; ++i) {
        advanceCounter(session.txCounter.data());
        if (fromStore) {
            const std::size_t size = frameBytes(*stored.waiting().front().body);
            sent += size;
            frameEnd += onWire(size);
            std::size_t taken = 0;
            const std::int64_t id = stored.wrote(taken);
            session.queuedBytes -= taken;
            ledger.wrote(frameEnd, id, nullptr, covered);
            continue;
        }
        const Message& message = session.messages.front();
        const Body& body = *message.body;
        const std::size_t size = frameBytes(body);
        sent += size;
        frameEnd += onWire(size);
        // Waiting in the cluster's store too: removed there once confirmed. Otherwise an owned
        // message stays held until confirmed, its bytes still counted for the session.
        const bool held = message.owned && body.kept == 0;
        if (ledger.wrote(frameEnd, static_cast<std::int64_t>(body.kept),
                         held ? message.body : nullptr, covered) &&
            held) {
            session.queuedBytes += body.data.size() + kQueuedMessageOverheadBytes;
        }
        session.popMessage();
    }
    session.confirmed(covered);
    if (ledger.unconfirmed()) session.confirmByTcp();
    metrics::counters.framesSent += sealed.statuses + sealed.messages;
    metrics::counters.bytesSent += sent;
    return sent;
}

// The lines that open a session. The peer's address is read once: it does not change for
// the life of a connection, and the system may no longer report it once the peer has gone.
void announce(Session& session, PeerName& peer) {
    refreshPeerName(session.socket, peer);
    diag::out(peer.address + " connected\n");
    diag::out(sessionLine(session.sessionId, peer, ":", " ended handshake\n"));
    session.socket.non_blocking(true);
}

// Writes the pong or the closing frame that is due, on its own: they are rare. A peer that
// does not take it within the closing handshake's time loses the connection; after the
// closing frame it has that long to close. False once the loop is to end.
asio::awaitable<bool> writeControl(const std::shared_ptr<Session>& session, FramedWebSocket& ws) {
    Bytes frame;
    ws.takeControl(frame);
    // Its handler may already be due when the write ends: the flag tells it the frame went.
    auto written = std::make_shared<bool>(false);
    asio::steady_timer limit(session->socket.get_executor(), webSocket::kCloseTimeout);
    limit.async_wait(
        [weak = std::weak_ptr<Session>(session), written](boost::system::error_code ec) {
            auto session = weak.lock();
            if (!ec && !*written && session) session->socket.close(ec);
        });
    auto [ec, n] = co_await asio::async_write(session->socket, asio::buffer(frame),
                                              asio::as_tuple(asio::deferred));
    *written = true;
    limit.cancel();
    session->ledger.handed(n);
    if (ec || !session->socket.is_open()) co_return false;
    if (!ws.closeSent()) co_return true;
    boost::system::error_code ignored;
    session->socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = std::chrono::steady_clock::now() + webSocket::kCloseTimeout;
    while (session->socket.is_open() && std::chrono::steady_clock::now() < until) {
        // Messages are confirmed while the kernel still tells: once the peer's own close has
        // come, the connection reads as closed and nothing more is confirmed by TCP.
        session->confirmByTcp();
        session->writeTimer.expires_at(std::min(until, session->ledger.nextLook()));
        co_await session->writeTimer.async_wait(asio::as_tuple(asio::deferred));
    }
    co_return false;
}

}  // namespace

namespace {

template <Carrier kCarrier>
asio::awaitable<void> writeSession(std::uint32_t sessionId) {
    std::shared_ptr<Session> session = ServerState::getInstance().getSession(sessionId);
    if (!session) co_return;
    // Ending for any reason wakes the read loop, which removes the session.
    ScopeExit wakeReader([&] {
        boost::system::error_code ignored;
        session->socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
    // A batch is sealed into the buffer all sessions share and written at once; only what
    // the socket does not take is copied into the session's own, which counts against the
    // memory budget while it exists. An idle session holds none.
    Bytes rest;
    MemoryBudget& budget = MemoryBudget::instance();
    ScopeExit releaseRest([&] { budget.release(rest.capacity()); });
    try {
        for (;;) {
            // Removal closes the socket and wakes us: the session has nobody left to serve.
            if (!session->socket.is_open()) co_return;
            StoredDelivery& stored = session->stored;
            DeliveryLedger& ledger = session->ledger;
            if (stored.gaveUpNow()) {
                diag::err("client id " + std::to_string(sessionId) +
                          ": its stored messages could not be read; they wait for its next "
                          "login\n");
            }
            if constexpr (kCarrier == Carrier::framed) {
                if (framedOf(*session).controlDue()) {
                    if (!co_await writeControl(session, framedOf(*session))) co_return;
                    continue;
                }
            }
            const bool fromStore = stored.ahead();
            if (fromStore && stored.wantsBatch(std::chrono::steady_clock::now())) {
                askForStored(session);
            }
            const bool nothingToWrite =
                fromStore ? stored.awaitingBatch() : session->messages.empty();
            // STATUS packets alone wait a moment, so that a busy sender's answers go out
            // together; with messages they go at once.
            const auto statusesDue = session->statuses.empty()
                                         ? std::chrono::steady_clock::time_point::max()
                                         : session->statusesDue;
            if (nothingToWrite && std::chrono::steady_clock::now() < statusesDue) {
                // Written messages are confirmed while the session is idle, too.
                session->confirmByTcp();
                session->writeTimer.expires_at(
                    std::min({stored.nextLook(), ledger.nextLook(), statusesDue}));
                co_await session->writeTimer.async_wait(asio::as_tuple(asio::deferred));
                continue;
            }
            // A live copy of what the session wrote from the cluster's store goes unwritten.
            if (!fromStore && !nothingToWrite &&
                stored.writtenAlready(session->messages.front().body->kept)) {
                session->popMessage();
                continue;
            }
            static const MessageQueue<Message> kNoMessages;
            const Sealed sealed =
                nothingToWrite ? sealBatch<kCarrier>(*session, kNoMessages, sealedScratch)
                : fromStore    ? sealBatch<kCarrier>(*session, stored.waiting(), sealedScratch)
                               : sealBatch<kCarrier>(*session, session->messages, sealedScratch);
            if (sealed.statuses + sealed.messages == 0) co_return;
            // Runs sealed now are not extended while they are written; messages handed back
            // meanwhile go behind those being written, and a count may cover them already.
            session->statuses.sealing(sealed.statuses);
            if (!fromStore) session->messagesInFlight = sealed.messages;
            ledger.sealing(sealed.messages);
            // Where the batch starts in the connection's byte stream: what the kernel takes is
            // counted as it goes, so that acknowledgements are never read against too little.
            const std::uint64_t batchStart = ledger.handedBytes();
            if constexpr (kCarrier == Carrier::wrapped) {
                // Other sessions seal into the shared buffer while this one writes.
                auto wire = co_await writeWrapped(*session, sealedScratch);
                if (!wire) co_return;
                ledger.handed(*wire);
                metrics::counters.webBytesSent +=
                    wroteBatch(*session, sealed, fromStore, batchStart);
                continue;
            }
            // Framed, the batch already holds its WebSocket headers: it goes as for TCP.
            boost::system::error_code ec;
            std::size_t written = session->socket.write_some(asio::buffer(sealedScratch), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                written = 0;
            } else if (ec) {
                co_return;
            }
            ledger.handed(written);
            if (written < sealedScratch.size()) {
                rest.assign(sealedScratch.begin() + static_cast<std::ptrdiff_t>(written),
                            sealedScratch.end());
                budget.charge(rest.capacity());
                BlockedWriter watched(session);
                auto [waitError, more] = co_await asio::async_write(
                    session->socket, asio::buffer(rest), asio::as_tuple(asio::deferred));
                budget.release(rest.capacity());
                Bytes().swap(rest);
                ledger.handed(more);
                // Removal meanwhile has handed the queue back: there is nothing to take off.
                if (waitError || !session->socket.is_open()) co_return;
            }
            const std::size_t sent = wroteBatch(*session, sealed, fromStore, batchStart);
            if constexpr (kCarrier == Carrier::framed) metrics::counters.webBytesSent += sent;
        }
    } catch (const std::exception&) {
        // Out of memory while sealing: the session ends rather than lose messages silently.
    }
}

}  // namespace

namespace {

// Kept small on purpose: its frame lives as long as the session, so the work between
// reads happens in plain functions.
template <Carrier kCarrier>
asio::awaitable<void> serveSession(std::uint32_t sessionId) {
    diag::out("clientHanlded started\n");
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Session> session = ServerState::getInstance().getSession(sessionId);
    if (!session) co_return;  // ended before its read loop began

    PeerName peer;
    // However the session ends, it leaves the registry and says so (removal first: it must
    // happen even if the line cannot be made).
    ScopeExit end([&] {
        ServerState::getInstance().removeSession(sessionId);
        diag::out(sessionLine(sessionId, peer, "", " dissconnected\n"));
    });
    try {
        announce(*session, peer);
        asio::co_spawn(executor, writeSession<kCarrier>(sessionId), asio::detached);
        FrameReader reader;
        if constexpr (kCarrier == Carrier::wrapped) {
            co_await readWrapped(*session, reader);
        } else {
            MemoryBudget& budget = MemoryBudget::instance();
            for (;;) {
                // Over the budget nobody is read, so TCP slows the senders down.
                if (budget.paused()) co_await budget.waitUntilOpen();
                auto [ec] = co_await session->socket.async_wait(tcp::socket::wait_read,
                                                                asio::as_tuple(asio::deferred));
                if (ec) break;
                if constexpr (kCarrier == Carrier::framed) {
                    if (!readFramedAvailable(*session, reader)) break;
                } else if (!readAvailable(*session, reader)) {
                    break;
                }
            }
        }
    } catch (const std::exception&) {
        // A failure while serving ends the session like the client leaving does.
    }
}

}  // namespace

asio::awaitable<void> clientHandler(std::uint32_t sessionId) {
    return serveSession<Carrier::tcp>(sessionId);
}

asio::awaitable<void> framedClientHandler(std::uint32_t sessionId) {
    return serveSession<Carrier::framed>(sessionId);
}

asio::awaitable<void> wrappedClientHandler(std::uint32_t sessionId) {
    return serveSession<Carrier::wrapped>(sessionId);
}

asio::awaitable<void> writeLoop(std::uint32_t sessionId) {
    return writeSession<Carrier::tcp>(sessionId);
}
