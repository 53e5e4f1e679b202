/*
 * Cuts socket chunks into frame bodies, copying only when a frame straddles two chunks. feed
 * points view_ either at the chunk itself or at partial_ joined with the chunk. next peels whole
 * frames off the front of view_, and keepRest saves the leftover before the caller reuses its
 * buffer.
 */
#include "network/client/frameReader.h"

void FrameReader::feed(std::span<const unsigned char> chunk) {
    if (partial_.empty()) {
        view_ = chunk;
        return;
    }
    joined_.clear();
    joined_.insert(joined_.end(), partial_.begin(), partial_.end());
    joined_.insert(joined_.end(), chunk.begin(), chunk.end());
    partial_.clear();
    view_ = joined_;
}

FrameReader::Status FrameReader::next(std::span<const unsigned char>& body) {
    if (view_.size() < kFrameLengthSize) return Status::incomplete;
    std::uint32_t length = loadBigEndian32(view_.data());
    // Refused before any of the body is looked at.
    if (length > kMaxFrameBodySize) return Status::tooLarge;
    // The header is subtracted before comparing, so length plus 4 cannot overflow. For example, 10
    // bytes held with a length of 20 gives 6 < 20, which is incomplete.
    if (view_.size() - kFrameLengthSize < length) return Status::incomplete;
    body = view_.subspan(kFrameLengthSize, length);
    view_ = view_.subspan(kFrameLengthSize + length);
    return Status::frame;
}

void FrameReader::keepRest() {
    if (view_.data() == partial_.data()) return;  // kept already, and nothing fed since
    partial_.assign(view_.begin(), view_.end());
    view_ = partial_;
    // Frees joined_ once it has grown past two largest frames, so one big join does not stay
    // allocated.
    if (joined_.capacity() > 2 * (kFrameLengthSize + kMaxFrameBodySize)) Bytes().swap(joined_);
}
