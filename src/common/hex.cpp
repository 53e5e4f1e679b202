#include "common/hex.h"

#include <array>

namespace hex {
namespace {

constexpr std::array<char, 512> makeTable() {
    std::array<char, 512> table{};
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        table[2 * i] = digits[i >> 4];
        table[2 * i + 1] = digits[i & 15];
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
    std::size_t at = out.size();
    out.resize(at + width * bytes.size());
    char* p = out.data() + at;
    for (unsigned char b : bytes) {
        p[0] = kTable[2 * b];
        p[1] = kTable[2 * b + 1];
        if constexpr (spaced) p[2] = ' ';
        p += width;
    }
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
