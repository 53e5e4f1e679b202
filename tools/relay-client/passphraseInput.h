#pragma once
// Where relay-client's passphrases come from: the first line of the file RELAY_PASSPHRASE_FILE
// names (without its line end) when it is set, otherwise the terminal (/dev/tty, echo off,
// the prompt on standard error). With neither, a one-line error says how to give one.

#include <string>

#include "clientlib/identity.h"
#include "options.h"

// Asks for the passphrase of a sealed identity file when Identity::load needs it.
relay::PassphrasePrompt passphrasePrompt(const std::string& identityPath);
// The identity of --identity, asking for its passphrase when it is sealed.
relay::Identity loadIdentity(const Options& options);

// A passphrase to seal `identityPath` under: the first line of the file `fileVariable` names
// when it is set, otherwise asked twice on the terminal. Never empty.
std::string newPassphrase(const std::string& identityPath, const char* fileVariable);

// Overwrites a passphrase once it has served.
void wipe(std::string& passphrase);

// Wipes the passphrase when the scope ends, however it ends.
class WipeAtExit {
  public:
    explicit WipeAtExit(std::string& passphrase) : passphrase_(passphrase) {}
    ~WipeAtExit() { wipe(passphrase_); }
    WipeAtExit(const WipeAtExit&) = delete;
    WipeAtExit& operator=(const WipeAtExit&) = delete;

  private:
    std::string& passphrase_;
};
