#pragma once
// The history file's records, without I/O. The file is a sequence of records, each sealed
// on its own so that records can be appended by any process of the identity:
//
//   record:  length (4, big-endian: the ciphertext's bytes) | nonce (24, random) | ciphertext
//   ciphertext = crypto_aead_xchacha20poly1305_ietf_encrypt(plain, additional data: the 4
//                length bytes, nonce, history key)
//
//   plain:
//   0    1   type: 1 message, 2 mark (a record of any other type is skipped: a later client's)
//   message:
//   1    8   time recorded, microseconds since 1970, big-endian
//   9    1   direction: 1 received, 2 sent
//   10   32  peer: the other account's key
//   42   8   the text's device, big-endian
//   50   8   the text's counter, big-endian
//   58   1   flags: bit 0 set when another device of this account sent it (learnt from a
//            copy); the other bits 0
//   59   1   mark (below), 0 for received texts
//   60   n   the text (at most kMaxHistoryText bytes)
//   mark: what became of the sent text (peer, device, counter)
//   1    8   time recorded
//   9    32  peer
//   41   8   device
//   49   8   counter
//   57   1   mark: 1 live, 2 stored, 3 delivered, 4 read, 5 not delivered
//
// The history key is BLAKE2b-256 (crypto_generichash) of the ASCII bytes "relay history key"
// keyed with the identity's Ed25519 seed, so only the identity opens the file.
//
// A record that does not open (damaged, or sealed under another identity's key) loses the
// place of the ones after it only until the next offset where a record opens: reading looks
// for it byte by byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "clientlib/historyEntry.h"
#include "clientlib/identity.h"
#include "common/bytes.h"
#include "common/secret.h"

namespace relay {

using HistoryKey = Secret<32>;
void deriveHistoryKey(const Identity& identity, HistoryKey& key);

// A text longer than this (none fits a frame) is kept cut to it.
constexpr std::size_t kMaxHistoryText = 8192;
constexpr std::size_t kHistoryFrameSize = 4 + 24;
constexpr std::size_t kMessagePlainSize = 60;  // before the text
constexpr std::size_t kMarkPlainSize = 58;
constexpr std::size_t kMaxHistoryCiphertext = kMessagePlainSize + kMaxHistoryText + 16;

struct MarkUpdate {
    std::uint64_t time = 0;
    PublicKey peer{};
    Stamp stamp;
    Mark mark = Mark::none;
};

using HistoryRecord = std::variant<HistoryEntry, MarkUpdate>;

// The bytes a record takes in the file.
std::size_t sealedEntrySize(const HistoryEntry& entry);
constexpr std::size_t kSealedMarkSize = kHistoryFrameSize + kMarkPlainSize + 16;
Bytes sealHistoryRecord(const HistoryRecord& record, const HistoryKey& key);

struct HistoryScan {
    std::vector<HistoryRecord> records;  // in file order
    std::size_t opened = 0;              // records that opened under the key, of any type
    std::size_t damaged = 0;       // stretches skipped because nothing in them opened or parsed
    std::size_t consumed = 0;      // bytes up to the end of the last record read; what follows is
                                   // a record cut short or damage nothing opens after
    std::size_t skippedStart = 0;  // bytes before the first record, when not `atStart`
};

// Reads the records in `bytes`. `atStart`: the bytes begin at a record; otherwise (the end
// of a large file) reading begins at the first offset where one opens.
HistoryScan scanHistory(std::span<const unsigned char> bytes, const HistoryKey& key,
                        bool atStart = true);

}  // namespace relay
