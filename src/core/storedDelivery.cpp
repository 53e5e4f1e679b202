#include "core/storedDelivery.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/Session.h"

namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(100);
// Unacknowledged bytes are looked at again after this, doubling while the peer acknowledges
// nothing (a peer that has gone away may hold a connection open for many minutes).
constexpr auto kFirstConfirm = std::chrono::milliseconds(20);
constexpr auto kLongestConfirm = std::chrono::seconds(1);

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
    if (!s_->unconfirmed.empty()) at = std::min(at, s_->confirmAt);
    return at;
}

std::size_t StoredDelivery::arrived(FetchBatch batch, Clock::time_point now) {
    if (!s_) return 0;
    State& s = *s_;
    s.fetching = false;
    if (batch.failed) {
        // Live messages keep waiting: letting them pass would put them before older ones.
        ++s.failures;
        s.retryAt = now + kFirstRetry * (1 << std::min(s.failures, 10));
        return 0;
    }
    s.failures = 0;
    s.more = batch.more && !batch.messages.empty();
    std::size_t added = 0;
    for (StoredMessage& message : batch.messages) {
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
    s_->waiting = {};
    s_->more = false;
    return dropped;
}

std::size_t StoredDelivery::wrote(std::uint64_t frameEnd) {
    State& s = *s_;
    if (s.unconfirmed.empty()) s.confirmPause = kFirstConfirm;
    std::size_t taken = queuedSize(s.waiting.front().body);
    s.unconfirmed.push_back({frameEnd, s.waiting.front().id});
    s.waiting.pop_front();
    return taken;
}

void StoredDelivery::confirm(int socket, Clock::time_point now) {
    if (!s_ || s_->unconfirmed.empty()) return;
    State& s = *s_;
    s.confirmAt = now + s.confirmPause;
    s.confirmPause = std::min<Clock::duration>(s.confirmPause * 2, kLongestConfirm);
    tcp_info info{};
    socklen_t length = sizeof info;
    // Once closed, the kernel no longer sends what it holds: its count means nothing.
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        info.tcpi_state == TCP_CLOSE) {
        return;
    }
    int unacknowledged = 0;
    // A FIN that was sent counts as one more byte; a count above what was handed over
    // tells nothing either.
    if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0 ||
        static_cast<std::uint64_t>(unacknowledged) > s.handed) {
        return;
    }
    // Uncounted, everything written is acknowledged only when nothing is left unacknowledged.
    const std::uint64_t acknowledged = s.uncounted
                                           ? (unacknowledged == 0 ? UINT64_MAX : 0)
                                           : s.handed - static_cast<std::uint64_t>(unacknowledged);
    auto end =
        std::find_if(s.unconfirmed.begin(), s.unconfirmed.end(),
                     [acknowledged](const Sent& sent) { return sent.frameEnd > acknowledged; });
    if (end == s.unconfirmed.begin()) return;
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(end - s.unconfirmed.begin()));
    for (auto it = s.unconfirmed.begin(); it != end; ++it) ids.push_back(it->id);
    s.unconfirmed.erase(s.unconfirmed.begin(), end);
    if (s.unconfirmed.empty()) std::vector<Sent>().swap(s.unconfirmed);
    s.confirmPause = kFirstConfirm;
    s.confirmAt = now + s.confirmPause;
    Mailbox::current().remove(std::move(ids));
}
