#pragma once
// The interactive chat: typed lines are broadcast, "/msg KEY text" is personal, and
// received messages are printed above the line being typed.

#include "clientlib/connection.h"
#include "clientlib/identity.h"

int runChat(relay::Connection& connection, const relay::Identity& me, bool fullKeys);
