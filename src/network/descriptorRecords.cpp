#include "network/descriptorRecords.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Below this many connections the few records left among freed blocks do not matter, and
// a small server never pays for a batch.
constexpr std::size_t kFirstBatchAt = 64;
constexpr std::size_t kBatch = 256;

}  // namespace

void DescriptorRecords::expect(std::size_t open) {
    if (open < kFirstBatchAt || open + kBatch / 2 < reserved_) return;
    // Each descriptor registered with the reactor takes a record; closing them all puts
    // the batch, allocated back to back, on the pool's free list for the next connections.
    // /dev/null suits: the reactor records it without adding it to epoll.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    std::vector<boost::asio::posix::stream_descriptor> batch;
    batch.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
        int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;  // descriptors are short: connections need them more
        boost::system::error_code ec;
        batch.emplace_back(executor_).assign(fd, ec);
        if (ec) {
            ::close(fd);
            break;
        }
    }
    ::close(null);
    reserved_ = std::max(reserved_, open) + batch.size();
}
