#include "core/Session.h"

#include <sodium.h>

#include <cstring>

#include "core/account/Account.h"

Message::Message(Bytes data, std::uint32_t senderId, const unsigned char* senderPublicKey)
    : data(std::move(data)), senderId(senderId) {
    std::memcpy(this->senderPublicKey.data(), senderPublicKey, this->senderPublicKey.size());
}

Session::Session(boost::asio::ip::tcp::socket socket, std::uint32_t sessionId,
                 const unsigned char* account)
    : socket(std::move(socket)),
      sessionId(sessionId),
      writeTimer(this->socket.get_executor(), boost::asio::steady_timer::time_point::max()) {
    sodium_memzero(rxCounter.data(), rxCounter.size());
    sodium_memzero(txCounter.data(), txCounter.size());
    std::memcpy(accountKey.data(), account, accountKey.size());
}

Session::~Session() {
    rxKey.wipe();
    txKey.wipe();
    // At process exit the account registry may already be gone.
    if (AccountManager::alive()) {
        AccountManager::getInstance().removeSession(accountKey.data(), sessionId);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

void Session::addMessage(Bytes data, std::uint32_t senderId, const unsigned char* senderPublicKey) {
    queuedBytes += data.size() + kQueuedMessageOverheadBytes;
    messages.emplace_back(std::move(data), senderId, senderPublicKey);
}

void Session::popMessage() {
    queuedBytes -= messages.front().data.size() + kQueuedMessageOverheadBytes;
    messages.pop_front();
}
