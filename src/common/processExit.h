#pragma once
// Helper threads (the account writer, the bus's) must stop while everything they touch
// still exists: before static objects are destroyed, on every way out of the process.
// Whoever starts such a thread adds its stop here; an exit runs them, last added first.

#include <functional>

namespace processExit {

void beforeExit(std::function<void()> stop);
// Runs every stop added so far, once. Called by diag::exitProcess and at the end of main.
void stopHelpers();

}  // namespace processExit
