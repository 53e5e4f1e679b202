#include "common/hex.h"

#include <array>
#include <cstring>

namespace hex {
namespace {

// Each byte value's two digits, a space and a spare character: a byte's text is written with
// one four-byte copy, whose surplus the next byte's overwrites.
constexpr std::array<char, 1024> makeTable() {
    std::array<char, 1024> table{};
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        table[4 * i] = digits[i >> 4];
        table[4 * i + 1] = digits[i & 15];
        table[4 * i + 2] = ' ';
    }
    return table;
}
constexpr auto kTable = makeTable();

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits per byte, and a space after each when `spaced`; sized once, then filled.
template <bool spaced>
void appendDigits(std::string& out, std::span<const unsigned char> bytes) {
    constexpr std::size_t width = spaced ? 3 : 2;
    if (bytes.empty()) return;
    std::size_t at = out.size();
    std::size_t length = width * bytes.size();
    // Room for the last copy's surplus, cut off again below.
    out.resize(at + length + (4 - width));
    char* p = out.data() + at;
    for (unsigned char b : bytes) {
        std::memcpy(p, &kTable[4 * std::size_t{b}], 4);
        p += width;
    }
    out.resize(at + length);
}

}  // namespace

void appendDump(std::string& out, std::span<const unsigned char> bytes) {
    appendDigits<true>(out, bytes);
}

void appendPlain(std::string& out, std::span<const unsigned char> bytes) {
    appendDigits<false>(out, bytes);
}

std::string plain(std::span<const unsigned char> bytes) {
    std::string s;
    appendPlain(s, bytes);
    return s;
}

bool decodeExact(std::string_view text, std::span<unsigned char> out) {
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = digitValue(text[2 * i]);
        int lo = digitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    if (!decodeExact(text, out)) return std::nullopt;
    return out;
}

}  // namespace hex
