#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

struct Utf8Sequence {
    char32_t point = 0;
    std::size_t length = 0;  // 0 when no valid sequence starts there
};

// The sequence that starts at `at` (which must be inside `text`).
Utf8Sequence decodeUtf8(std::string_view text, std::size_t at);

// The offset of the first byte that does not start a valid sequence, or npos.
std::size_t firstInvalidUtf8(std::string_view text);
