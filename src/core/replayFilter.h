#pragma once
// Remembers the requests accepted lately, so that the same 213 bytes played back to this
// process are refused. Every honest request is sealed to a fresh ephemeral key, so two
// genuine requests never share their bytes; a repeat is a capture played back. The
// protocol carries no time or counter, so this is the most a server can check, and it
// holds only while the request is remembered: for at least `window` accepted requests, not
// across a restart, and not on another node of a cluster, which keeps its own. A replay
// that gets through opens a session whose keys only the original client can derive.
//
// Requests are kept as 64-bit SipHash digests under a key drawn at start-up, in two
// generations of open-addressed tables that grow as they fill: at most 32 MiB for the
// default window of 2^20, reached only after that many handshakes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sodium.h>

class ReplayFilter {
  public:
    static constexpr std::size_t kDefaultWindow = std::size_t{1} << 20;

    explicit ReplayFilter(std::size_t window = kDefaultWindow);

    std::uint64_t digest(std::span<const unsigned char> request) const;
    bool seen(std::uint64_t digest) const;
    void remember(std::uint64_t digest);

  private:
    // Linear probing over a power-of-two table kept at most half full; 0 marks a free slot.
    struct Table {
        std::vector<std::uint64_t> slots;
        std::size_t count = 0;
        bool contains(std::uint64_t digest) const;
        void insert(std::uint64_t digest);
    };

    std::size_t generationSize_;
    Table current_;
    Table previous_;
    std::array<unsigned char, crypto_shorthash_KEYBYTES> key_;
};
