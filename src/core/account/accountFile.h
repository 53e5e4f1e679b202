#pragma once
// The bytes of accounts.bin: a 4-byte little-endian record count, then that many 97-byte
// records. No I/O, so the loader can be tested and fuzzed on its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"

constexpr std::size_t kAccountCountSize = 4;

// The stored record: 97 bytes, no gaps.
struct AccountData {
    std::array<char, 64> name{};
    PublicKey publicKey{};
    std::uint8_t state = 0;
};
constexpr std::size_t kAccountRecordSize = 97;
static_assert(sizeof(AccountData) == kAccountRecordSize);
static_assert(offsetof(AccountData, publicKey) == 64 && offsetof(AccountData, state) == 96);

// The largest file the 4-byte count can describe; a reader never needs more.
constexpr std::size_t kMaxAccountFileBytes =
    kAccountCountSize + std::size_t{0xFFFFFFFF} * kAccountRecordSize;

// The record a registration creates: the default name, the key, state 0.
AccountData newAccountRecord(const PublicKey& key);

// The file's bytes for a set of accounts, and the accounts found in such bytes.
// Reading keeps every whole record before a cut and reserves no more than the bytes can hold.
Bytes encodeAccounts(const std::vector<AccountData>& records);
std::vector<AccountData> decodeAccounts(const Bytes& file);
// Each key once, as the registry holds it: a key stored twice keeps its first place and its
// last record.
std::vector<AccountData> uniqueAccounts(std::vector<AccountData> records);
