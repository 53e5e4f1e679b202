#pragma once
// [mailbox]: messages for accounts with no live session wait on disk until they log in.

#include <cstdint>
#include <string>

struct MailboxOptions {
    bool enabled = false;
    std::uint64_t messagesPerAccount = 1000;  // most messages waiting for one account
    std::uint64_t bytesPerAccount = 2097152;  // most body bytes waiting for one account
    std::int64_t keepSeconds = 2592000;       // older than this: deleted unseen (30 days)
    std::string path = "mailbox.db";          // relative to the working directory
};
