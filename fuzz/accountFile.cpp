// The account-file loader: whatever it keeps must encode to a file that loads the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/account/accountFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes file(data, data + size);
    std::vector<AccountData> records = decodeAccounts(file);
    if (records.size() * kAccountRecordSize > size) __builtin_trap();
    Bytes again = encodeAccounts(records);
    std::vector<AccountData> reloaded = decodeAccounts(again);
    if (reloaded.size() != records.size()) __builtin_trap();
    if (!records.empty() &&
        std::memcmp(reloaded.data(), records.data(), records.size() * kAccountRecordSize) != 0) {
        __builtin_trap();
    }
    return 0;
}
