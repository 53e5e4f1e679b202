#pragma once
// Splits a byte stream into frames: a 4-byte big-endian length and that many body bytes.
// No I/O: the read loop feeds it whatever the socket gave.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "network/client/packet.h"

class FrameReader {
  public:
    enum class Status { incomplete, frame, tooLarge };

    // Bytes the previous chunk left unfinished are joined to `chunk`; the spans handed
    // out by next() stay valid until the following feed().
    void feed(std::span<const unsigned char> chunk);
    // The next whole frame's body, in stream order.
    Status next(std::span<const unsigned char>& body);
    // Keeps the unfinished tail for the next feed(); at most one partial frame.
    void keepRest();

    std::size_t pendingBytes() const { return partial_.size(); }

  private:
    Bytes partial_;  // an unfinished frame carried between chunks
    Bytes joined_;   // partial_ followed by the current chunk, when partial_ was not empty
    std::span<const unsigned char> view_;
};
