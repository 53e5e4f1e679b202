/*
 * Tests ServerState, which assigns session ids, queues shared message bodies per session, and ends
 * sessions that fall behind or hold too much memory. A fixture builds a fresh state from a
 * generated identity and registers sessions on unconnected sockets of a local io_context. Queues
 * are read directly instead of through write loops, and the loop is polled only where a timer
 * wake-up is checked. MemoryBudget, AccountManager and the metrics counters are process-wide, so
 * the tests measure differences from a before value and restore any limit they change. The last
 * test installs a recording mailbox to see what an ending session hands on.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <new>
#include <set>

#include "clientlib/identity.h"
#include "common/scopeExit.h"
#include "core/account/Account.h"
#include "core/mailbox.h"
#include "core/memoryBudget.h"
#include "core/personalDelivery.h"
#include "core/serverState.h"
#include "support/tempDir.h"

namespace {

// Every byte equals fill, so distinct fills give distinct accounts.
PublicKey keyOf(unsigned char fill) {
    PublicKey key;
    key.fill(fill);
    return key;
}

class ServerStateTest : public ::testing::Test {
  protected:
    boost::asio::io_context loop;
    relay::Identity identity = relay::Identity::generate();

    std::unique_ptr<ServerState> makeState() {
        // The result of fromIdentity is dereferenced without a check; the first test shows it is
        // empty for a key that cannot be converted.
        return std::make_unique<ServerState>(
            std::move(*ServerKeys::fromIdentity(identity.publicKey, identity.secretKey)));
    }
    std::uint32_t add(ServerState& state, const PublicKey& account) {
        // The socket is never connected; only the removal test opens it, to see it closed.
        return state.addSession(boost::asio::ip::tcp::socket(loop), account.data());
    }
    // The read loop's entry: a list the state does not own.
    static void sendDirectTo(ServerState& state, Bytes body, std::vector<std::uint32_t> ids,
                             std::uint32_t sender) {
        state.sendDirectTo(std::move(body), ids, sender);
    }
    std::size_t queued(ServerState& state, std::uint32_t id) {
        // Counts queued messages, not bytes.
        return state.getSession(id)->messages.size();
    }
};

}  // namespace

// The server's key-exchange pair must be the Ed25519 identity converted to X25519: the public half
// by libsodium's conversion, the private half by multiplying the base point and getting that same
// public key.
TEST_F(ServerStateTest, KeyExchangePairIsTheConversionOfTheIdentity) {
    auto state = makeState();
    PublicKey converted;
    ASSERT_EQ(0, crypto_sign_ed25519_pk_to_curve25519(converted.data(), identity.publicKey.data()));
    EXPECT_EQ(0, std::memcmp(state->getPubkey(), converted.data(), 32));
    PublicKey fromSecret;
    crypto_scalarmult_base(fromSecret.data(), state->getPrivkey());
    EXPECT_EQ(fromSecret, converted);
    EXPECT_FALSE(ServerKeys::fromIdentity(keyOf(0), identity.secretKey))
        << "a small-order point cannot be converted";
}

TEST_F(ServerStateTest, IdsIncreaseAndAreNotReused) {
    auto state = makeState();
    // Ids start at 1 and keep rising; removing id 1 does not make it available again, so the next
    // one is 3.
    EXPECT_EQ(add(*state, keyOf(1)), 1u);
    EXPECT_EQ(add(*state, keyOf(1)), 2u);
    state->removeSession(1);
    EXPECT_EQ(add(*state, keyOf(1)), 3u);
    EXPECT_FALSE(state->getSession(1));
    // After two adds and one real removal, two sessions remain.
    state->removeSession(1);  // not registered: nothing happens
    EXPECT_EQ(state->sessionCount(), 2u);
}

TEST(SessionIds, AfterTheCounterWrapsLiveIdsArePassedOver) {
    std::set<std::uint32_t> live;
    auto inUse = [&](std::uint32_t id) { return live.contains(id); };
    // Starts the counter at the largest 32-bit value to force a wrap after one id.
    SessionIds ids(4294967295u);
    // From 4294967295 the counter wraps to 0 and then 1, each marked live as it is taken.
    for (std::uint32_t expected : {4294967295u, 0u, 1u}) {
        EXPECT_EQ(ids.take(inUse), expected);
        live.insert(expected);
    }
    live.erase(0);
    SessionIds again(4294967295u);  // round again: 4294967295 and 1 are still live
    // With 0 erased and 4294967295 and 1 still live, take skips 4294967295 and returns 0.
    EXPECT_EQ(again.take(inUse), 0u);
    live.insert(0);
    // Now 0 is live too, so 1 is skipped as well and 2 is returned.
    EXPECT_EQ(again.take(inUse), 2u);
}

TEST_F(ServerStateTest, BroadcastReachesEveryoneButTheSender) {
    auto state = makeState();
    std::uint32_t s1 = add(*state, keyOf(1)), s2 = add(*state, keyOf(2)),
                  s3 = add(*state, keyOf(3));
    // Sent by s2, so only s1 and s3 get it.
    state->sendBroadcast(Bytes{9, 9}, s2);
    EXPECT_EQ(queued(*state, s1), 1u);
    EXPECT_EQ(queued(*state, s2), 0u);
    EXPECT_EQ(queued(*state, s3), 1u);
    const Message& m = state->getSession(s1)->messages.front();
    EXPECT_EQ(m.body->data, (Bytes{9, 9}));
    // Each message keeps the sender's session id, and its body keeps the sender's account key.
    EXPECT_EQ(m.senderId, s2);
    EXPECT_EQ(m.body->sender, keyOf(2));
    EXPECT_EQ(m.body, state->getSession(s3)->messages.front().body) << "one shared copy";

    auto alone = makeState();
    std::uint32_t only = add(*alone, keyOf(1));
    // A sender alone on the server queues nothing for itself.
    alone->sendBroadcast(Bytes{1}, only);
    EXPECT_EQ(queued(*alone, only), 0u);
}

TEST_F(ServerStateTest, DirectDeliveryFollowsTheList) {
    auto state = makeState();
    std::uint32_t sender = add(*state, keyOf(1));
    std::uint32_t a = add(*state, keyOf(2));
    std::uint32_t b = add(*state, keyOf(2));
    // The sender is in the list yet gets nothing; the other two each get one.
    sendDirectTo(*state, Bytes{1}, {sender, a, b}, sender);
    EXPECT_EQ(queued(*state, sender), 0u);
    EXPECT_EQ(queued(*state, a), 1u);
    EXPECT_EQ(queued(*state, b), 1u);
    sendDirectTo(*state, Bytes{2}, {a, a, 999},
                 sender);  // duplicates twice; unknown ids passed over
    // a held 1 and gets 2 more: one per duplicate entry, while the unknown id 999 is skipped.
    EXPECT_EQ(queued(*state, a), 3u);
    sendDirectTo(*state, Bytes{3}, {}, sender);
    // An empty list queues nothing, so b still holds only its first message.
    EXPECT_EQ(queued(*state, b), 1u);
}

TEST_F(ServerStateTest, DeliveryWakesASleepingWriteLoop) {
    auto state = makeState();
    std::uint32_t sender = add(*state, keyOf(1));
    std::uint32_t receiver = add(*state, keyOf(2));
    bool woken = false;
    // The receiver's writeTimer is the wake-up its write loop waits on; poll runs only handlers
    // that are already ready, without blocking.
    state->getSession(receiver)->writeTimer.async_wait([&](auto) { woken = true; });
    loop.poll();
    EXPECT_FALSE(woken) << "the timer never fires by itself";
    // Delivery completes the pending wait, so the next poll runs the handler.
    sendDirectTo(*state, Bytes{1}, {receiver}, sender);
    loop.poll();
    EXPECT_TRUE(woken);
}

TEST_F(ServerStateTest, RemovalClosesTheSocketAndWakesTheWriter) {
    auto state = makeState();
    std::uint32_t id = add(*state, keyOf(1));
    // The test keeps its own reference, so the session outlives its removal from the state.
    auto session = state->getSession(id);
    session->socket.open(boost::asio::ip::tcp::v4());
    bool woken = false;
    session->writeTimer.async_wait([&](auto) { woken = true; });
    // Removal must close the socket and complete the writer's wait, so a loop blocked on either
    // one can exit.
    state->removeSession(id);
    loop.poll();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(session->socket.is_open());
    EXPECT_FALSE(state->getSession(id));
    // A later broadcast does not reach the removed session, even though its object still exists.
    state->sendBroadcast(Bytes{1}, add(*state, keyOf(2)));
    EXPECT_TRUE(session->messages.empty());
}

TEST_F(ServerStateTest, ASlowConsumerIsEndedAndOthersGoOn) {
    auto state = makeState();
    std::uint32_t sender = add(*state, keyOf(1));
    std::uint32_t slow = add(*state, keyOf(2));
    std::uint32_t other = add(*state, keyOf(3));
    Bytes body(1000, 7);
    // The counter is process-wide, so only its increase is checked.
    std::uint64_t slowBefore = metrics::counters.slowConsumers;
    // Integer division gives the most messages of this size that stay within the per-session cap,
    // message overhead included; one more goes over it.
    std::size_t fits = kMaxQueuedBytes / (body.size() + kQueuedMessageOverheadBytes);
    for (std::size_t i = 0; i < fits; ++i) sendDirectTo(*state, body, {slow}, sender);
    EXPECT_TRUE(state->getSession(slow));
    // The broadcast overflows only the slow session, which is ended, while the other recipient
    // still gets its copy.
    state->sendBroadcast(body, sender);
    EXPECT_FALSE(state->getSession(slow));
    EXPECT_EQ(queued(*state, other), 1u);
    EXPECT_EQ(metrics::counters.slowConsumers - slowBefore, 1u);
}

TEST_F(ServerStateTest, QueueKeepsOrderAndCopies) {
    auto state = makeState();
    std::uint32_t id = add(*state, keyOf(1));
    auto session = state->getSession(id);
    Bytes body{1};
    PublicKey key = keyOf(5);
    for (unsigned char i = 1; i <= 3; ++i) {
        body[0] = i;
        // Each message is built from the same buffer and key, both changed afterwards, so what the
        // queue holds must be independent of them.
        session->addMessage(makeBody(body, key), i);
    }
    body[0] = 99;
    key.fill(0);
    for (unsigned char i = 1; i <= 3; ++i) {
        EXPECT_EQ(session->messages.front().body->data, Bytes{i});
        EXPECT_EQ(session->messages.front().body->sender, keyOf(5));
        session->popMessage();
    }
    // Popping every message brings the byte count back to zero.
    EXPECT_EQ(session->queuedBytes, 0u);
}

TEST_F(ServerStateTest, DestroyedSessionWipesKeysAndLeavesItsAccount) {
    AccountManager& accounts = AccountManager::getInstance();
    PublicKey account = keyOf(42);
    TempDir dir;
    accounts.setPath(dir.file("accounts.bin"));
    accounts.addAccount(account);
    accounts.settle();
    // The account has live sessions 4 and 6; destroying session 4 must leave only 6.
    accounts.addSession(account.data(), 4);
    accounts.addSession(account.data(), 6);

    // Placement new into stack storage lets the test read the key bytes after the destructor has
    // run.
    alignas(Session) unsigned char storage[sizeof(Session)];
    auto* session = new (storage) Session(boost::asio::ip::tcp::socket(loop), 4, account.data());
    std::memset(session->rxKey.data(), 0xAA, 32);
    std::memset(session->txKey.data(), 0xBB, 32);
    session->addMessage(makeBody(Bytes{1, 2, 3}, account), 1);
    // Offsets within the storage, since the key members are gone once the destructor runs.
    std::ptrdiff_t rxOffset = session->rxKey.data() - storage;
    std::ptrdiff_t txOffset = session->txKey.data() - storage;
    // The destructor runs with a message still queued.
    session->~Session();

    EXPECT_EQ(*accounts.liveSessions(account.data()), (std::vector<std::uint32_t>{6}));
    for (int i = 0; i < 32; ++i) {
        // Both keys must be zeroed, not merely released.
        EXPECT_EQ(storage[rxOffset + i], 0);
        EXPECT_EQ(storage[txOffset + i], 0);
    }
}

// A broadcast body counts once against the budget, however many queues hold it, and all of
// it comes back when the queues go.
TEST_F(ServerStateTest, TheBudgetCountsASharedBodyOnceAndGetsEverythingBack) {
    MemoryBudget& budget = MemoryBudget::instance();
    std::size_t before = budget.used();
    {
        auto state = makeState();
        std::uint32_t sender = add(*state, keyOf(1));
        // One sender and 100 receivers.
        for (int i = 0; i < 100; ++i) add(*state, keyOf(2));
        state->sendBroadcast(Bytes(10000, 1), sender);
        std::size_t charged = budget.used() - before;
        EXPECT_GE(charged, 10000u);
        // At most the body once, plus its own overhead, plus one queue entry's overhead per
        // receiver; the +1 turns the strict comparison into at most.
        EXPECT_LT(charged, 10000u + kBodyOverheadBytes + 100 * kQueuedMessageOverheadBytes + 1);
        // Ids are handed out in sequence, so sender + 1 is the first receiver.
        state->getSession(sender + 1)->popMessage();
        state->removeAll();
    }
    // Popping one copy and then removing every session returns all of it to the budget.
    EXPECT_EQ(budget.used(), before);
}

// Over the budget reading pauses; draining below the low-water mark resumes it. While
// paused, sessions that hold messages and sent nothing lately are ended.
TEST_F(ServerStateTest, ThePausePassesAndStalledRecipientsAreEnded) {
    MemoryBudget& budget = MemoryBudget::instance();
    std::size_t limit = budget.limit();
    // A limit just 100000 bytes above current use, restored at the end.
    budget.setLimit(budget.used() + 100000);
    auto state = makeState();
    std::uint32_t sender = add(*state, keyOf(1));
    std::uint32_t reader = add(*state, keyOf(2));
    std::uint32_t stalled = add(*state, keyOf(3));
    // Each 30000-byte broadcast reaches two recipients but counts once; the loop stops as soon as
    // reading pauses, after at most 5.
    for (int i = 0; i < 5 && !budget.paused(); ++i) state->sendBroadcast(Bytes(30000, 1), sender);
    EXPECT_TRUE(budget.paused());
    auto session = state->getSession(reader);
    while (!session->messages.empty()) session->popMessage();
    // The reader has drained, but the stalled session still holds every body, so nothing is freed.
    EXPECT_TRUE(budget.paused()) << "the stalled recipient still holds every body";

    // Puts its last progress 10 seconds back, before the 1-second cutoff passed below.
    state->getSession(stalled)->lastProgress -= std::chrono::seconds(10);
    testing::internal::CaptureStderr();
    // Only a session that holds messages and last made progress before the cutoff is ended; the
    // reader's queue is empty and its progress recent.
    state->endStalled(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ended as a slow consumer"),
              std::string::npos);
    EXPECT_FALSE(state->getSession(stalled));
    EXPECT_TRUE(state->getSession(reader));
    // Freeing the stalled session's bodies drops use below the low-water mark, so reading resumes.
    EXPECT_FALSE(budget.paused());
    budget.setLimit(limit);
}

// Readers never stalled can still hold the budget: while it stays exhausted, the sessions
// holding the most are ended until reading can resume. A body shared with a session that
// stays frees nothing, and an ended session gives its queue back at once, even while its
// loops still hold it.
TEST_F(ServerStateTest, WhileStillPausedTheLargestHoldersAreEndedUntilItResumes) {
    MemoryBudget& budget = MemoryBudget::instance();
    std::size_t limit = budget.limit();
    budget.setLimit(budget.used() + 100000);
    auto state = makeState();
    std::uint32_t sender = add(*state, keyOf(1));
    std::uint32_t a = add(*state, keyOf(2)), b = add(*state, keyOf(3)), c = add(*state, keyOf(4));
    // Held references like those of the read and write loops; ending the sessions must still give
    // their queues back.
    auto heldA = state->getSession(a), heldB = state->getSession(b);  // as their loops do
    // Three 30000-byte bodies shared by a and b: 90 kB counted once.
    for (int i = 0; i < 3; ++i) sendDirectTo(*state, Bytes(30000, 1), {a, b}, sender);
    for (int i = 0; i < 5 && !budget.paused(); ++i)
        sendDirectTo(*state, Bytes(10000, 2), {c}, sender);
    ASSERT_TRUE(budget.paused());

    testing::internal::CaptureStderr();
    // None of these sessions is older than the cutoff, so relief must come from ending the largest
    // holders. Ending a alone frees nothing, because b shares every body, so both go, while c is
    // spared.
    state->relievePressure(std::chrono::steady_clock::now() - std::chrono::seconds(5));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ended as a slow consumer"),
              std::string::npos);
    EXPECT_FALSE(state->getSession(a));
    EXPECT_FALSE(state->getSession(b));
    EXPECT_TRUE(state->getSession(c)) << "ending the two that share 90 kB was enough";
    EXPECT_FALSE(budget.paused());
    budget.setLimit(limit);
}

// What comes over the cluster bus is held against the budget like what local senders send.
TEST_F(ServerStateTest, BusDeliveriesCountAgainstTheBudget) {
    MemoryBudget& budget = MemoryBudget::instance();
    std::size_t before = budget.used();
    auto state = makeState();
    std::uint32_t a = add(*state, keyOf(1));
    add(*state, keyOf(2));
    // A broadcast from a remote sender reaches both local sessions.
    state->broadcastRemote(Bytes(10000, 1), keyOf(9));
    std::vector<std::uint32_t> recipients{a};
    state->deliverRemote(Bytes(20000, 2), keyOf(9), recipients);
    // 10000 + 20000 body bytes, plus three queue entries: two for the broadcast and one for the
    // direct delivery.
    EXPECT_GE(budget.used() - before, 30000 + 3 * kQueuedMessageOverheadBytes);
    state->removeAll();
    EXPECT_EQ(budget.used(), before);
}

namespace {

// Keeps what it is given, in order, and says so at once.
class KeepingMailbox : public Mailbox {
  public:
    std::vector<Bytes> kept;
    bool present() const override { return true; }
    void store(const PublicKey&, const PublicKey&, std::span<const unsigned char> body,
               std::int64_t, KeepKind kind, StoreDone done) override {
        // Every message stored here must be one handed back by an ending session.
        EXPECT_EQ(kind, KeepKind::handedBack);
        kept.emplace_back(body.begin(), body.end());
        // Reports success at once, from inside the call.
        done(StoreResult::stored);
    }
};

}  // namespace

// A session that ends hands its owned messages on, in their order and ahead of what waits:
// not while another session that had them since they arrived still answers for them; then
// to the sessions linked after they arrived, each once; never to the device that sent one;
// and what no session can take, to the mailbox. A broadcast is nobody's to hand on.
TEST_F(ServerStateTest, AnEndingSessionHandsItsMessagesToTheSessionsThatLackThem) {
    AccountManager& accounts = AccountManager::getInstance();
    const PublicKey account = keyOf(43);
    TempDir dir;
    accounts.setPath(dir.file("accounts.bin"));
    accounts.addAccount(account);
    accounts.settle();
    KeepingMailbox mailbox;
    Mailbox::install(&mailbox);
    // Uninstalls when the test ends, so the global never points at this local mailbox afterwards.
    ScopeExit uninstall([] { Mailbox::install(nullptr); });
    auto state = makeState();
    PersonalDelivery& delivery = PersonalDelivery::getInstance();
    const auto link = [&](std::uint32_t id) {
        state->getSession(id)->socket.open(boost::asio::ip::tcp::v4());
        accounts.addSession(account.data(), id);
        // Messages with sequence numbers up to this point arrived before the link; only those are
        // handed to this session when another ends.
        state->getSession(id)->linkedAfter = delivery.lastSeq();
    };
    const auto bodies = [&](std::uint32_t id) {
        std::vector<Bytes> got;
        for (const Message& message : state->getSession(id)->messages)
            got.push_back(message.body->data);
        return got;
    };
    const std::uint32_t sender = add(*state, keyOf(1));
    const std::uint32_t old = add(*state, account);
    const std::uint32_t before = add(*state, account);
    link(old);
    link(before);
    for (unsigned char i = 1; i <= 3; ++i) sendDirectTo(*state, Bytes{i}, {old, before}, sender);
    // A broadcast is not handed on, so 9 never appears below.
    state->sendBroadcast(Bytes{9}, sender);
    const std::uint32_t after = add(*state, account);
    link(after);
    // All three devices now hold 4; only old and before hold 1 to 3.
    sendDirectTo(*state, Bytes{4}, {old, before, after}, sender);

    state->removeSession(old);
    // after already holds 4, and before, which has had 1 to 3 since they arrived, still answers
    // for them, so ending old adds nothing.
    EXPECT_EQ(bodies(after), (std::vector<Bytes>{{4}})) << "`before` still answers for 1 to 3";
    state->removeSession(before);
    // Ending before hands 1 to 3 to after once each, though both old and before held them, and
    // ahead of the 4 already waiting.
    EXPECT_EQ(bodies(after), (std::vector<Bytes>{{1}, {2}, {3}, {4}})) << "each once";

    // A device sends to its own account: the other device gets it, and when that one ends,
    // the sending device, which never had it, does not count as having it.
    const std::uint32_t self = add(*state, account);
    link(self);
    // The sending device is in the list but gets nothing.
    sendDirectTo(*state, Bytes{5}, {after, self}, self);
    EXPECT_TRUE(bodies(self).empty());
    state->removeSession(after);
    // Ending after hands 1 to 4 to self but not 5, which self sent; with no other session to take
    // it, 5 goes to the mailbox.
    EXPECT_EQ(bodies(self), (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
    EXPECT_EQ(mailbox.kept, (std::vector<Bytes>{{5}}));
    // The account registry outlives this test, so self's registration is removed by hand.
    accounts.removeSession(account.data(), self);
}
