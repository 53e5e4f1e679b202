/*
 * Passes messages from any thread to a single reader. add appends each message to waiting_ under
 * the mutex as a header (generation, subject size, payload size) followed by the subject and
 * payload bytes. drain swaps waiting_ with reading_ under the lock, then walks the records and
 * calls `each` without holding it. add returns true only when it finds the buffer empty, so
 * producers prompt the loop once per batch. Messages past kMaxWaitingBytes are counted in
 * dropped_, which drain returns and resets.
 */
#include "cluster/busArrivals.h"

#include <cstring>
#include <exception>

namespace cluster {

bool BusArrivals::add(std::uintptr_t generation, std::string_view subject,
                      std::span<const unsigned char> payload) {
    auto subjectSize = static_cast<std::uint32_t>(subject.size());
    auto payloadSize = static_cast<std::uint32_t>(payload.size());
    std::lock_guard lock(mutex_);
    std::size_t at = waiting_.size();
    std::size_t size = kHeaderSize + subject.size() + payload.size();
    // The cap covers everything not yet swapped out: with 64 MiB minus 10 bytes waiting, a 30-byte
    // record is refused and counted.
    if (at + size > kMaxWaitingBytes) {
        ++dropped_;
        return false;
    }
    waiting_.resize(at + size);
    unsigned char* p = waiting_.data() + at;
    std::memcpy(p, &generation, sizeof generation);
    std::memcpy(p + sizeof generation, &subjectSize, sizeof subjectSize);
    std::memcpy(p + sizeof generation + sizeof subjectSize, &payloadSize, sizeof payloadSize);
    std::memcpy(p + kHeaderSize, subject.data(), subject.size());
    if (!payload.empty())
        std::memcpy(p + kHeaderSize + subject.size(), payload.data(), payload.size());
    // Later adds before the next drain return false, since the add that found the buffer empty
    // already reported it.
    return at == 0;
}

std::uint64_t BusArrivals::drain(const Each& each) {
    std::uint64_t dropped;
    {
        std::lock_guard lock(mutex_);
        // The swap hands over the whole batch without copying, and the cleared storage of reading_
        // from the previous drain becomes the new waiting_.
        reading_.swap(waiting_);
        dropped = dropped_;
        dropped_ = 0;
    }
    // A message whose handling throws must not stop the rest of the batch, nor be kept in
    // `reading_`: the next swap would put it back in line and hand it out again.
    std::exception_ptr failure;
    const unsigned char* p = reading_.data();
    const unsigned char* end = p + reading_.size();
    // Records are read back in the layout add wrote; memcpy avoids unaligned loads of the header
    // fields.
    while (p < end) {
        std::uintptr_t generation;
        std::uint32_t subjectSize, payloadSize;
        std::memcpy(&generation, p, sizeof generation);
        std::memcpy(&subjectSize, p + sizeof generation, sizeof subjectSize);
        std::memcpy(&payloadSize, p + sizeof generation + sizeof subjectSize, sizeof payloadSize);
        const unsigned char* subject = p + kHeaderSize;
        try {
            each(generation, {reinterpret_cast<const char*>(subject), subjectSize},
                 {subject + subjectSize, payloadSize});
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        p = subject + subjectSize + payloadSize;
    }
    // After a burst that grew the buffer past 1 MiB of capacity the storage is released; smaller
    // buffers are cleared but kept for reuse.
    if (reading_.capacity() > kKeptCapacity) {
        Bytes().swap(reading_);
    } else {
        reading_.clear();
    }
    if (failure) {
        std::lock_guard lock(mutex_);
        // The count is put back so that it is not lost to the caller who gets the exception; the
        // next drain returns it together with any new drops.
        dropped_ += dropped;  // reported by the next drain
        std::rethrow_exception(failure);
    }
    return dropped;
}

}  // namespace cluster
