#pragma once
// A client's Ed25519 identity, kept as hexadecimal TOML like the server's own file, its
// private key in the clear or sealed under a passphrase (sealedIdentity.h).

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/keyFile.h"

namespace relay {

// Every failure the client library reports to its user: one line, ready to print.
class ClientError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Asked for the passphrase of a sealed identity file, only when the file is sealed. The
// string is wiped once used; a prompt that cannot ask throws ClientError.
using PassphrasePrompt = std::function<std::string()>;

struct Identity {
    PublicKey publicKey{};
    IdentitySecret secretKey;

    static Identity generate();
    // Throws ClientError when the file is missing or malformed, when it is sealed and there is
    // no prompt ("PATH is sealed under a passphrase"), or the passphrase does not open it
    // ("wrong passphrase for PATH").
    static Identity load(const std::string& path, const PassphrasePrompt& ask = {});
    // Written readable by its owner only, sealed under `passphrase` when there is one. Refuses
    // an existing file unless `overwrite`; a file overwritten is replaced whole, atomically.
    void save(const std::string& path, bool overwrite,
              std::optional<std::string_view> passphrase = std::nullopt) const;
};

// The X25519 key a client seals its request to, from a server's configuration.toml.
PublicKey serverKeyFromConfig(const std::string& path);
// From the 64 hexadecimal digits the server prints at start-up.
PublicKey serverKeyFromHex(const std::string& text);

}  // namespace relay
