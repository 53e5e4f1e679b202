/*
 * Holds the installed mailbox and routes keep() through it, charging each body against the memory
 * budget until the store answers.
 */
#include "core/mailbox.h"

#include <chrono>

#include "core/inbox.h"
#include "core/memoryBudget.h"

Mailbox Mailbox::none_;
Mailbox* Mailbox::current_ = &Mailbox::none_;

void Mailbox::install(Mailbox* mailbox) {
    // Installing nullptr falls back to the do-nothing mailbox, so current() always has an object
    // to return.
    current_ = mailbox != nullptr ? mailbox : &none_;
}

void Mailbox::keep(const PublicKey& recipient, const PublicKey& sender,
                   std::span<const unsigned char> body, StoreDone done, KeepKind kind) {
    const std::int64_t arrivedUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
    const std::size_t held = body.size();
    MemoryBudget::instance().charge(held);
    ++inFlight_;
    // The callback undoes the charge and the in-flight count before it calls done, which may be
    // empty.
    current().store(recipient, sender, body, arrivedUnixMs, kind,
                    [held, done = std::move(done)](StoreResult result) {
                        MemoryBudget::instance().release(held);
                        --inFlight_;
                        if (done) done(result);
                    });
}

void Mailbox::later(std::function<void()> task) {
    Inbox::instance().post(std::move(task));
}
