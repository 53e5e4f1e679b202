#pragma once
// What became of the PERSONAL packets a session sent, told back to sessions that
// acknowledge as STATUS packets: runs of consecutive ordinals with one recipient and one
// outcome are told once, so a busy sender gets one STATUS per batch rather than per message.
//
// STATUS body, 13 bytes: the first ordinal it answers (8 bytes, big-endian; a session's
// first PERSONAL is 1), how many consecutive ordinals (4 bytes, big-endian, at least 1),
// the outcome (1 byte). The packet's key is the recipient's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"

enum class DeliveryOutcome : std::uint8_t {
    live = 1,         // handed to at least one live session of the account, on any node
    stored = 2,       // kept for an account with no live session; told once durable
    unknown = 3,      // no account has that key
    full = 4,         // no room for this sender in that account's mailbox
    unavailable = 5,  // the mailbox cannot take it now (disk, bus)
    notKept = 6,      // no live session, and nothing may keep it
};

constexpr std::size_t kStatusBodySize = 13;
// How long a STATUS waits for others to go out with it: a sender that writes continuously
// gets a few a second per recipient rather than one per read.
constexpr std::chrono::milliseconds kStatusGather{20};

struct StatusRun {
    PublicKey recipient{};
    std::uint64_t first = 0;
    std::uint32_t count = 0;
    DeliveryOutcome outcome = DeliveryOutcome::live;
};

class StatusQueue {
  public:
    // The outcome of ordinal `ordinal` is known: joins the last run when it continues it.
    // True when it took a run of its own.
    bool add(const PublicKey& recipient, std::uint64_t ordinal, DeliveryOutcome outcome);
    bool empty() const { return runs_.empty(); }
    const std::vector<StatusRun>& runs() const { return runs_; }
    // The first `count` runs are being written: they are no longer extended.
    void sealing(std::size_t count) { sealed_ = count; }
    // The first `count` runs were written.
    void taken(std::size_t count);

  private:
    std::vector<StatusRun> runs_;
    std::size_t sealed_ = 0;
};

void encodeStatusBody(const StatusRun& run, unsigned char out[kStatusBodySize]);
