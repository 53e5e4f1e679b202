/*
 * Holds one session's stored-message fetch cycle; the State exists only once expect() has run. The
 * write loop asks wantsBatch, calls asked() while a fetch is out, and passes the answer to
 * arrived(), which queues entries and advances the cursor. wrote() pops the front entry as it is
 * sent, and gaveUpNow() ends the fetching after repeated failures.
 */
#include "core/storedDelivery.h"

#include <algorithm>

#include "core/Session.h"

namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(100);

std::size_t queuedSize(const SharedBody& body) {
    return body->data.size() + kQueuedMessageOverheadBytes;
}

}  // namespace

const MessageQueue<StoredDelivery::Entry> StoredDelivery::kNothing;

void StoredDelivery::expect() {
    if (!s_) s_ = std::make_unique<State>();
    s_->more = true;
}

StoredDelivery::Clock::time_point StoredDelivery::nextLook() const {
    Clock::time_point at = Clock::time_point::max();
    if (!s_) return at;
    if (s_->more && !s_->fetching) at = s_->retryAt;
    return at;
}

std::size_t StoredDelivery::arrived(FetchBatch batch, Clock::time_point now) {
    if (!s_) return 0;
    State& s = *s_;
    s.fetching = false;
    if (batch.failed) {
        // Live messages keep waiting: letting them pass would put them before older ones.
        ++s.failures;
        // Pause doubles per failure, with the shift capped at 10: 1 failure gives 200 ms, 3 give
        // 800 ms, 10 or more give 102.4 s.
        s.retryAt = now + kFirstRetry * (1 << std::min(s.failures, 10));
        return 0;
    }
    s.failures = 0;
    // An empty batch ends fetching even when it says more, so an empty answer cannot repeat
    // forever.
    s.more = batch.more && !batch.messages.empty();
    std::size_t added = 0;
    for (StoredMessage& message : batch.messages) {
        // The cursor only rises: the next fetch asks for ids above the highest seen.
        s.cursor = std::max(s.cursor, message.id);
        SharedBody body = makeBody(std::move(message.body), message.sender);
        added += queuedSize(body);
        s.waiting.emplace_back(Entry{std::move(body), message.id});
    }
    return added;
}

std::size_t StoredDelivery::dropWaiting() {
    if (!s_) return 0;
    std::size_t dropped = 0;
    for (const Entry& entry : s_->waiting) dropped += queuedSize(entry.body);
    // The cursor is kept, so written messages are not asked for again.
    s_->waiting = {};
    s_->more = false;
    return dropped;
}

// Needs expect() to have run and a non-empty queue: neither is checked.
std::int64_t StoredDelivery::wrote(std::size_t& taken) {
    State& s = *s_;
    taken = queuedSize(s.waiting.front().body);
    const std::int64_t id = s.waiting.front().id;
    s.waiting.pop_front();
    return id;
}

bool StoredDelivery::gaveUpNow() {
    // Clearing `more` makes the next call return false, so this is true once per run of failures.
    if (!s_ || s_->failures < kFetchAttempts || !s_->more) return false;
    // What is stored waits for the next login; this session goes on with live messages.
    s_->more = false;
    return true;
}
