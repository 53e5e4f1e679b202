#pragma once
// The interactive chat: typed lines are broadcast, "/msg KEY text" is personal, and
// received messages are printed above the line being typed.

#include "client/connection.h"
#include "client/identity.h"

int runChat(relay::Connection& connection, const relay::Identity& me, bool fullKeys);
