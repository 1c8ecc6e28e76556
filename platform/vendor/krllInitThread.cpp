#include "platform/vendor/krllInitThread.h"

#include <memory>
#include <system_error>
#include <thread>

#include "platform/rtl/System.h"
#include "platform/vendor/krllSync.h"

namespace kr {

namespace {

// What the creator and the new thread share until init has run.
// The failure crosses as a copy made on the new thread, so that no exception object is
// shared between the two threads.
struct TStartHandshake {
  TkrEvent Initialised{true, false};
  std::unique_ptr<rtl::Exception> Failure;
};

}  // namespace

void TkrInitThread::Start(std::function<void()> init, std::function<void()> run) {
  auto handshake = std::make_shared<TStartHandshake>();
  try {
    std::thread thread([handshake, init = std::move(init), run = std::move(run)]() mutable {
      bool initialised = false;
      try {
        init();
        initialised = true;
      } catch (...) {
        handshake->Failure = rtl::AcquireCurrentException();
      }
      // The creator reads Failure only after the event, which orders the write before it.
      handshake->Initialised.SetEvent();
      if (!initialised) return;
      try {
        run();
      } catch (...) {
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    throw rtl::EOutOfMemory(std::string("Cannot start a thread: ") + e.what());
  }
  handshake->Initialised.WaitFor(krInfinite);
  if (handshake->Failure) handshake->Failure->Raise();
}

}  // namespace kr
