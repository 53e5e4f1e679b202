#include "core/mailbox.h"

Mailbox Mailbox::none_;
Mailbox* Mailbox::current_ = &Mailbox::none_;

void Mailbox::install(Mailbox* mailbox) {
    current_ = mailbox != nullptr ? mailbox : &none_;
}
