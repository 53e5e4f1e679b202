// configuration.toml as the server reads it: checked bytes, the TOML parser, the keys and
// the optional tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/keyFile.h"
#include "core/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        toml::table table = parseKeyText(text, "configuration.toml");
        PublicKey publicKey;
        IdentitySecret secretKey;
        readIdentityKeys(table, publicKey, secretKey);
        ServerOptions options;
        auto problems = readServerOptions(table, options);
        (void)problems;
    } catch (const toml::parse_error&) {
    }
    return 0;
}
