#include "common/tomlText.h"

#include "common/utf8.h"

namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

// The offset just past a string that opens at `at` (with one or three quotes), or the end.
std::size_t skipString(std::string_view text, std::size_t at) {
    const char quote = text[at];
    const bool literal = quote == '\'';
    const bool multiline = startsWith(text, at, std::string(3, quote));
    std::size_t i = at + (multiline ? 3 : 1);
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\' && !literal) {
            i += 2;
        } else if (multiline && startsWith(text, i, std::string(3, quote))) {
            i += 3;
            // Up to two more quotes still belong to the string.
            for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
            return i;
        } else if (!multiline && c == quote) {
            return i + 1;
        } else if (!multiline && c == '\n') {
            return i;  // unterminated: the parser reports it
        } else {
            ++i;
        }
    }
    return text.size();
}

}  // namespace

std::string checkTomlText(std::string_view text) {
    if (std::size_t bad = firstInvalidUtf8(text); bad != std::string_view::npos) {
        return "invalid UTF-8 at byte " + std::to_string(bad);
    }
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return "NUL at byte " + std::to_string(nul);
    }
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '#') {
            std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
        } else if (c == '"' || c == '\'') {
            i = skipString(text, i);
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            return "a non-ASCII character outside strings and comments at byte " +
                   std::to_string(i);
        } else {
            ++i;
        }
    }
    return {};
}
