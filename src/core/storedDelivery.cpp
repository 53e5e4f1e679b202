#include "core/storedDelivery.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/Session.h"

void StoredDelivery::arrived(FetchBatch batch) {
    fetching_ = false;
    more_ = batch.more && !batch.failed && !batch.messages.empty();
    for (StoredMessage& message : batch.messages) {
        cursor_ = std::max(cursor_, message.id);
        waiting_.emplace_back(Entry{makeBody(std::move(message.body), message.sender), message.id});
    }
}

void StoredDelivery::wrote(std::uint64_t frameEnd) {
    unconfirmed_.push_back({frameEnd, waiting_.front().id});
    waiting_.pop_front();
}

void StoredDelivery::confirm(int socket) {
    if (unconfirmed_.empty()) return;
    tcp_info info{};
    socklen_t length = sizeof info;
    // After a reset the kernel has emptied the send queue unacknowledged: it then says 0.
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        info.tcpi_state == TCP_CLOSE) {
        return;
    }
    int unacknowledged = 0;
    if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return;
    // Uncounted, everything written is acknowledged only when nothing is left unacknowledged.
    const std::uint64_t acknowledged = uncounted_
                                           ? (unacknowledged == 0 ? UINT64_MAX : 0)
                                           : handed_ - static_cast<std::uint64_t>(unacknowledged);
    auto end =
        std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                     [acknowledged](const Sent& sent) { return sent.frameEnd > acknowledged; });
    if (end == unconfirmed_.begin()) return;
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(end - unconfirmed_.begin()));
    for (auto it = unconfirmed_.begin(); it != end; ++it) ids.push_back(it->id);
    unconfirmed_.erase(unconfirmed_.begin(), end);
    if (unconfirmed_.empty()) std::vector<Sent>().swap(unconfirmed_);
    Mailbox::current().remove(std::move(ids));
}
