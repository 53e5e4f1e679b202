/*
 * Hashes each request under a key drawn at construction and keeps the digests in two generations
 * of tables. seen checks both generations. remember fills the current one, and once it holds the
 * window it becomes the previous one and a new empty one starts.
 */
#include "core/replayFilter.h"

#include <utility>

namespace {

// A power of two, so a digest masked by size minus one is a valid slot index.
constexpr std::size_t kFirstSlots = 1024;

}  // namespace

ReplayFilter::ReplayFilter(std::size_t window) : generationSize_(window) {
    randombytes_buf(key_.data(), key_.size());
}

std::uint64_t ReplayFilter::digest(std::span<const unsigned char> request) const {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, request.data(), request.size(), key_.data());
    std::uint64_t value = 0;
    // Assembles the first eight output bytes little-endian, with out[0] as the lowest byte.
    for (int i = 7; i >= 0; --i) value = value << 8 | out[i];
    return value == 0 ? 1 : value;  // 0 marks a free slot
}

bool ReplayFilter::seen(std::uint64_t digest) const {
    return current_.contains(digest) || previous_.contains(digest);
}

void ReplayFilter::remember(std::uint64_t digest) {
    // Moving the whole table frees the older generation's digests in one step, with no per-entry
    // expiry.
    if (current_.count >= generationSize_) {
        // The older generation goes; the one just filled still answers for its window.
        previous_ = std::move(current_);
        current_ = Table{};
    }
    current_.insert(digest);
}

bool ReplayFilter::Table::contains(std::uint64_t digest) const {
    if (slots.empty()) return false;
    std::size_t mask = slots.size() - 1;
    // The loop ends because insert keeps the table at most half full, so a free slot always
    // exists.
    for (std::size_t i = digest & mask;; i = (i + 1) & mask) {
        if (slots[i] == digest) return true;
        if (slots[i] == 0) return false;
    }
}

void ReplayFilter::Table::insert(std::uint64_t digest) {
    // Grows before an insert would pass half full. An empty table gets 1024 slots on its first
    // insert; with 1024 slots and 512 held, the next digest doubles the table to 2048 and
    // rehashes.
    if (2 * (count + 1) > slots.size()) {
        std::vector<std::uint64_t> old = std::move(slots);
        slots.assign(old.empty() ? kFirstSlots : 2 * old.size(), 0);
        // Reset because the recursive inserts below count each old digest again.
        count = 0;
        for (std::uint64_t d : old) {
            if (d != 0) insert(d);
        }
    }
    std::size_t mask = slots.size() - 1;
    std::size_t i = digest & mask;
    while (slots[i] != 0) {
        if (slots[i] == digest) return;
        i = (i + 1) & mask;
    }
    slots[i] = digest;
    ++count;
}
