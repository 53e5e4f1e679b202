/*
 * Seals and opens history records with libsodium's XChaCha20-Poly1305. plainOf lays a record out
 * in bytes, and sealHistoryRecord frames it with its ciphertext length and a random nonce, using
 * the length bytes as additional data. scanHistory walks a byte span: openAt opens each frame and
 * parsePlain decodes it. When a frame does not open, nextOpening tries each later offset until one
 * opens, so damage costs only the bytes up to that offset. advanceMark ranks marks so that a sent
 * text's state only moves forward.
 */
#include "clientlib/historyRecord.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace relay {
namespace {

constexpr std::string_view kKeyContext = "relay history key";
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// The smallest frame holds one plaintext byte (the type) plus the tag, so every opened record has
// a plain[0] for parsePlain to read.
constexpr std::size_t kMinCiphertext = 1 + kTagSize;
// These asserts tie the layout constants to libsodium's sizes, so a mismatch fails the build
// instead of misframing the file.
static_assert(kHistoryFrameSize == 4 + kNonceSize);
static_assert(kSealedMarkSize == kHistoryFrameSize + kMarkPlainSize + kTagSize);

constexpr unsigned char kMessageType = 1;
constexpr unsigned char kMarkType = 2;
constexpr unsigned char kOtherDeviceFlag = 1;

// live and stored share a rank, so either can replace the other; notDelivered ranks with none, so
// a later live, stored, delivered or read replaces it.
int rank(Mark mark) {
    switch (mark) {
        case Mark::none:
        case Mark::notDelivered:
            return 0;
        case Mark::live:
        case Mark::stored:
            return 1;
        case Mark::delivered:
            return 2;
        case Mark::read:
            return 3;
    }
    return 0;
}

// Accepts only the defined values 0 to 5, so the later cast to Mark always names an enumerator.
bool isMark(unsigned char value) {
    return value <= static_cast<unsigned char>(Mark::notDelivered);
}

// sealedEntrySize uses the same clamp, so the sizes the log counts match what is written.
std::size_t textSize(const HistoryEntry& entry) {
    return std::min(entry.text.size(), kMaxHistoryText);
}

Bytes plainOf(const HistoryRecord& record) {
    Bytes plain;
    if (const auto* entry = std::get_if<HistoryEntry>(&record)) {
        // A message plain text is the 60-byte head followed by the clamped text; a 100-byte text
        // gives 160 bytes.
        plain.resize(kMessagePlainSize + textSize(*entry));
        plain[0] = kMessageType;
        storeBigEndian64(&plain[1], entry->time);
        plain[9] = static_cast<unsigned char>(entry->direction);
        std::copy(entry->peer.begin(), entry->peer.end(), &plain[10]);
        storeBigEndian64(&plain[42], entry->stamp.device);
        storeBigEndian64(&plain[50], entry->stamp.counter);
        plain[58] = entry->otherDevice ? kOtherDeviceFlag : 0;
        plain[59] = static_cast<unsigned char>(entry->mark);
        std::copy_n(entry->text.begin(), textSize(*entry), &plain[60]);
    } else {
        const auto& mark = std::get<MarkUpdate>(record);
        plain.resize(kMarkPlainSize);
        plain[0] = kMarkType;
        storeBigEndian64(&plain[1], mark.time);
        std::copy(mark.peer.begin(), mark.peer.end(), &plain[9]);
        storeBigEndian64(&plain[41], mark.stamp.device);
        storeBigEndian64(&plain[49], mark.stamp.counter);
        plain[57] = static_cast<unsigned char>(mark.mark);
    }
    return plain;
}

enum class Parsed { record, unknownType, malformed };

Parsed parsePlain(std::span<const unsigned char> plain, HistoryRecord& out) {
    if (plain[0] == kMessageType) {
        if (plain.size() < kMessagePlainSize || plain.size() - kMessagePlainSize > kMaxHistoryText)
            return Parsed::malformed;
        HistoryEntry entry;
        entry.time = loadBigEndian64(&plain[1]);
        unsigned char direction = plain[9];
        unsigned char flags = plain[58];
        unsigned char mark = plain[59];
        bool received = direction == static_cast<unsigned char>(Direction::received);
        bool sent = direction == static_cast<unsigned char>(Direction::sent);
        // A received text must carry no flags and mark 0, and any flag bit other than bit 0 is
        // rejected, as in the layout.
        if ((!received && !sent) || (flags & ~kOtherDeviceFlag) != 0 || !isMark(mark) ||
            (received && (flags != 0 || mark != 0))) {
            return Parsed::malformed;
        }
        entry.direction = static_cast<Direction>(direction);
        std::copy_n(&plain[10], entry.peer.size(), entry.peer.begin());
        entry.stamp = {loadBigEndian64(&plain[42]), loadBigEndian64(&plain[50])};
        entry.otherDevice = (flags & kOtherDeviceFlag) != 0;
        entry.mark = static_cast<Mark>(mark);
        entry.text.assign(reinterpret_cast<const char*>(&plain[60]),
                          plain.size() - kMessagePlainSize);
        out = std::move(entry);
        return Parsed::record;
    }
    if (plain[0] == kMarkType) {
        // A mark record has a fixed size and must carry a real mark: 0 (none) is rejected.
        if (plain.size() != kMarkPlainSize || plain[57] == 0 || !isMark(plain[57]))
            return Parsed::malformed;
        MarkUpdate mark;
        mark.time = loadBigEndian64(&plain[1]);
        std::copy_n(&plain[9], mark.peer.size(), mark.peer.begin());
        mark.stamp = {loadBigEndian64(&plain[41]), loadBigEndian64(&plain[49])};
        mark.mark = static_cast<Mark>(plain[57]);
        out = mark;
        return Parsed::record;
    }
    // An opened record of an unknown type counts as opened but not as damaged.
    return Parsed::unknownType;
}

// The plain text of the record at `at`, when a whole one is there and opens under `key`.
std::optional<Bytes> openAt(std::span<const unsigned char> bytes, std::size_t at,
                            const HistoryKey& key) {
    // Written as subtractions from the remaining size, so a huge length cannot overflow at +
    // length.
    if (bytes.size() - at < kHistoryFrameSize) return std::nullopt;
    std::size_t length = loadBigEndian32(&bytes[at]);
    if (length < kMinCiphertext || length > kMaxHistoryCiphertext ||
        bytes.size() - at - kHistoryFrameSize < length) {
        return std::nullopt;
    }
    Bytes plain(length - kTagSize);
    // The 4 length bytes are the additional data, so an altered length fails to authenticate
    // instead of shifting the frames that follow.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), nullptr, nullptr, &bytes[at + kHistoryFrameSize], length, &bytes[at], 4,
            &bytes[at + 4], key.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

// The first offset from `from` where a record opens.
std::optional<std::size_t> nextOpening(std::span<const unsigned char> bytes, std::size_t from,
                                       const HistoryKey& key) {
    // Only offsets with room for a smallest frame are tried; each plausible length costs one
    // decryption attempt.
    for (std::size_t at = from; at + kHistoryFrameSize + kMinCiphertext <= bytes.size(); ++at) {
        // Most offsets fail on the length alone; only a plausible one is tried.
        std::size_t length = loadBigEndian32(&bytes[at]);
        if (length < kMinCiphertext || length > kMaxHistoryCiphertext) continue;
        if (openAt(bytes, at, key)) return at;
    }
    return std::nullopt;
}

}  // namespace

// With current stored, learning read gives read. With current read, learning delivered keeps read.
// With current delivered, learning notDelivered keeps delivered, while with current live it gives
// notDelivered.
Mark advanceMark(Mark current, Mark learnt) {
    if (learnt == Mark::none) return current;
    if (learnt == Mark::notDelivered) {
        // Only a text not yet known to have arrived can turn out not to have.
        return rank(current) <= rank(Mark::live) ? learnt : current;
    }
    return rank(learnt) >= rank(current) ? learnt : current;
}

const char* markName(Mark mark) {
    switch (mark) {
        case Mark::none:
            return "none";
        case Mark::live:
            return "live";
        case Mark::stored:
            return "stored";
        case Mark::delivered:
            return "delivered";
        case Mark::read:
            return "read";
        case Mark::notDelivered:
            return "not delivered";
    }
    return "none";
}

void deriveHistoryKey(const Identity& identity, HistoryKey& key) {
    // The seed is the secret key's first 32 bytes.
    crypto_generichash(key.data(), key.size(),
                       reinterpret_cast<const unsigned char*>(kKeyContext.data()),
                       kKeyContext.size(), identity.secretKey.data(), 32);
}

std::size_t sealedEntrySize(const HistoryEntry& entry) {
    // For a 100-byte text this is 28 + 60 + 100 + 16 = 204 bytes, the size sealHistoryRecord
    // produces.
    return kHistoryFrameSize + kMessagePlainSize + textSize(entry) + kTagSize;
}

Bytes sealHistoryRecord(const HistoryRecord& record, const HistoryKey& key) {
    Bytes plain = plainOf(record);
    Bytes sealed(kHistoryFrameSize + plain.size() + kTagSize);
    // The length is stored before encrypting because those 4 bytes are the additional data; openAt
    // reads them back as the ciphertext size.
    storeBigEndian32(sealed.data(), static_cast<std::uint32_t>(plain.size() + kTagSize));
    randombytes_buf(&sealed[4], kNonceSize);
    crypto_aead_xchacha20poly1305_ietf_encrypt(&sealed[kHistoryFrameSize], nullptr, plain.data(),
                                               plain.size(), sealed.data(), 4, nullptr, &sealed[4],
                                               key.data());
    // The plain copy is wiped once sealed.
    sodium_memzero(plain.data(), plain.size());
    return sealed;
}

HistoryScan scanHistory(std::span<const unsigned char> bytes, const HistoryKey& key, bool atStart) {
    HistoryScan scan;
    std::size_t at = 0;
    if (!atStart) {
        std::optional<std::size_t> first = nextOpening(bytes, 0, key);
        // When nothing opens, skippedStart is the whole span and the loop reads nothing.
        scan.skippedStart = first.value_or(bytes.size());
        at = scan.skippedStart;
    }
    while (at < bytes.size()) {
        std::optional<Bytes> plain = openAt(bytes, at, key);
        if (!plain) {
            std::optional<std::size_t> next = nextOpening(bytes, at + 1, key);
            // consumed then stays at the offset of the record that did not open, so the caller
            // knows where the unread tail begins.
            if (!next) break;  // a record cut short, or damage to the end
            ++scan.damaged;
            at = *next;
            continue;
        }
        ++scan.opened;
        // Moves past this frame: header, plaintext and tag, which is 4 + 24 + length.
        at += kHistoryFrameSize + plain->size() + kTagSize;
        HistoryRecord record;
        switch (parsePlain(*plain, record)) {
            case Parsed::record:
                scan.records.push_back(std::move(record));
                break;
            case Parsed::unknownType:
                break;
            case Parsed::malformed:
                ++scan.damaged;
                break;
        }
        sodium_memzero(plain->data(), plain->size());
    }
    scan.consumed = at;
    return scan;
}

}  // namespace relay
