// The server's handshake on a real socket, with the peers and the account file under the
// test's control: what it waits for, and that no wait outlasts its deadline.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clientlib/handshake.h"
#include "clientlib/identity.h"
#include "core/Configuration.h"
#include "core/account/Account.h"
#include "core/connectionLimits.h"
#include "core/cryptography/handshake.h"
#include "core/peers.h"
#include "core/serverState.h"
#include "support/tempDir.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Peers that take every question and answer none of them.
class SilentPeers : public Peers {
  public:
    bool present() const override { return true; }
    void lookupAccount(const PublicKey&, std::function<void(bool)> done) override {
        lookups.push_back(std::move(done));
    }
    void whenSubscribed(std::function<void()> done) override {
        subscriptions.push_back(std::move(done));
    }
    std::vector<std::function<void(bool)>> lookups;
    std::vector<std::function<void()>> subscriptions;
};

asio::awaitable<void> serveNothing(std::uint32_t) {
    co_return;
}

class HandshakeFlowTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedChdir inDir{dir.path()};
    asio::io_context loop;
    relay::Identity identity = relay::Identity::generate();

    void SetUp() override {
        testing::internal::CaptureStdout();
        Configuration::getInstance().createConfiguration();
        AccountManager::getInstance().setPath(dir.file("accounts.bin"));
    }
    void TearDown() override {
        Peers::install(nullptr);
        ServerState::getInstance().removeAll();
        run(std::chrono::milliseconds(50));
        AccountManager::getInstance().setPath(dir.file("accounts.bin"));
        testing::internal::GetCapturedStdout();
    }

    // Runs the loop for a while, even after it once ran out of work.
    void run(std::chrono::milliseconds time) {
        loop.restart();
        loop.run_for(time);
    }

    // Starts the server's side on a fresh connection and sends a login request.
    tcp::socket startLogin(std::chrono::milliseconds within) {
        tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(loop);
        client.connect(acceptor.local_endpoint());
        ConnectionLimits::instance().handshakeStarted();
        asio::co_spawn(
            loop,
            exchangeSession(acceptor.accept(), ConnectionLimits::Slot{}, serveNothing, within),
            asio::detached);
        relay::KeyExchange kx = relay::KeyExchange::generate();
        PublicKey serverKey;
        std::memcpy(serverKey.data(), ServerState::getInstance().getPubkey(), serverKey.size());
        RequestBytes request = relay::sealRequest(
            relay::signInitial(relay::makeInitial(identity, kx.publicKey, actions::LOGIN),
                               identity),
            serverKey);
        asio::write(client, asio::buffer(request));
        return client;
    }

    // What the server wrote before closing, once it has closed.
    std::size_t bytesBeforeClose(tcp::socket& client) {
        client.non_blocking(true);
        std::size_t total = 0;
        for (int i = 0; i < 100; ++i) {
            run(std::chrono::milliseconds(20));
            std::array<unsigned char, 128> buffer;
            boost::system::error_code ec;
            std::size_t n = client.read_some(asio::buffer(buffer), ec);
            total += n;
            if (ec && ec != asio::error::would_block) return total;
        }
        ADD_FAILURE() << "the server never closed the connection";
        return total;
    }
};

}  // namespace

// Whatever the handshake waits for after the request, it answers or closes by its deadline,
// and says what it was waiting for.
TEST_F(HandshakeFlowTest, NoWaitOutlastsTheDeadline) {
    struct Case {
        const char* name;
        bool registered;  // known here, so the peers are not asked
        const char* line;
    };
    const Case cases[] = {
        {"the peers never answer a lookup", false,
         "handshake timed out waiting for the peers' answer about the account"},
        {"the bus never confirms the subscription", true,
         "handshake timed out waiting for the bus to subscribe"},
    };
    for (const Case& c : cases) {
        identity = relay::Identity::generate();
        if (c.registered) {
            AccountManager::getInstance().addAccount(identity.publicKey);
            AccountManager::getInstance().settle();
        }
        SilentPeers peers;
        Peers::install(&peers);
        testing::internal::CaptureStderr();
        tcp::socket client = startLogin(std::chrono::milliseconds(200));
        EXPECT_EQ(bytesBeforeClose(client), 0u) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        Peers::install(nullptr);
        ServerState::getInstance().removeAll();
        run(std::chrono::milliseconds(20));
    }
}

// A login for an account whose save is still under way is answered only once it is durable;
// a save that fails refuses it, as it refuses the registration.
TEST_F(HandshakeFlowTest, ALoginWaitsForItsAccountsSave) {
    AccountManager::getInstance().setPath(dir.file("no such directory/accounts.bin"));
    AccountManager::getInstance().addAccount(identity.publicKey);
    testing::internal::CaptureStderr();
    tcp::socket client = startLogin(std::chrono::seconds(5));
    run(std::chrono::milliseconds(200));
    client.non_blocking(true);
    std::array<unsigned char, 1> probe;
    boost::system::error_code ec;
    client.read_some(asio::buffer(probe), ec);
    EXPECT_EQ(ec, asio::error::would_block) << "answered or closed before the save was known";
    AccountManager::getInstance().settle();  // the failed save reaches the loop
    EXPECT_EQ(bytesBeforeClose(client), 0u);
    testing::internal::GetCapturedStderr();
}
