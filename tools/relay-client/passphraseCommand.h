#pragma once
// relay-client passphrase set | remove: seals the identity's private key under a new
// passphrase, or writes it back in the clear. The file is replaced whole, owner-only.

#include "options.h"

int passphraseCommand(const Options& options);
