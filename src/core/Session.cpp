/*
 * Body and Session share the memory-budget bookkeeping for relayed messages. A Body charges its
 * bytes plus overhead once, when it is made, and gives them back when the last reference goes,
 * however many sessions hold it. Each Session's queuedBytes counts every body in full for that
 * session, and only the per-entry overhead is charged to the budget as entries are queued and
 * taken off. Most methods that queue something also reset lastProgress when the session held
 * nothing before.
 */
#include "core/Session.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/account/Account.h"
#include "core/mailbox.h"
#include "core/memoryBudget.h"

Body::Body(Bytes bytes, const PublicKey& from, std::uint64_t keptAs, std::uint64_t order,
           std::uint32_t sentBy)
    : data(std::move(bytes)), sender(from), kept(keptAs), seq(order), fromSession(sentBy) {
    // The Destructor releases exactly this amount; `data` is const, so its size cannot change in
    // between.
    MemoryBudget::instance().charge(data.size() + kBodyOverheadBytes);
}

Body::~Body() {
    MemoryBudget::instance().release(data.size() + kBodyOverheadBytes);
}

SharedBody makeBody(Bytes data, const PublicKey& sender, std::uint64_t kept, std::uint64_t seq,
                    std::uint32_t fromSession) {
    return std::make_shared<const Body>(std::move(data), sender, kept, seq, fromSession);
}

Session::Session(boost::asio::ip::tcp::socket socket, std::uint32_t sessionId,
                 const unsigned char* account)
    : socket(std::move(socket)),
      sessionId(sessionId),
      writeTimer(this->socket.get_executor(), boost::asio::steady_timer::time_point::max()) {
    sodium_memzero(rxCounter.data(), rxCounter.size());
    sodium_memzero(txCounter.data(), txCounter.size());
    // `account` must point to at least accountKey.size() bytes.
    std::memcpy(accountKey.data(), account, accountKey.size());
}

Session::~Session() {
    // Done first, so the budget gets back the queue's share before the keys are wiped and the
    // account is told.
    dropMessages();
    rxKey.wipe();
    txKey.wipe();
    // At process exit the account registry may already be gone.
    if (AccountManager::alive()) {
        AccountManager::getInstance().removeSession(accountKey.data(), sessionId);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

void Session::addMessage(SharedBody body, std::uint32_t senderId, bool owned) {
    std::size_t size = body->data.size();
    // Only a session that was idle restarts the clock; one already stuck keeps its old progress
    // time.
    if (!holdsMessages()) lastProgress = std::chrono::steady_clock::now();
    messages.emplace_back(Message{std::move(body), senderId, owned});
    queuedBytes += size + kQueuedMessageOverheadBytes;
    // Only the entry's overhead is charged here: the body was charged once by its own constructor.
    MemoryBudget::instance().charge(kQueuedMessageOverheadBytes);
}

void Session::prependMessages(std::vector<SharedBody> bodies) {
    if (bodies.empty()) return;
    if (!holdsMessages()) lastProgress = std::chrono::steady_clock::now();
    std::vector<Message> entries;
    entries.reserve(bodies.size());
    for (SharedBody& body : bodies) {
        queuedBytes += body->data.size() + kQueuedMessageOverheadBytes;
        entries.push_back(Message{std::move(body), 0, true});
    }
    MemoryBudget::instance().charge(entries.size() * kQueuedMessageOverheadBytes);
    // Goes after the messages being written. For example, with 3 in flight and 5 queued, the
    // entries land at index 3. The min covers a queue shorter than the in-flight count.
    messages.insert(std::min(messagesInFlight, messages.size()), std::move(entries));
}

void Session::addStatus(const PublicKey& recipient, std::uint64_t ordinal,
                        DeliveryOutcome outcome) {
    const auto now = std::chrono::steady_clock::now();
    if (!holdsMessages()) lastProgress = now;
    // The first status of a gather fixes when the batch is due, now plus kStatusGather.
    if (statuses.empty()) {
        statusesDue = now + kStatusGather;
        // A write loop asleep past that time must look again.
        if (writeTimer.expiry() > statusesDue) writeTimer.cancel();
    }
    // Only a status that statuses.add accepts costs a run's bytes.
    if (!statuses.add(recipient, ordinal, outcome)) return;
    queuedBytes += kStatusRunBytes;
    MemoryBudget::instance().charge(kStatusRunBytes);
}

void Session::statusesTaken(std::size_t count) {
    statuses.taken(count);
    // Clamped so that queuedBytes cannot wrap below zero.
    queuedBytes -= std::min(queuedBytes, count * kStatusRunBytes);
    MemoryBudget::instance().release(count * kStatusRunBytes);
}

void Session::dropMessages() {
    // The bodies go with their references; the entries' share is given back here.
    MemoryBudget::instance().release(messages.size() * kQueuedMessageOverheadBytes +
                                     statuses.runs().size() * kStatusRunBytes);
    messages = {};
    statuses = {};
    stored.dropWaiting();
    queuedBytes = 0;
}

void Session::confirmByTcp(DeliveryLedger::Look look) {
    if (!ledger.unconfirmed() || !socket.is_open()) return;
    DeliveryLedger::Confirmed done;
    ledger.confirmByTcp(socket.native_handle(), std::chrono::steady_clock::now(), look, done);
    confirmed(done);
}

void Session::confirmed(DeliveryLedger::Confirmed& done) {
    if (!done.any) return;
    // Clamped like statusesTaken. Confirmed stored messages are also removed from the mailbox.
    queuedBytes -= std::min(queuedBytes, done.heldBytes);
    lastProgress = std::chrono::steady_clock::now();
    if (!done.storedIds.empty()) Mailbox::current().remove(std::move(done.storedIds));
}

void Session::storedArrived(FetchBatch batch) {
    auto now = std::chrono::steady_clock::now();
    if (!holdsMessages()) lastProgress = now;
    // stored.arrived returns the bytes the batch adds, which are counted against this session.
    queuedBytes += stored.arrived(std::move(batch), now);
}

void Session::popMessage() {
    // Needs a non-empty queue; subtracts exactly what addMessage or prependMessages added for the
    // entry.
    queuedBytes -= messages.front().body->data.size() + kQueuedMessageOverheadBytes;
    messages.pop_front();
    MemoryBudget::instance().release(kQueuedMessageOverheadBytes);
}
