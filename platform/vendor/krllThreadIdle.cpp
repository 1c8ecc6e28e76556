/*
 * Keeps one callback with its user data in thread-local storage, so a thread reads and changes
 * just its own pair and needs no lock.
 */
#include "platform/vendor/krllThreadIdle.h"

namespace kr {

namespace {
struct TIdle {
  TkrIdleCallback callback = nullptr;
  void* userData = nullptr;
};
thread_local TIdle idle;
}  // namespace

void krSetThreadIdleCallback(TkrIdleCallback callback, void* userData) {
  idle.callback = callback;
  // Removing the callback also drops the pointer to its data.
  idle.userData = callback ? userData : nullptr;
}

TkrIdleCallback krThreadIdleCallback(void** userData) {
  if (userData) *userData = idle.userData;
  return idle.callback;
}

bool krCallThreadIdleCallback() {
  const TIdle current = idle;  // the callback may replace itself
  if (!current.callback) return false;
  current.callback(current.userData);
  return true;
}

}  // namespace kr
