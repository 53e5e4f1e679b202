#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

// The offset of the first byte that does not start a valid sequence, or npos.
std::size_t firstInvalidUtf8(std::string_view text);
