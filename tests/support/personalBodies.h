#pragma once
// Personal bodies as no current client seals them: older versions, and bodies that break the
// format, as a relay that rewrites bodies or a faulty client could send.

#include <string>
#include <string_view>

#include "clientlib/personal.h"

// Version 1: nonce (24) | box(plain), from `from` to `to`.
Bytes sealVersion1(std::string_view plain, const relay::Identity& from, const PublicKey& to);
// `outer`, then a version 1 body of `plain`.
Bytes sealRaw(unsigned char outer, std::string_view plain, const relay::Identity& from,
              const PublicKey& to);
// Version 2 (no device) and version 3 texts.
Bytes sealVersion2(std::string_view text, const relay::Identity& from, const PublicKey& to,
                   std::uint64_t counter);
Bytes sealVersion3(std::string_view text, const relay::Identity& from, const PublicKey& to,
                   const relay::Stamp& stamp);
// The sealed header of a format 4 body with any version and kind bytes, then `rest`.
std::string plainV4(unsigned char version, unsigned char kind, const PublicKey& sender,
                    const PublicKey& recipient, const relay::Stamp& stamp, std::string_view rest);
