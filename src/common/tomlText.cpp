// toml++'s implementation, built here once with the checks tomlText.h puts in.
#define TOML_IMPLEMENTATION
#include "common/tomlText.h"

#include <memory>
#include <string>

#include "common/utf8.h"

namespace {

// Line and column (in characters) of byte `at`, counted as toml++ counts them.
toml::source_position positionOf(std::string_view text, std::size_t at) {
    toml::source_position position{1, 1};
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++position.column;
        }
    }
    return position;
}

// The library refuses both too, from deep inside its reader; this pass is one cheap loop
// over the bytes, and keeps what no TOML file holds away from the parser altogether.
void refuseInvalidText(std::string_view text, std::string_view path) {
    std::size_t bad = firstInvalidUtf8(text);
    const char* what = "invalid UTF-8";
    if (std::size_t nul = text.find('\0'); nul < bad) {
        bad = nul;
        what = "a NUL character";
    }
    if (bad == std::string_view::npos) return;
    throw toml::parse_error(what, positionOf(text, bad), std::make_shared<const std::string>(path));
}

}  // namespace

void tomlCheck::failed(const char* check) {
    // The library knows where it was, but does not say; the description has to do.
    std::string description = "the TOML parser met text it cannot read (its check \"";
    description += check;
    description += "\" failed)";
    throw toml::parse_error(description.c_str(), toml::source_position{});
}

toml::table parseTomlText(std::string_view text, std::string_view path) {
    refuseInvalidText(text, path);
    return toml::parse(text, path);
}

std::string describeParseError(const toml::parse_error& error) {
    std::string text(error.description());
    const toml::source_position& at = error.source().begin;
    if (at.line != 0) {
        text += " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
    }
    return text;
}
