/*
 * Keeps the installed peers; installing nullptr restores the do-nothing default.
 */
#include "core/peers.h"

Peers Peers::none_;
Peers* Peers::current_ = &Peers::none_;

void Peers::install(Peers* peers) {
    current_ = peers != nullptr ? peers : &none_;
}
