/*
 * Turns the argument list into an Options: the first bare word becomes the command, later bare
 * words are positional, and each --name either carries a value or is recorded as a flag. A value
 * comes after '=' for any name, or as the next argument for the names in kWithValue. The accessors
 * read values by name with fallbacks, and the contacts, counters and history paths are derived
 * from the identity path by relay::besideIdentity.
 */
#include "options.h"

#include <algorithm>
#include <set>

#include "clientlib/contacts.h"

namespace {

// Only these names take the following argument as their value; any other --name without '='
// becomes a flag, so a new option that takes a value must be added here.
const std::set<std::string> kWithValue{"identity",      "server", "server-key",
                                       "server-config", "to",     "contacts"};

}  // namespace

bool Options::has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::string Options::get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

std::string Options::contactsPath() const {
    return get("contacts", relay::besideIdentity(identityPath(), "contacts.toml"));
}

std::string Options::countersPath() const {
    return relay::besideIdentity(identityPath(), "counters");
}

std::string Options::historyPath() const {
    return relay::besideIdentity(identityPath(), "history");
}

relay::ServerAddress Options::server() const {
    return relay::ServerAddress::parse(get("server", "127.0.0.1:8081"));
}

PublicKey Options::serverKey() const {
    // When both are given, --server-key wins.
    if (values.contains("server-key")) return relay::serverKeyFromHex(get("server-key"));
    if (values.contains("server-config")) return relay::serverKeyFromConfig(get("server-config"));
    throw relay::ClientError(
        "the server key is needed: --server-key HEX (the \"server pubkey\" line) or "
        "--server-config PATH (the server's configuration.toml)");
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // -h is the only short form; any other single-dash word falls through to command or
        // positional, and so does a bare "--" because it needs more than two characters.
        if (arg == "-h") arg = "--help";
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            std::string name = arg.substr(2);
            std::string value;
            auto eq = name.find('=');
            // A repeated name overwrites the earlier value: --to=a --to=b leaves b.
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                options.values[name] = value;
            } else if (kWithValue.contains(name)) {
                // The next argument is taken even if it starts with --: for example, --to --help
                // stores "--help" as the value of to.
                if (i + 1 >= argc) throw relay::ClientError("--" + name + " needs a value");
                options.values[name] = argv[++i];
            } else {
                options.flags.push_back(name);
            }
        } else if (options.command.empty()) {
            options.command = arg;
        } else {
            options.positional.push_back(arg);
        }
    }
    return options;
}
