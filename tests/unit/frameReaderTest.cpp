/*
 * Checks the length-prefixed frame reader, where each frame is a 4-byte big-endian length followed
 * by that many body bytes. A caller feeds a chunk, calls next until it reports incomplete or
 * tooLarge, taking each complete body on the way, then calls keepRest so a partial frame carries
 * over to the next feed. The tests cut one stream at many chunk sizes, show that a length of 2049
 * is refused before any body arrives while 2048 passes, and show that keepRest can run again with
 * nothing new fed and lose nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "network/client/frameReader.h"

namespace {

// The length goes big-endian into the first 4 bytes and `fill` into the rest, so frame(2, 9) is 00
// 00 00 02 09 09.
Bytes frame(std::uint32_t length, unsigned char fill) {
    Bytes out(4 + length, fill);
    storeBigEndian32(out.data(), length);
    return out;
}

// Feeds `stream` in chunks of `chunk` bytes through one reused buffer, as the socket loops
// do, and collects the frame bodies.
std::vector<Bytes> split(const Bytes& stream, std::size_t chunk, bool& tooLarge) {
    FrameReader reader;
    std::vector<Bytes> frames;
    Bytes buffer(chunk);
    tooLarge = false;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        std::size_t n = std::min(chunk, stream.size() - at);
        std::fill(buffer.begin(), buffer.end(), 0xdd);  // what was kept must not point here
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        // Only the first n bytes count: a short last chunk leaves 0xdd filler after them in the
        // buffer.
        reader.feed({buffer.data(), n});
        std::span<const unsigned char> body;
        for (;;) {
            auto status = reader.next(body);
            if (status == FrameReader::Status::tooLarge) {
                tooLarge = true;
                return frames;
            }
            if (status == FrameReader::Status::incomplete) break;
            // The body is copied out at once, because the span may point into buffer, which the
            // next chunk refills.
            frames.emplace_back(body.begin(), body.end());
        }
        // This runs only after next has drained every complete frame of this chunk, so only an
        // unfinished frame remains to be kept.
        reader.keepRest();
    }
    return frames;
}

}  // namespace

TEST(FrameReader, SplitsFramesWhateverTheChunkSize) {
    Bytes stream;
    // An empty body, 53 bytes, 2048 bytes (the largest length accepted) and 1 byte: 4+0 + 4+53 +
    // 4+2048 + 4+1 = 2118 bytes in all.
    for (auto [length, fill] : {std::pair{0u, 1}, {53u, 2}, {2048u, 3}, {1u, 4}}) {
        Bytes f = frame(length, static_cast<unsigned char>(fill));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Chunks of 1 and 3 split even the length prefix; 4096 and 100000 deliver the whole stream in
    // one feed.
    for (std::size_t chunk : {1u, 3u, 4u, 57u, 4096u, 100000u}) {
        bool tooLarge = false;
        auto frames = split(stream, chunk, tooLarge);
        ASSERT_EQ(frames.size(), 4u) << chunk;
        EXPECT_FALSE(tooLarge);
        EXPECT_TRUE(frames[0].empty());
        EXPECT_EQ(frames[1], Bytes(53, 2));
        EXPECT_EQ(frames[2], Bytes(2048, 3));
        EXPECT_EQ(frames[3], Bytes(1, 4));
    }
}

TEST(FrameReader, RefusesALengthAboveTheLimitBeforeItsBody) {
    Bytes stream = frame(5, 9);
    Bytes big(4);
    storeBigEndian32(big.data(), 2049);  // no body follows: it must not be waited for
    stream.insert(stream.end(), big.begin(), big.end());
    bool tooLarge = false;
    // The stream is 9 + 4 = 13 bytes, so with chunks of 2 the bad length becomes whole only in the
    // seventh chunk, which holds a single byte.
    auto frames = split(stream, 2, tooLarge);
    EXPECT_TRUE(tooLarge);
    // The 5-byte frame before the bad length is still delivered.
    EXPECT_EQ(frames.size(), 1u);
}

TEST(FrameReader, KeepsAtMostOnePartialFrame) {
    FrameReader reader;
    Bytes f = frame(2048, 7);
    // All but the last of the frame's 2052 bytes.
    reader.feed({f.data(), f.size() - 1});
    std::span<const unsigned char> body;
    EXPECT_EQ(reader.next(body), FrameReader::Status::incomplete);
    reader.keepRest();
    // The kept bytes include the 4-byte header: 2051 here, and never more than one frame's worth.
    EXPECT_EQ(reader.pendingBytes(), f.size() - 1);
    reader.feed({f.data() + f.size() - 1, 1});
    EXPECT_EQ(reader.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body.size(), 2048u);
}

// The client library keeps the rest before each wait, and a wait may bring nothing.
TEST(FrameReader, KeepingAgainBeforeTheNextChunkLosesNothing) {
    FrameReader reader;
    Bytes f = frame(10, 7);
    std::span<const unsigned char> body;
    // The 4-byte header and the first 2 of the 10 body bytes.
    reader.feed({f.data(), 6});
    EXPECT_EQ(reader.next(body), FrameReader::Status::incomplete);
    reader.keepRest();
    EXPECT_EQ(reader.next(body), FrameReader::Status::incomplete);
    reader.keepRest();
    EXPECT_EQ(reader.pendingBytes(), 6u);
    reader.feed({f.data() + 6, f.size() - 6});
    ASSERT_EQ(reader.next(body), FrameReader::Status::frame);
    EXPECT_EQ(Bytes(body.begin(), body.end()), Bytes(10, 7));
}
