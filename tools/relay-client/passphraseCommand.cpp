#include "passphraseCommand.h"

#include <cstdlib>
#include <iostream>

#include "passphraseInput.h"

namespace {

constexpr const char* kNewFileVariable = "RELAY_NEW_PASSPHRASE_FILE";

// Where the new passphrase comes from: a script that gives the old one in a file gives the
// new one in a file too, rather than being left waiting on a terminal.
std::string askNew(const std::string& path) {
    if (std::getenv(kNewFileVariable) == nullptr && std::getenv("RELAY_PASSPHRASE_FILE")) {
        throw relay::ClientError(std::string("with RELAY_PASSPHRASE_FILE set, the new passphrase "
                                             "is read from the file ") +
                                 kNewFileVariable + " names, and it is not set");
    }
    return newPassphrase(path, kNewFileVariable);
}

}  // namespace

int passphraseCommand(const Options& options) {
    const std::vector<std::string>& words = options.positional;
    std::string action = words.empty() ? "" : words[0];
    if (words.size() != 1 || (action != "set" && action != "remove")) {
        throw relay::ClientError("usage: passphrase set | remove");
    }
    std::string path = options.identityPath();
    bool sealed = false;
    relay::PassphrasePrompt ask = passphrasePrompt(path);
    relay::Identity identity = relay::Identity::load(path, [&] {
        sealed = true;
        return ask();
    });
    if (action == "remove") {
        if (!sealed) throw relay::ClientError(path + " is not sealed under a passphrase");
        identity.save(path, true);
        std::cout << path << ": the private key is in the clear now\n";
        return 0;
    }
    std::string passphrase = askNew(path);
    WipeAtExit wiped(passphrase);
    identity.save(path, true, passphrase);
    std::cout << path << ": the private key is sealed under the new passphrase\n";
    return 0;
}
