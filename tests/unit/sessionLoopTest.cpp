/*
 * Runs the real per-connection coroutine, clientHandler, over loopback sockets: a client
 * disconnect must free the session everywhere, and queued messages must leave as encrypted frames
 * in order. The fixture switches into a temporary directory, creates a configuration there and
 * registers one account. Each connectSession accepts a local connection, registers it with
 * ServerState and AccountManager, and spawns the handler, running the loop briefly so the handler
 * starts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/Configuration.h"
#include "core/account/Account.h"
#include "core/cryptography/transport.h"
#include "core/serverState.h"
#include "network/client/client.h"
#include "support/tempDir.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The process-wide state on a throw-away configuration, and a connected socket pair.
class SessionLoopTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedChdir inDir{dir.path()};
    asio::io_context loop;
    PublicKey account{};

    void SetUp() override {
        // Configuration output is captured here and discarded in TearDown, keeping it out of the
        // test log.
        testing::internal::CaptureStdout();
        Configuration::getInstance().createConfiguration();
        AccountManager::getInstance().setPath(dir.file("accounts.bin"));
        account.fill(3);
        AccountManager::getInstance().addAccount(account);
        AccountManager::getInstance().settle();
    }
    void TearDown() override {
        // Sessions own sockets of this loop: they must go before it does.
        ServerState::getInstance().removeAll();
        // Gives the ended sessions' loops time to finish.
        loop.run_for(std::chrono::milliseconds(50));
        testing::internal::GetCapturedStdout();
    }

    // Registers the server end of a fresh connection and starts its read loop.
    std::pair<std::uint32_t, tcp::socket> connectSession() {
        // Port 0 lets the system choose a free port.
        tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(loop);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        ServerState& state = ServerState::getInstance();
        std::uint32_t id = state.addSession(std::move(server), account.data());
        AccountManager::getInstance().addSession(account.data(), id);
        asio::co_spawn(loop, clientHandler(id), asio::detached);
        loop.run_for(std::chrono::milliseconds(50));
        return {id, std::move(client)};
    }
};

}  // namespace

TEST_F(SessionLoopTest, DisconnectReleasesTheSessionEverywhere) {
    auto [id, client] = connectSession();
    // A weak reference, so the test does not itself keep the session alive.
    std::weak_ptr<Session> session = ServerState::getInstance().getSession(id);
    ASSERT_FALSE(session.expired());
    client.close();
    // Enough time for both loops to notice the close and let go.
    loop.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(session.expired()) << "read and write loops both let go";
    EXPECT_EQ(ServerState::getInstance().sessionCount(), 0u);
    EXPECT_TRUE(AccountManager::getInstance().liveSessions(account.data())->empty());
}

TEST_F(SessionLoopTest, QueuedMessagesGoOutInOrderUnderSuccessiveCounters) {
    auto [sender, senderClient] = connectSession();
    auto [receiver, receiverClient] = connectSession();
    std::array<unsigned char, 32> txKey;
    // The key the server seals outgoing frames with, copied so the client end can open them here.
    std::memcpy(txKey.data(), ServerState::getInstance().getSession(receiver)->txKey.data(), 32);
    for (unsigned char i = 0; i < 3; ++i) {
        ServerState::getInstance().sendDirectTo(Bytes{i}, std::span(&receiver, 1), sender);
    }
    loop.run_for(std::chrono::milliseconds(100));
    // The counter starts at zero and advances once per frame, so the frames open only in the order
    // sent, under successive counters.
    NonceCounter nonce{};
    for (unsigned char i = 0; i < 3; ++i) {
        // A 4-byte length, then 54 sealed bytes: a 38-byte plaintext plus a 16-byte tag.
        Bytes frame(4 + 37 + 1 + 16);
        asio::read(receiverClient, asio::buffer(frame));
        EXPECT_EQ(loadBigEndian32(frame.data()), 54u);
        Bytes sealed(frame.begin() + 4, frame.end());
        Bytes plain = decrypt(sealed, txKey.data(), nonce.data());
        ASSERT_EQ(plain.size(), 38u) << "frame " << int(i);
        EXPECT_EQ(plain[0], 0xa1);
        // The last plaintext byte is the body, 0, 1, 2 in the order queued.
        EXPECT_EQ(plain[37], i);
        advanceCounter(nonce.data());
    }
    // Every message written is also removed from the queue.
    EXPECT_TRUE(ServerState::getInstance().getSession(receiver)->messages.empty());
}
