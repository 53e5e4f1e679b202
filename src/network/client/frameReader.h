#pragma once
// Splits a byte stream into frames: a 4-byte big-endian length and that many body bytes.
// No I/O: the server's read loop, the client library and the load generator feed it
// whatever their sockets gave, in this pattern:
//     feed(chunk); while (next(body) == frame) use(body); keepRest();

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
    // Copies the unfinished tail (at most one partial frame) out of the caller's chunk, so
    // the chunk may be reused; calling it again before the next feed() changes nothing.
    void keepRest();

    std::size_t pendingBytes() const { return partial_.size(); }

  private:
    Bytes partial_;  // an unfinished frame carried between chunks
    Bytes joined_;   // partial_ followed by the current chunk, when partial_ was not empty
    std::span<const unsigned char> view_;
};
