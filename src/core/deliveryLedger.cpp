#include "core/deliveryLedger.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/Session.h"

namespace {

// Unacknowledged bytes are looked at again after this, doubling while the peer acknowledges
// nothing (a peer that has gone away may hold a connection open for many minutes).
constexpr auto kFirstLook = std::chrono::milliseconds(20);
constexpr auto kLongestLook = std::chrono::seconds(1);

std::size_t heldSize(const SharedBody& body) {
    return body ? body->data.size() + kQueuedMessageOverheadBytes : 0;
}

}  // namespace

void DeliveryLedger::follow(Clock::time_point now) {
    if (s_) return;
    s_ = std::make_unique<State>();
    s_->tcpFrom = now + kTcpGrace;
    s_->acknowledged = 0;
}

bool DeliveryLedger::wrote(std::uint64_t frameEnd, std::int64_t storedId, const SharedBody& body,
                           Confirmed& out) {
    ++recived_;
    if (inFlight_ > 0) --inFlight_;
    if (!s_ || (storedId == 0 && !body)) return false;
    if (s_->acknowledging && recived_ <= s_->acknowledged) {
        if (storedId != 0) out.storedIds.push_back(storedId);
        out.any = true;
        return false;
    }
    if (s_->written.empty()) {
        s_->pause = kFirstLook;
        s_->lookAt = std::max(Clock::now() + s_->pause, s_->tcpFrom);
    }
    s_->written.push_back(Written{frameEnd, recived_, storedId, body});
    return true;
}

void DeliveryLedger::settle_(std::deque<Written>::iterator end, Confirmed& out) {
    for (auto it = s_->written.begin(); it != end; ++it) {
        if (it->storedId != 0) out.storedIds.push_back(it->storedId);
        out.heldBytes += heldSize(it->body);
        out.any = true;
    }
    s_->written.erase(s_->written.begin(), end);
    if (s_->written.empty()) std::deque<Written>().swap(s_->written);
}

bool DeliveryLedger::acknowledge(std::uint64_t count, Clock::time_point now, Confirmed& out) {
    if (!s_) follow(now);
    State& s = *s_;
    if (count > recived_ + inFlight_ || (s.acknowledging && count < s.acknowledged)) return false;
    s.acknowledging = true;
    s.acknowledged = count;
    auto end = std::find_if(s.written.begin(), s.written.end(),
                            [count](const Written& w) { return w.ordinal > count; });
    settle_(end, out);
    return true;
}

DeliveryLedger::Clock::time_point DeliveryLedger::nextLook() const {
    if (!s_ || s_->acknowledging || s_->written.empty()) return Clock::time_point::max();
    return s_->lookAt;
}

const std::deque<DeliveryLedger::Written>& DeliveryLedger::unconfirmedEntries() const {
    static const std::deque<Written> kNone;
    return s_ ? s_->written : kNone;
}

void DeliveryLedger::confirmByTcp(int socket, Clock::time_point now, Look look, Confirmed& out) {
    if (!s_ || s_->acknowledging || s_->written.empty()) return;
    State& s = *s_;
    // Once the peer is done, a count it sent would have been read by now.
    if (look != Look::peerDone && now < s.tcpFrom) return;
    if (look == Look::paced && now < s.lookAt) return;
    s.lookAt = now + s.pause;
    s.pause = std::min<Clock::duration>(s.pause * 2, kLongestLook);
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
    auto end = std::find_if(s.written.begin(), s.written.end(),
                            [acknowledged](const Written& w) { return w.frameEnd > acknowledged; });
    if (end == s.written.begin()) return;
    settle_(end, out);
    s.pause = kFirstLook;
    s.lookAt = now + s.pause;
}

std::deque<DeliveryLedger::Written> DeliveryLedger::takeUnconfirmed() {
    if (!s_) return {};
    return std::exchange(s_->written, {});
}
