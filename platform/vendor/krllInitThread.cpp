#include "platform/vendor/krllInitThread.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/rtl/System.h"
#include "platform/vendor/krllSync.h"

namespace kr {

namespace {

// What the creator and the new thread share until init has run.
struct TStartHandshake {
  TkrEvent Initialised{true, false};
  std::exception_ptr Failure;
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
        handshake->Failure = std::current_exception();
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
  if (handshake->Failure) std::rethrow_exception(handshake->Failure);
}

}  // namespace kr
