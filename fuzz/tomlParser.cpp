// toml++ as every file of ours is parsed: the library with its checks turned into parse
// errors (common/tomlText.h), with nothing in front of it but the UTF-8 and NUL scan. Any
// input may be refused; none may reach undefined behaviour, a failed check outside a parse
// error, or a crash. Whatever parses is written out and parsed again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "common/tomlText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        toml::table table = parseTomlText(text, "fuzz.toml");
        std::ostringstream written;
        written << table;
        toml::table again = parseTomlText(written.str(), "written.toml");
        (void)again;
    } catch (const toml::parse_error&) {
    }
    return 0;
}
