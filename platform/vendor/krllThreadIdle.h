// The per-thread idle callback: a routine with user data that a thread registers for
// itself and that long-running engine loops call now and then (the deadline check calls
// it at most once a second), so that the thread's owner can pump messages, report
// progress or cancel.
#pragma once

namespace kr {

using TkrIdleCallback = void (*)(void* userData);

// Registers the calling thread's callback; nullptr removes it. Each thread has its own.
void krSetThreadIdleCallback(TkrIdleCallback callback, void* userData);
// The calling thread's callback (nullptr when none) and, when asked, its user data.
TkrIdleCallback krThreadIdleCallback(void** userData = nullptr);
// Calls the calling thread's callback when one is registered; answers whether it did.
bool krCallThreadIdleCallback();

}  // namespace kr
