#pragma once
// relay-client history [NAME|KEY] [--json] [--full-keys]: what this identity sent and
// received, oldest first, one conversation or all of them, one line each.

#include <string>

#include "clientlib/contacts.h"
#include "clientlib/history.h"
#include "options.h"

// "2026-12-13 14:02 bob: text", "2026-12-13 14:02 you → bob: text [delivered]" (local time;
// "you, on another device" for a text learnt from a copy). Other people's text only through
// terminalSafe.
std::string historyLine(const relay::HistoryEntry& entry, const relay::Contacts& contacts,
                        bool fullKeys);
// {"time":"2026-12-13T14:02:06.912Z","direction":"sent","peer":"<64 digits>","name":"bob",
//  "text":"…","device":"<16 digits>","counter":"…","mark":"delivered","copy":false}
// time in UTC to the millisecond; name null for a stranger; mark none, live, stored,
// delivered, read or not delivered.
std::string historyJson(const relay::HistoryEntry& entry, const relay::Contacts& contacts);

int historyCommand(const Options& options);
