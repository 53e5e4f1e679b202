#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sodium.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "common/diag.h"
#include "common/hex.h"
#include "core/Configuration.h"
#include "core/account/Account.h"
#include "core/serverState.h"
#include "network/listener.h"

namespace {

constexpr std::uint16_t kPort = 8081;

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    if (sodium_init() == -1) {
        std::cerr << "[TEST] Sodium init failed" << std::endl;
        return -1;
    }

    Configuration& configuration = Configuration::getInstance();
    switch (configuration.checkConfiguration()) {
        case Configuration::Status::success:
            diag::out("config checked success\n");
            break;
        case Configuration::Status::noFile:
            diag::out("config checked - no file, creating default config\n");
            configuration.createConfiguration();
            break;
        case Configuration::Status::badValue:
            diag::err("[CRITICAL] Bad value in configuraton, exiting\n");
            diag::exitProcess(-1);
    }

    const unsigned char* serverPubkey = ServerState::getInstance().getPubkey();
    AccountManager& accounts = AccountManager::getInstance();
    diag::out("trying load accounts\n");
    accounts.loadAccounts();
    diag::out("loaded accounts\n");
    diag::out("server pubkey  " + hex::plain({serverPubkey, 32}) + "\n");

    raiseOpenFileLimit();
    try {
        // One thread runs the loop and nothing else touches it: told so, Asio takes no locks
        // and never wakes the reactor for work posted from the loop itself.
        auto loop = std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
        diag::attach(*loop);
        try {
            boost::asio::co_spawn(*loop, listener(kPort), boost::asio::detached);
            loop->run();
        } catch (...) {
            // Sessions own sockets of this loop: release them before the loop goes away.
            ServerState::getInstance().removeAll();
            diag::detach();
            loop.reset();
            throw;
        }
        ServerState::getInstance().removeAll();
        diag::detach();
    } catch (const std::exception& error) {
        diag::out(std::string("error") + error.what() + "\n");
    }
    return 0;
}
