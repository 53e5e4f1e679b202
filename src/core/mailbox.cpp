#include "core/mailbox.h"

#include <chrono>

#include "core/memoryBudget.h"

Mailbox Mailbox::none_;
Mailbox* Mailbox::current_ = &Mailbox::none_;

void Mailbox::install(Mailbox* mailbox) {
    current_ = mailbox != nullptr ? mailbox : &none_;
}

void Mailbox::keep(const PublicKey& recipient, const PublicKey& sender,
                   std::span<const unsigned char> body) {
    const std::int64_t arrivedUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
    const std::size_t held = body.size();
    MemoryBudget::instance().charge(held);
    current().store(recipient, sender, body, arrivedUnixMs,
                    [held](StoreResult) { MemoryBudget::instance().release(held); });
}
