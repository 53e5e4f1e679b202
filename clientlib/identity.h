#pragma once
// A client's Ed25519 identity, kept as hexadecimal TOML like the server's own file.

#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "common/keyFile.h"

namespace relay {

// Every failure the client library reports to its user: one line, ready to print.
class ClientError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Identity {
    PublicKey publicKey{};
    IdentitySecret secretKey;

    static Identity generate();
    // Throws ClientError when the file is missing or malformed.
    static Identity load(const std::string& path);
    // Written readable by its owner only; refuses an existing file unless `overwrite`.
    void save(const std::string& path, bool overwrite) const;
};

// The X25519 key a client seals its request to, from a server's configuration.toml.
PublicKey serverKeyFromConfig(const std::string& path);
// From the 64 hexadecimal digits the server prints at start-up.
PublicKey serverKeyFromHex(const std::string& text);

}  // namespace relay
