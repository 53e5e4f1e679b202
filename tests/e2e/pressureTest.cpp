// The server under pressure from its own side: output nobody reads, clients that do not
// read, more connections than it can hold.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/hex.h"
#include "support/serverProcess.h"

using relay::Connection;
using relay::Identity;

namespace {

// Reads the server's standard output from a pipe until the key line has come.
PublicKey readKeyLine(int fd) {
    std::string text;
    char buffer[4096];
    const std::string marker = "server pubkey  ";
    while (text.find(marker) == std::string::npos ||
           text.size() < text.find(marker) + marker.size() + 64) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("no key line: " + text);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    PublicKey key{};
    if (!hex::decodeExact(text.substr(text.find(marker) + marker.size(), 64), key)) {
        throw std::runtime_error("bad key line");
    }
    return key;
}

Connection loginWhenListening(const PublicKey& serverKey, const Identity& identity) {
    for (int attempt = 0;; ++attempt) {
        try {
            return Connection::open({}, identity, serverKey, actions::LOGIN);
        } catch (const relay::ClientError&) {
            if (attempt > 200) throw;
            std::this_thread::sleep_for(25ms);
        }
    }
}

// Sends `count` numbered broadcasts and checks that every one arrives, in order.
void relayInOrder(Connection& from, Connection& to, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
        Bytes body(size, static_cast<unsigned char>(i));
        std::memcpy(body.data(), &i, sizeof i);
        from.sendBroadcast(body);
    }
    for (int i = 0; i < count; ++i) {
        auto r = to.receive(10s);
        ASSERT_EQ(r.event, Connection::Event::packet) << "message " << i;
        int got;
        std::memcpy(&got, r.packet.data.data(), sizeof got);
        ASSERT_EQ(got, i);
    }
}

}  // namespace

// A full pipe on standard output costs dump lines, not deliveries or handshakes; a reader
// that goes away for good costs nothing at all.
TEST(Pressure, OutputNobodyReadsStallsNothingAndItsEndKillsNothing) {
    TempDir dir;
    Identity a = Identity::generate(), b = Identity::generate(), c = Identity::generate();
    writeAccounts(dir, {a.publicKey, b.publicKey, c.publicKey});
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ServerProcess server(dir, Launch{.waitReady = false, .stdoutFd = pipeFds[1]});
    ::close(pipeFds[1]);
    PublicKey key = readKeyLine(pipeFds[0]);

    Connection sender = loginWhenListening(key, a);
    Connection receiver = loginWhenListening(key, b);
    // About 6 MB of dump lines against a 64 kB pipe that is never read again.
    relayInOrder(sender, receiver, 1000, 1000);
    EXPECT_NO_THROW(loginWhenListening(key, c)) << "handshakes go on";

    ::close(pipeFds[0]);
    relayInOrder(sender, receiver, 200, 1000);
    Connection late = loginWhenListening(key, c);
    EXPECT_TRUE(server.running());
}
