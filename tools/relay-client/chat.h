#pragma once
// The interactive chat: typed lines are broadcast, commands start with '/', and received
// messages are printed above the line being typed.

#include "clientlib/connection.h"
#include "display.h"

int runChat(relay::Connection& connection, Receiver& receiver, bool fullKeys);
