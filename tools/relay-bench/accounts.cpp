/*
 * Benchmarks the account registry without a server. It writes a file of fresh accounts with random
 * keys, times how long the file takes to load, then times each addAccount call and the settle that
 * waits until every registration is saved. The change in the shared saves counter gives the number
 * of saves that covered the registrations, and the sorted per-call times give the percentiles.
 */
#include "accounts.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/atomicFile.h"
#include "core/account/Account.h"
#include "core/metrics.h"

namespace bench {

AccountsOutcome runAccounts(const std::string& directory, std::size_t accounts,
                            std::size_t registrations) {
    using Clock = std::chrono::steady_clock;
    const std::string path = directory + "/accounts.bin";
    std::vector<AccountData> records(accounts);
    for (std::size_t i = 0; i < accounts; ++i) {
        PublicKey key;
        randombytes_buf(key.data(), key.size());
        records[i] = newAccountRecord(key);
    }
    Bytes file = encodeAccounts(records);
    // Swapping with an empty vector releases the records' storage before the load is timed.
    std::vector<AccountData>().swap(records);
    std::string failure;
    // replaceFile reports its failure in the string, and that string becomes the exception.
    if (!replaceFile(path, file, failure)) throw std::runtime_error(failure);

    AccountsOutcome outcome;
    outcome.fileMegabytes = static_cast<double>(file.size()) / 1e6;
    AccountManager registry;
    registry.setPath(path);
    auto started = Clock::now();
    if (!registry.loadAccounts()) throw std::runtime_error("cannot load " + path);
    outcome.loadSeconds = std::chrono::duration<double>(Clock::now() - started).count();

    // The counter is read before the first registration, so the difference counts only saves made
    // during the registrations and the settle.
    std::uint64_t savesBefore = metrics::counters.saves;
    std::vector<double> stalls;
    stalls.reserve(registrations);
    for (std::size_t i = 0; i < registrations; ++i) {
        PublicKey key;
        randombytes_buf(key.data(), key.size());
        auto t0 = Clock::now();
        registry.addAccount(key);
        stalls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto last = Clock::now();
    registry.settle();
    outcome.settleSeconds = std::chrono::duration<double>(Clock::now() - last).count();
    outcome.saves = metrics::counters.saves - savesBefore;
    std::sort(stalls.begin(), stalls.end());
    if (!stalls.empty()) {
        // The percentiles are indexes into the sorted times: size/2 and size×99/100. For example,
        // 1000 registrations give indexes 500 and 990. With no registrations all three stay 0.
        outcome.stallP50Micros = stalls[stalls.size() / 2];
        outcome.stallP99Micros = stalls[stalls.size() * 99 / 100];
        outcome.stallMaxMicros = stalls.back();
    }
    return outcome;
}

}  // namespace bench
