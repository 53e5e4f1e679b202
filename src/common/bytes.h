/*
 * Integers are packed into and read out of byte buffers one byte at a time with shifts, so the
 * result is the same on any host byte order and needs no aligned pointer; the 64-bit forms are two
 * 32-bit halves, high half first.
 */
#pragma once
// Byte types and explicit byte-order helpers shared by every layer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kPublicKeySize = 32;
using PublicKey = std::array<unsigned char, kPublicKeySize>;

inline std::uint32_t loadBigEndian32(const unsigned char* p) {
    // Each byte is widened to 32 bits before shifting: a plain unsigned char would become int, and
    // a first byte of 0x80 or more shifted by 24 would not fit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void storeBigEndian32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline std::uint64_t loadBigEndian64(const unsigned char* p) {
    // Bytes 00 00 00 01 00 00 00 02 give 0x0000000100000002.
    return std::uint64_t{loadBigEndian32(p)} << 32 | loadBigEndian32(p + 4);
}

inline void storeBigEndian64(unsigned char* p, std::uint64_t v) {
    storeBigEndian32(p, static_cast<std::uint32_t>(v >> 32));
    storeBigEndian32(p + 4, static_cast<std::uint32_t>(v));
}

inline std::uint32_t loadLittleEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline void storeLittleEndian32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
