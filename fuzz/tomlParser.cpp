// The TOML parser itself behind our check of the text. The Debian toml++ is a compiled
// library the fuzzer cannot see into, so this target builds toml++ from its headers, with
// its assertions on: whatever passes checkTomlText must not reach undefined behaviour or a
// failed assumption inside the parser.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/tomlText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!checkTomlText(text).empty()) return 0;
    try {
        toml::table table = toml::parse(text);
        (void)table;
    } catch (const toml::parse_error&) {
    }
    return 0;
}
