#pragma once
// The interactive chat: typed lines are broadcast, commands start with '/', and received
// messages are printed above the line being typed.

#include "clientlib/connection.h"
#include "display.h"

struct ChatOptions {
    bool fullKeys = false;
    bool readReceipts = false;  // tell senders when their texts were shown
};

// Sends ACKNOWLEDGE 0 first, then the count of what it has shown as it goes, and once more
// when it ends cleanly (end of input or /quit).
int runChat(relay::Connection& connection, Receiver& receiver, const ChatOptions& options);

// What poll() may wait before the connection owes the server its count or a receipt is
// due: -1 for as long as it takes.
int pollTimeout(const relay::Connection& connection, const Receiver& receiver);
