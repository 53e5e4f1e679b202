#pragma once
// The loop's state belongs to one thread. Debug builds check it where that matters; release
// builds check nothing.

#include <cassert>

namespace loopThread {

// From now on the calling thread is the loop's. Until a thread claims it, any thread is.
void claim();
bool onLoop();

}  // namespace loopThread

#ifdef NDEBUG
#define RELAY_ON_LOOP() ((void)0)
#else
#define RELAY_ON_LOOP() assert(loopThread::onLoop() && "called off the loop's thread")
#endif
