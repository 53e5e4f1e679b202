/*
 * decodeUtf8 strictly decodes the sequence starting at `at`, which must lie inside the text. It
 * returns length 0 for anything invalid, and firstInvalidUtf8 reports the offset where that first
 * happens.
 */
#include "common/utf8.h"

#include <cstdint>

Utf8Sequence decodeUtf8(std::string_view text, std::size_t at) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + at;
    std::size_t available = text.size() - at;
    unsigned char lead = bytes[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t length;
    std::uint32_t point;
    std::uint32_t least;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07u, least = 0x10000;
    } else {
        // A lone continuation byte (0x80 to 0xBF) or a lead of 0xF8 and up starts no sequence.
        return {};
    }
    if (available < length) return {};
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[k] & 0xC0) != 0x80) return {};
        point = point << 6 | (bytes[k] & 0x3Fu);
    }
    // Rejects overlong forms, for example C0 80, which decodes to 0 and is below 0x80. It also
    // rejects surrogates and code points past 0x10FFFF.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
    return {static_cast<char32_t>(point), length};
}

std::size_t firstInvalidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs are most of any text: no call for them.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = decodeUtf8(text, i).length;
        // A zero length marks the first byte that starts no valid sequence.
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}
