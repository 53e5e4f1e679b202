#pragma once
// Fixed-size key material that wipes itself and is never copied by accident.

#include <sodium.h>

#include <array>
#include <cstddef>

template <std::size_t N>
class Secret {
  public:
    Secret() { bytes_.fill(0); }
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // Moving hands the bytes over and wipes the source.
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    void wipe() { sodium_memzero(bytes_.data(), N); }

  private:
    std::array<unsigned char, N> bytes_;
};

using SecretKey32 = Secret<32>;
