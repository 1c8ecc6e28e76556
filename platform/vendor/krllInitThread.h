// Threads whose creator waits until the thread has initialised itself.
#pragma once

#include <functional>

namespace kr {

// Starts a thread that first runs init and then run. Start returns once init has run on the
// new thread; an exception raised by init is raised again by Start, and the thread then ends
// without running run. The thread is not joined: it frees itself when run returns (run
// must not let an exception escape; one that does is dropped). Raises the runtime's
// EOutOfMemory when the system refuses a new thread.
class TkrInitThread {
 public:
  static void Start(std::function<void()> init, std::function<void()> run);
};

}  // namespace kr
