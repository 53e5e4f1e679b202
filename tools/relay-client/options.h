#pragma once
// Command-line options shared by the subcommands.

#include <map>
#include <string>
#include <vector>

#include "clientlib/connection.h"
#include "clientlib/identity.h"

struct Options {
    std::string command;
    std::map<std::string, std::string> values;  // --name value
    std::vector<std::string> flags;             // --name
    std::vector<std::string> positional;

    bool has(const std::string& flag) const;
    std::string get(const std::string& name, const std::string& fallback = "") const;

    std::string identityPath() const { return get("identity", "identity.toml"); }
    // Beside the identity unless given: alice.toml has alice.contacts.toml, alice.counters.
    std::string contactsPath() const;
    std::string countersPath() const;
    std::string historyPath() const;  // alice.history
    relay::ServerAddress server() const;
    // From --server-key or --server-config; a clear error when neither is given.
    PublicKey serverKey() const;
};

// Options that take a value; everything else starting with -- is a flag.
Options parseOptions(int argc, char** argv);
