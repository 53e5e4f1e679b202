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

StoredDelivery::Clock::time_point StoredDelivery::nextLook() const {
    Clock::time_point at = Clock::time_point::max();
    if (more_ && !fetching_) at = retryAt_;
    if (!unconfirmed_.empty()) at = std::min(at, confirmAt_);
    return at;
}

std::size_t StoredDelivery::arrived(FetchBatch batch, Clock::time_point now) {
    fetching_ = false;
    if (batch.failed) {
        // Live messages keep waiting: letting them pass would put them before older ones.
        ++failures_;
        retryAt_ = now + kFirstRetry * (1 << std::min(failures_, 10));
        return 0;
    }
    failures_ = 0;
    more_ = batch.more && !batch.messages.empty();
    std::size_t added = 0;
    for (StoredMessage& message : batch.messages) {
        cursor_ = std::max(cursor_, message.id);
        SharedBody body = makeBody(std::move(message.body), message.sender);
        added += queuedSize(body);
        waiting_.emplace_back(Entry{std::move(body), message.id});
    }
    return added;
}

std::size_t StoredDelivery::dropWaiting() {
    std::size_t dropped = 0;
    for (const Entry& entry : waiting_) dropped += queuedSize(entry.body);
    waiting_ = {};
    more_ = false;
    return dropped;
}

std::size_t StoredDelivery::wrote(std::uint64_t frameEnd) {
    if (unconfirmed_.empty()) confirmPause_ = kFirstConfirm;
    std::size_t taken = queuedSize(waiting_.front().body);
    unconfirmed_.push_back({frameEnd, waiting_.front().id});
    waiting_.pop_front();
    return taken;
}

void StoredDelivery::confirm(int socket, Clock::time_point now) {
    if (unconfirmed_.empty()) return;
    confirmAt_ = now + confirmPause_;
    confirmPause_ = std::min<Clock::duration>(confirmPause_ * 2, kLongestConfirm);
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
        static_cast<std::uint64_t>(unacknowledged) > handed_) {
        return;
    }
    const std::uint64_t acknowledged = handed_ - static_cast<std::uint64_t>(unacknowledged);
    auto end =
        std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                     [acknowledged](const Sent& sent) { return sent.frameEnd > acknowledged; });
    if (end == unconfirmed_.begin()) return;
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(end - unconfirmed_.begin()));
    for (auto it = unconfirmed_.begin(); it != end; ++it) ids.push_back(it->id);
    unconfirmed_.erase(unconfirmed_.begin(), end);
    if (unconfirmed_.empty()) std::vector<Sent>().swap(unconfirmed_);
    confirmPause_ = kFirstConfirm;
    confirmAt_ = now + confirmPause_;
    Mailbox::current().remove(std::move(ids));
}
