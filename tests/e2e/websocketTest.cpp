// The web client's port: files, /server-key, and the relay's protocol in WebSocket messages,
// with the real server and a Beast client, beside TCP clients.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/channel.h"
#include "clientlib/connection.h"
#include "clientlib/handshake.h"
#include "natsServer.h"
#include "network/client/packet.h"
#include "network/web/webServer.h"
#include "support/scrape.h"
#include "support/serverProcess.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using relay::Connection;
using relay::Identity;

namespace {

// Reads give up after this, so that a server that does not answer fails the test rather
// than hangs it.
void limitReads(int fd) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

Bytes toBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A WebSocket client of /relay, over TCP or TLS, driving the client library's steps.
class WebClient {
  public:
    template <typename F>
    decltype(auto) with(F f) {
        if (plain_) return f(*plain_);
        return f(*secure_);
    }

    // `receiveBuffer`, when set, keeps the client's TCP window that small.
    WebClient(std::uint16_t port, bool tls, int receiveBuffer = 0) {
        tcp::socket socket(io_);
        socket.open(tcp::v4());
        if (receiveBuffer > 0) {
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                         sizeof receiveBuffer);
        }
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        limitReads(socket.native_handle());
        if (tls) {
            tls_.emplace(ssl::context::tls_client);
            tls_->set_verify_mode(ssl::verify_none);  // the test's own self-signed certificate
            secure_ = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(
                std::move(socket), *tls_);
            secure_->next_layer().handshake(ssl::stream_base::client);
        } else {
            plain_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        }
        with([](auto& ws) {
            ws.read_message_max(1 << 20);
            ws.handshake("127.0.0.1", "/relay");
        });
    }

    // Beast cuts a message into 4 KiB fragments unless `fragment` is false; the server hands
    // a fragment's bytes on before its message ends.
    void write(std::span<const unsigned char> bytes, bool binary = true, bool fragment = true) {
        with([&](auto& ws) {
            ws.binary(binary);
            ws.auto_fragment(fragment);
            ws.write(asio::buffer(bytes.data(), bytes.size()));
        });
    }
    // `bytes` in messages of the sizes given, the last one taking the rest.
    void writeSplit(std::span<const unsigned char> bytes, const std::vector<std::size_t>& sizes) {
        std::size_t at = 0;
        for (std::size_t size : sizes) {
            if (at >= bytes.size()) break;
            size = std::min(size, bytes.size() - at);
            write(bytes.subspan(at, size));
            at += size;
        }
        if (at < bytes.size()) write(bytes.subspan(at));
    }

    // The next message, or nothing when the connection ended (then closeCode() says why).
    std::optional<Bytes> read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        with([&](auto& ws) { ws.read(buffer, ec); });
        if (ec) return std::nullopt;
        auto data = static_cast<const unsigned char*>(buffer.data().data());
        return Bytes(data, data + buffer.size());
    }
    int closeCode() {
        return with([](auto& ws) { return static_cast<int>(ws.reason().code); });
    }
    // A ping whose pong a later read() notices.
    void ping() {
        with([&](auto& ws) {
            ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::pong && payload == "are you there")
                    ponged_ = true;
            });
            ws.ping("are you there");
        });
    }
    bool ponged() const { return ponged_; }
    // A ping with the longest payload allowed, never reading what comes back; false once the
    // connection is gone.
    bool pingUnread() {
        beast::error_code ec;
        with([&](auto& ws) { ws.ping(websocket::ping_data(std::string(125, 'p')), ec); });
        return !ec;
    }
    // The client's closing handshake; false when the server did not answer it.
    bool close() {
        beast::error_code ec;
        with([&](auto& ws) { ws.close(websocket::close_code::normal, ec); });
        return !ec;
    }

    // The relay's handshake, the request in messages of `sizes`.
    void open(const Identity& identity, const PublicKey& serverKey,
              const std::vector<std::size_t>& sizes = {}) {
        relay::PreparedRequest request = relay::prepareRequest(identity, serverKey, actions::LOGIN);
        writeSplit(request.bytes, sizes);
        auto reply = read();
        ASSERT_TRUE(reply && reply->size() == kReplySize) << "one 76-byte message";
        ReplyBytes bytes;
        std::copy(reply->begin(), reply->end(), bytes.begin());
        auto response = relay::openReply(bytes, serverKey, request.kx);
        ASSERT_TRUE(response);
        SessionKeys keys;
        ASSERT_TRUE(relay::deriveClientSessionKeys(keys, request.kx, response->pubkey));
        channel_.emplace(keys);
    }

    Bytes frame(typeOfMessage type, const PublicKey& to, std::string_view body) {
        return channel_->sealFrame(type, to, toBytes(body));
    }
    // The next frame's body text; each frame arrives as one message.
    std::string receive() {
        auto message = read();
        if (!message || message->size() < kFrameLengthSize) return "<closed>";
        EXPECT_EQ(loadBigEndian32(message->data()), message->size() - kFrameLengthSize);
        auto packet = channel_->openFrame(std::span(*message).subspan(kFrameLengthSize));
        if (!packet) return "<undecodable>";
        return std::string(packet->data.begin(), packet->data.end());
    }

  private:
    asio::io_context io_;
    std::optional<ssl::context> tls_;
    std::unique_ptr<websocket::stream<tcp::socket>> plain_;
    std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> secure_;
    std::optional<relay::Channel> channel_;
    bool ponged_ = false;
};

// One raw HTTP exchange on a fresh connection: the whole answer, or its head only (for
// answers on connections the server keeps open).
std::string rawHttp(std::uint16_t port, const std::string& request, bool headOnly = false) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    limitReads(socket.native_handle());
    asio::write(socket, asio::buffer(request));
    std::string answer;
    char chunk[4096];
    beast::error_code ec;
    for (;;) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        answer.append(chunk, n);
        if (headOnly && answer.find("\r\n\r\n") != std::string::npos) break;
    }
    return answer;
}

// A connection to the web port from `source` (a loopback address), open but idle.
tcp::socket connectFrom(asio::io_context& io, const char* source, std::uint16_t port,
                        int receiveBuffer = 0) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    if (receiveBuffer > 0) {
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                     sizeof receiveBuffer);
    }
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    limitReads(socket.native_handle());
    return socket;
}

// GET `target` from `source`: the status line, or "" when the connection was dropped.
std::string statusFrom(const char* source, std::uint16_t port, const std::string& target) {
    asio::io_context io;
    beast::error_code ec;
    tcp::socket socket = connectFrom(io, source, port);
    asio::write(socket,
                asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                ec);
    std::string answer;
    char chunk[4096];
    while (!ec) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        answer.append(chunk, n);
    }
    return answer.substr(0, answer.find("\r\n"));
}

// A header's value in a raw answer, or "<none>".
std::string headerOf(const std::string& answer, const std::string& name) {
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    const std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

std::string bodyOf(const std::string& answer) {
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

std::string get(std::uint16_t port, const std::string& target) {
    return rawHttp(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

class WebSocketTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::vector<Identity> identities;
    std::unique_ptr<ServerProcess> server;
    std::uint16_t port = freeTcpPort();

    void SetUp() override {
        identities.push_back(Identity::generate());
        identities.push_back(Identity::generate());
    }
    void start(const std::string& extra = "") {
        writeAccounts(dir, {identities[0].publicKey, identities[1].publicKey});
        { ServerProcess first(dir); }
        dir.write("configuration.toml",
                  dir.read("configuration.toml") + "[websocket]\nlisten = \"127.0.0.1:" +
                      std::to_string(port) + "\"\nweb_root = \"web\"\n" + extra);
        server = std::make_unique<ServerProcess>(dir);
        ASSERT_TRUE(server->waitForOut("web client at "));
    }
    Connection tcpLogin(int who) {
        int before = countOf(server->out(), " ended handshake\n");
        Connection c =
            Connection::open(server->address(), identities[who], server->key(), actions::LOGIN);
        server->waitForOut(" ended handshake\n", 10s, before + 1);
        return c;
    }
    void webLogin(WebClient& client, int who, const std::vector<std::size_t>& sizes = {}) {
        int before = countOf(server->out(), " ended handshake\n");
        client.open(identities[who], server->key(), sizes);
        server->waitForOut(" ended handshake\n", 10s, before + 1);
    }
    std::string hexKey() const {
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (unsigned char byte : server->key()) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }
};

}  // namespace

// However the client cuts the byte stream into messages, the server reads the same frames;
// a WebSocket session and a TCP session exchange personal messages and broadcasts. A ping is
// answered between messages, and the client's close is.
TEST_F(WebSocketTest, WebSocketAndTcpSessionsExchangeMessages) {
    const std::uint16_t metricsPort = freeTcpPort();
    start("[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) + "\"\n");
    struct Case {
        const char* name;
        std::vector<std::size_t> requestSizes;  // the request's messages
        std::vector<std::size_t> frameSizes;    // the two frames' (joined) messages
    };
    const std::vector<Case> cases{
        {"one message per unit", {}, {}},
        {"split into pieces", {1, 100, 50}, {3, 1, 20}},
        {"frames joined into one message", {213}, {100000}},
        {"a frame's tail joined to the next's head", {212}, {30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebClient web(port, false);
        webLogin(web, 0, c.requestSizes);
        Connection tcp = tcpLogin(1);

        const PublicKey& tcpKey = identities[1].publicKey;
        Bytes both = web.frame(typeOfMessage::PERSONAL, tcpKey, "to tcp");
        Bytes second = web.frame(typeOfMessage::BROADCAST, PublicKey{}, "web says hello");
        both.insert(both.end(), second.begin(), second.end());
        // Read by the server before the frames, so answered before what tcp sends back.
        web.ping();
        if (c.frameSizes.empty()) {
            web.writeSplit(both, {both.size() - second.size()});
        } else {
            web.writeSplit(both, c.frameSizes);
        }
        for (const char* expected : {"to tcp", "web says hello"}) {
            auto got = tcp.receive(10s);
            ASSERT_EQ(got.event, Connection::Event::packet);
            EXPECT_EQ(std::string(got.packet.data.begin(), got.packet.data.end()), expected);
        }
        tcp.sendPersonal(identities[0].publicKey, toBytes("to web"));
        tcp.sendBroadcast(toBytes("tcp says hello"));
        EXPECT_EQ(web.receive(), "to web");
        EXPECT_EQ(web.receive(), "tcp says hello");
        EXPECT_TRUE(web.ponged());
        EXPECT_TRUE(web.close());
        tcp.close();
    }
    // Sessions and bytes by transport, beside the series that were there before.
    WebClient web(port, false);
    webLogin(web, 0);
    std::string scrape = httpGet(metricsPort, "/metrics");
    EXPECT_EQ(sample(scrape, "relay_transport_sessions{transport=\"websocket\"}"), 1) << scrape;
    EXPECT_GT(sample(scrape, "relay_transport_received_bytes_total{transport=\"websocket\"}"), 0);
    EXPECT_GT(sample(scrape, "relay_transport_sent_bytes_total{transport=\"websocket\"}"), 0);
    EXPECT_GT(sample(scrape, "relay_transport_sent_bytes_total{transport=\"tcp\"}"), 0);
    EXPECT_GE(sample(scrape, "relay_sessions{action=\"login\"}"), 1);
    auto verdict = promtoolCheck(scrape);
    if (verdict) {
        EXPECT_TRUE(verdict->passed) << verdict->text;
    }
}

// Messages the protocol has no place for end the connection with the matching close code;
// upgrades that are not right are answered with an HTTP status.
TEST_F(WebSocketTest, WrongMessagesAndUpgradesAreRefused) {
    start();
    struct MessageCase {
        const char* name;
        Bytes bytes;
        bool binary;
        int closeCode;
    };
    const std::vector<MessageCase> messages{
        {"over 64 KiB", Bytes(64 * 1024 + 1, 0), true, 1009},
        {"text", toBytes("hello"), false, 1003},
    };
    for (const MessageCase& c : messages) {
        WebClient web(port, false);
        web.write(c.bytes, c.binary, false);
        EXPECT_FALSE(web.read()) << c.name;
        EXPECT_EQ(web.closeCode(), c.closeCode) << c.name;
    }
    {
        // After the login, in Beast's 4 KiB fragments: their bytes reach the relay as they
        // come, and the close comes once the message passes the limit.
        WebClient web(port, false);
        webLogin(web, 0);
        web.write(Bytes(64 * 1024 + 1, 0));
        EXPECT_FALSE(web.read());
        EXPECT_EQ(web.closeCode(), 1009);
    }
    {
        // A relay frame longer than the relay takes, in a message of legal size: the
        // WebSocket says why it ends rather than the connection dropping.
        WebClient web(port, false);
        webLogin(web, 0);
        Bytes header(kFrameLengthSize);
        storeBigEndian32(header.data(), static_cast<std::uint32_t>(kMaxFrameBodySize + 1));
        web.write(header);
        EXPECT_FALSE(web.read());
        EXPECT_EQ(web.closeCode(), 1009);
    }
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    const std::string good = upgrade +
                             "Sec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct UpgradeCase {
        std::string request;
        const char* status;
    };
    const std::vector<UpgradeCase> upgrades{
        {"GET /relay HTTP/1.1\r\nHost: x\r\n" + upgrade + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required"},
        {"GET /other HTTP/1.1\r\nHost: x\r\n" + good + "\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /relay HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required"},
        {"POST /relay HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + good + "\r\n",
         "HTTP/1.1 426 Upgrade Required"},
        {"DELETE /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"GET /relay HTTP/1.1\r\nHost: x\r\n" + good + "\r\n", "HTTP/1.1 101 Switching Protocols"},
    };
    for (const UpgradeCase& c : upgrades) {
        EXPECT_EQ(statusLine(rawHttp(port, c.request, true)), c.status) << c.request.substr(0, 60);
    }
    EXPECT_TRUE(server->running());
}

// Files come from web_root with their type and the page's protective headers; nothing
// outside it is ever served, whatever the path says or a link points to.
TEST_F(WebSocketTest, ServesWebRootAndNothingOutside) {
    std::filesystem::create_directories(dir.file("web/js"));
    dir.write("web/index.html", "<!doctype html><p>relay</p>\n");
    dir.write("web/js/app.mjs", "export {};\n");
    dir.write("web/sodium.wasm", "wasm");
    dir.write("secret.txt", "outside\n");
    std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("web/link.txt"));
    std::filesystem::create_directory_symlink(dir.path(), dir.file("web/up"));
    start();

    struct Case {
        std::string target;
        const char* status;
        const char* type;  // nullptr: not checked
    };
    const std::vector<Case> cases{
        {"/", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
        {"/index.html?x=1", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
        {"/js/app.mjs", "HTTP/1.1 200 OK", "text/javascript; charset=utf-8"},
        {"/sodium.wasm", "HTTP/1.1 200 OK", "application/wasm"},
        {"/server-key", "HTTP/1.1 200 OK", "text/plain; charset=utf-8"},
        {"/../secret.txt", "HTTP/1.1 400 Bad Request", nullptr},
        {"/js/../../secret.txt", "HTTP/1.1 400 Bad Request", nullptr},
        {"/%2e%2e/secret.txt", "HTTP/1.1 400 Bad Request", nullptr},
        {"/%2E%2E%2Fsecret.txt", "HTTP/1.1 400 Bad Request", nullptr},
        {"/js%2fapp.mjs", "HTTP/1.1 400 Bad Request", nullptr},
        {"/index.html%00.txt", "HTTP/1.1 400 Bad Request", nullptr},
        {"/link.txt", "HTTP/1.1 404 Not Found", nullptr},
        {"/up/secret.txt", "HTTP/1.1 404 Not Found", nullptr},
        {"/up/configuration.toml", "HTTP/1.1 404 Not Found", nullptr},
        {"/js", "HTTP/1.1 404 Not Found", nullptr},
        {"/missing.js", "HTTP/1.1 404 Not Found", nullptr},
    };
    for (const Case& c : cases) {
        std::string answer = get(port, c.target);
        EXPECT_EQ(statusLine(answer), c.status) << c.target;
        if (c.type != nullptr) {
            EXPECT_NE(answer.find("Content-Type: " + std::string(c.type) + "\r\n"),
                      std::string::npos)
                << c.target << answer;
        }
        EXPECT_EQ(answer.find("outside"), std::string::npos) << c.target;
        EXPECT_EQ(answer.find("[keys]"), std::string::npos) << c.target;
        EXPECT_EQ(answer.find("Strict-Transport-Security"), std::string::npos)
            << c.target << ": only over TLS";
        for (const char* header :
             {"Content-Security-Policy: default-src 'self'; script-src 'self' "
              "'wasm-unsafe-eval'; frame-ancestors 'none'; base-uri 'none'; form-action "
              "'none'\r\n",
              "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n"}) {
            EXPECT_NE(answer.find(header), std::string::npos) << c.target << ": " << header;
        }
    }
    std::string key = get(port, "/server-key");
    EXPECT_EQ(key.substr(key.find("\r\n\r\n") + 4), hexKey());
    std::string head = rawHttp(port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(head.find("relay</p>"), std::string::npos) << "no body for HEAD";
}

// A slow link loads a file that takes it past the connection's time for requests: writing a
// response adds what it would take at the slowest link allowed. (12 MB: far more than the
// kernel buffers, so a connection closed on time would cut the file short.)
TEST_F(WebSocketTest, ASlowLinkStillLoadsALargeFile) {
    constexpr std::size_t kSize = 12 * 1024 * 1024;
    std::filesystem::create_directories(dir.file("web"));
    dir.write("web/big.js", std::string(kSize, 'x'));
    start();
    asio::io_context io;
    tcp::socket socket(io);
    const int window = 64 * 1024;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    limitReads(socket.native_handle());
    std::this_thread::sleep_for(std::chrono::seconds(kWebRequestTimeout) - 2s);
    asio::write(
        socket,
        asio::buffer(std::string("GET /big.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::size_t received = 0;
    std::vector<char> chunk(window);
    beast::error_code ec;
    for (;;) {
        received += socket.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        std::this_thread::sleep_for(40ms);  // about 1.5 MB/s
    }
    EXPECT_GT(received, kSize) << "cut short after " << received << " bytes";
}

// With a certificate the same port serves https and wss, and the sessions are the relay's.
TEST_F(WebSocketTest, TlsServesHttpsAndWss) {
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "no openssl";
    std::string command = "cd '" + dir.path() +
                          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem "
                          "-out cert.pem -days 2 -subj /CN=localhost 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    start("tls_cert = \"cert.pem\"\ntls_key = \"key.pem\"\n");
    EXPECT_TRUE(server->waitForOut("web client at https://"));

    {
        asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        context.set_verify_mode(ssl::verify_none);
        ssl::stream<tcp::socket> stream(io, context);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        limitReads(stream.next_layer().native_handle());
        stream.handshake(ssl::stream_base::client);
        http::request<http::empty_body> request{http::verb::get, "/server-key", 11};
        request.set(http::field::host, "localhost");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response.body(), hexKey());
        EXPECT_EQ(response[http::field::strict_transport_security], "max-age=31536000");
    }
    EXPECT_EQ(statusLine(get(port, "/server-key")), "") << "no plain HTTP on a TLS port";

    WebClient web(port, true);
    webLogin(web, 0, {100, 13});
    Connection tcp = tcpLogin(1);
    web.writeSplit(web.frame(typeOfMessage::PERSONAL, identities[1].publicKey, "over wss"), {7});
    auto got = tcp.receive(10s);
    ASSERT_EQ(got.event, Connection::Event::packet);
    EXPECT_EQ(std::string(got.packet.data.begin(), got.packet.data.end()), "over wss");
    tcp.sendBroadcast(toBytes("back over wss"));
    EXPECT_EQ(web.receive(), "back over wss");

    Bytes header(kFrameLengthSize);
    storeBigEndian32(header.data(), static_cast<std::uint32_t>(kMaxFrameBodySize + 1));
    web.write(header);
    EXPECT_FALSE(web.read());
    EXPECT_EQ(web.closeCode(), 1009);
}

// TLS handshakes run on the relay's thread, so one address runs only its share of them at
// once: while eight of its handshakes stall after their first byte, its ninth waits, and
// another address's goes through at once.
TEST_F(WebSocketTest, OneAddressRunsOnlyItsShareOfTlsHandshakes) {
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "no openssl";
    std::string command = "cd '" + dir.path() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
                          "2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    start("tls_cert = \"cert.pem\"\ntls_key = \"key.pem\"\n");
    asio::io_context io;
    std::vector<tcp::socket> stalled;
    for (std::size_t i = 0; i < kMaxTlsHandshakesPerAddress; ++i) {
        stalled.push_back(connectFrom(io, "127.0.0.1", port));
        asio::write(stalled.back(), asio::buffer("\x16", 1));  // a record begins, no more
    }
    std::this_thread::sleep_for(200ms);
    // Whether a handshake from `source` completes within 2 s.
    auto handshake = [&](const char* source) {
        asio::io_context client;
        ssl::context context(ssl::context::tls_client);
        context.set_verify_mode(ssl::verify_none);
        ssl::stream<tcp::socket> stream(connectFrom(client, source, port), context);
        std::optional<beast::error_code> result;
        stream.async_handshake(ssl::stream_base::client,
                               [&](beast::error_code ec) { result = ec; });
        client.run_for(2s);
        return result && !*result;
    };
    EXPECT_FALSE(handshake("127.0.0.1")) << "a ninth handshake from the same address ran";
    EXPECT_TRUE(handshake("127.0.0.2"));
    stalled.clear();
    EXPECT_TRUE(handshake("127.0.0.1")) << "the address's places came back";
    EXPECT_TRUE(server->running());
}

// A port that cannot be bound ends start-up with one line and status 1.
TEST_F(WebSocketTest, BusyPortEndsStartUp) {
    asio::io_context io;
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), port});
    { ServerProcess first(dir); }
    dir.write("configuration.toml",
              dir.read("configuration.toml") +
                  "[websocket]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n");
    ServerProcess busy(dir, false);
    EXPECT_EQ(busy.waitExit(), 1);
    EXPECT_NE(busy.err().find("websocket listener error"), std::string::npos) << busy.err();
}

// The mailbox works the same for a WebSocket session: what waited arrives at the login, in
// order, and leaves the mailbox once TCP has acknowledged its messages, headers counted.
TEST_F(WebSocketTest, StoredMessagesReachAWebSocketLoginAndLeaveTheMailbox) {
    const std::uint16_t metricsPort = freeTcpPort();
    start("[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) +
          "\"\n[mailbox]\nenabled = true\n");
    auto awaitMetric = [&](const std::string& series, double value) {
        auto until = std::chrono::steady_clock::now() + 10s;
        double now = sample(httpGet(metricsPort, "/metrics"), series);
        while (now < value && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            now = sample(httpGet(metricsPort, "/metrics"), series);
        }
        return now;
    };
    constexpr int kCount = 20;
    {
        Connection alice = tcpLogin(0);
        for (int i = 0; i < kCount; ++i) {
            alice.sendPersonal(identities[1].publicKey, toBytes("stored " + std::to_string(i)));
        }
        ASSERT_EQ(awaitMetric("relay_mailbox_stored_total", kCount), kCount);
        alice.close();
    }
    WebClient bob(port, false);
    webLogin(bob, 1);
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(bob.receive(), "stored " + std::to_string(i));
    EXPECT_EQ(awaitMetric("relay_mailbox_delivered_total", kCount), kCount);
}

// Files are served from memory: each with its ETag, cached for good when its name carries a
// hash and checked each time otherwise, in the compressed form the client takes. What
// changes on disk is served after SIGHUP, not before.
TEST_F(WebSocketTest, FilesComeFromMemoryWithValidatorsAndCompressedForms) {
    std::filesystem::create_directories(dir.file("web"));
    dir.write("web/index.html", "<p>first</p>" + std::string(200, ' '));
    dir.write("web/index.html.gz", "gzip form");
    dir.write("web/app-2K54R3AU.js", std::string(300, 'a'));
    dir.write("web/app-2K54R3AU.js.br", "brotli form");
    dir.write("web/app-2K54R3AU.js.gz", "gzip form of the app");
    start();
    auto request = [&](const std::string& target, const std::string& headers) {
        return rawHttp(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 headers + "\r\n");
    };

    struct Case {
        const char* target;
        const char* acceptEncoding;
        const char* body;
        const char* encoding;
        const char* cacheControl;
    };
    const std::string plainIndex = "<p>first</p>" + std::string(200, ' ');
    const std::vector<Case> cases{
        {"/", nullptr, plainIndex.c_str(), "<none>", "no-cache"},
        {"/", "gzip, deflate", "gzip form", "gzip", "no-cache"},
        {"/", "br", plainIndex.c_str(), "<none>", "no-cache"},
        {"/app-2K54R3AU.js", "gzip, deflate, br", "brotli form", "br",
         "public, max-age=31536000, immutable"},
        {"/app-2K54R3AU.js", "gzip, br;q=0", "gzip form of the app", "gzip",
         "public, max-age=31536000, immutable"},
    };
    std::string indexTag;
    for (const Case& c : cases) {
        const std::string headers =
            c.acceptEncoding ? "Accept-Encoding: " + std::string(c.acceptEncoding) + "\r\n" : "";
        const std::string answer = request(c.target, headers);
        const std::string name = std::string(c.target) + " " + headers;
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << name;
        EXPECT_EQ(bodyOf(answer), c.body) << name;
        EXPECT_EQ(headerOf(answer, "Content-Encoding"), c.encoding) << name;
        EXPECT_EQ(headerOf(answer, "Cache-Control"), c.cacheControl) << name;
        EXPECT_EQ(headerOf(answer, "Vary"), "Accept-Encoding") << name;
        const std::string tag = headerOf(answer, "ETag");
        EXPECT_EQ(tag.size(), 34u) << name << ": " << tag;
        // The copy the client holds is current: nothing is sent again.
        const std::string again = request(c.target, headers + "If-None-Match: " + tag + "\r\n");
        EXPECT_EQ(statusLine(again), "HTTP/1.1 304 Not Modified") << name;
        EXPECT_EQ(bodyOf(again), "") << name;
        // HEAD: the same head, the form's length, no body.
        const std::string head =
            rawHttp(port, "HEAD " + std::string(c.target) +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
        EXPECT_EQ(headerOf(head, "Content-Length"), std::to_string(std::strlen(c.body))) << name;
        EXPECT_EQ(headerOf(head, "ETag"), tag) << name;
        EXPECT_EQ(bodyOf(head), "") << name;
        if (c.acceptEncoding == nullptr && std::string(c.target) == "/") indexTag = tag;
    }

    dir.write("web/index.html", "<p>second</p>");
    std::filesystem::remove(dir.file("web/index.html.gz"));
    EXPECT_EQ(bodyOf(get(port, "/")), plainIndex) << "served from memory until told";
    int before = countOf(server->out(), "web client files reloaded");
    ::kill(server->pid(), SIGHUP);
    ASSERT_TRUE(server->waitForOut("web client files reloaded: 2 files", 10s, before + 1))
        << server->out();
    const std::string reloaded = request("/", "If-None-Match: " + indexTag + "\r\n");
    EXPECT_EQ(statusLine(reloaded), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(reloaded), "<p>second</p>");
    EXPECT_EQ(headerOf(reloaded, "Vary"), "<none>");

    // A root that is gone (a deploy swapping it) leaves what is served as it was.
    std::filesystem::rename(dir.file("web"), dir.file("web.old"));
    ::kill(server->pid(), SIGHUP);
    EXPECT_TRUE(server->waitForErr("web client files not reloaded from web", 10s));
    EXPECT_EQ(bodyOf(get(port, "/")), "<p>second</p>");
    EXPECT_TRUE(server->running());
}

// A crowd from one address fills its own share of the connections that have not upgraded,
// not the port: first idle connections, then connections that ask for a large file and never
// read it. Another address loads the page meanwhile.
TEST_F(WebSocketTest, ACrowdFromOneAddressLeavesThePageToOthers) {
    std::filesystem::create_directories(dir.file("web"));
    dir.write("web/index.html", "<p>relay</p>");
    dir.write("web/app.js", std::string(1024 * 1024, 'a'));
    start();
    asio::io_context io;
    {
        std::vector<tcp::socket> idle;
        for (int i = 0; i < 400; ++i) idle.push_back(connectFrom(io, "127.0.0.1", port));
        EXPECT_EQ(statusFrom("127.0.0.2", port, "/"), "HTTP/1.1 200 OK") << "idle crowd";
    }
    {
        std::vector<tcp::socket> stalled;
        for (int i = 0; i < 256; ++i) {
            stalled.push_back(connectFrom(io, "127.0.0.1", port, 4096));
            beast::error_code ec;
            asio::write(stalled.back(),
                        asio::buffer(std::string("GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
        }
        EXPECT_EQ(statusFrom("127.0.0.2", port, "/"), "HTTP/1.1 200 OK") << "stalled crowd";
        EXPECT_EQ(statusFrom("127.0.0.3", port, "/app.js"), "HTTP/1.1 200 OK") << "stalled crowd";
    }
    EXPECT_TRUE(server->running());
}

// A peer that keeps pinging but takes none of the pongs loses its connection once a pong has
// waited the closing handshake's time, rather than holding it for good.
TEST_F(WebSocketTest, APeerThatTakesNoPongsIsCutOff) {
    start();
    WebClient web(port, false, 4096);
    webLogin(web, 0);
    int before = countOf(server->out(), " dissconnected\n");
    const auto until = std::chrono::steady_clock::now() + 40s;
    bool cutOff = false;
    while (!cutOff && std::chrono::steady_clock::now() < until) {
        cutOff = !web.pingUnread();
        std::this_thread::sleep_for(100us);
    }
    EXPECT_TRUE(cutOff) << "the server took pings for 40 s with none of its pongs read";
    EXPECT_TRUE(server->waitForOut(" dissconnected\n", 10s, before + 1));
}
