/*
 * Converts between account records and the bytes of the account file, and collapses records that
 * share a key. encodeAccounts writes the count and then each record's raw bytes; decodeAccounts
 * reads them back, keeping only whole records; uniqueAccounts compacts a list in place.
 */
#include "core/account/accountFile.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

constexpr char kDefaultName[] = "Nickname";

}  // namespace

AccountData newAccountRecord(const PublicKey& key) {
    AccountData data;
    // sizeof copies the terminating zero too; the rest of name stays zeroed by its initializer.
    std::memcpy(data.name.data(), kDefaultName, sizeof kDefaultName);
    data.publicKey = key;
    data.state = 0;
    return data;
}

Bytes encodeAccounts(const std::vector<AccountData>& records) {
    Bytes file(kAccountCountSize + records.size() * kAccountRecordSize);
    storeLittleEndian32(file.data(), static_cast<std::uint32_t>(records.size()));
    unsigned char* p = file.data() + kAccountCountSize;
    for (const AccountData& record : records) {
        std::memcpy(p, &record, kAccountRecordSize);
        p += kAccountRecordSize;
    }
    return file;
}

std::vector<AccountData> decodeAccounts(const Bytes& file) {
    std::vector<AccountData> records;
    if (file.size() < kAccountCountSize) return records;
    std::size_t declared = loadLittleEndian32(file.data());
    // A 254-byte file declaring 5 records has (254-4)/97 = 2 whole records, so 2 are kept and the
    // 56 trailing bytes are dropped.
    std::size_t present = (file.size() - kAccountCountSize) / kAccountRecordSize;
    std::size_t count = std::min(declared, present);
    records.resize(count);
    const unsigned char* p = file.data() + kAccountCountSize;
    for (AccountData& record : records) {
        std::memcpy(&record, p, kAccountRecordSize);
        p += kAccountRecordSize;
    }
    return records;
}

std::vector<AccountData> uniqueAccounts(std::vector<AccountData> records) {
    std::map<PublicKey, std::size_t> placeOf;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The first occurrence fixes the slot. Since kept never exceeds i, a write never lands on
        // a record not yet read. For keys A, B, A', the result is A' at 0 and B at 1, with kept 2.
        auto [it, first] = placeOf.try_emplace(records[i].publicKey, kept);
        records[it->second] = records[i];
        if (first) ++kept;
    }
    records.resize(kept);
    return records;
}
