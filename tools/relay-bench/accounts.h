#pragma once
// The account registry measured in-process, without a server: how long start-up takes to
// load N accounts, and how long each registration holds the event loop while the writer
// thread saves behind it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct AccountsOutcome {
    double loadSeconds = 0;
    double fileMegabytes = 0;
    double stallP50Micros = 0, stallP99Micros = 0, stallMaxMicros = 0;
    double settleSeconds = 0;  // from the last registration until every one is durable
    std::uint64_t saves = 0;   // group commits that covered the registrations
};

AccountsOutcome runAccounts(const std::string& directory, std::size_t accounts,
                            std::size_t registrations);

}  // namespace bench
