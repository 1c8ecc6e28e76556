/*
 * Serves a nanosecond performance counter from CLOCK_MONOTONIC, with each read gated by a check
 * that the clock resolves one microsecond or finer.
 */
#include "platform/os/PerfCounter.h"

#include <time.h>

namespace os {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;

bool MonotonicNanos(int64_t& nanos) {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  // Seconds and nanoseconds fold into one count: 2 s and 5 ns give 2000000005.
  nanos = static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
  return true;
}
}  // namespace

bool QueryPerformanceFrequency(int64_t& freq) {
  timespec res{};
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0 || res.tv_sec != 0 || res.tv_nsec <= 0 ||
      res.tv_nsec > 1000) {
    // Coarser than a microsecond (or no clock at all): no high-resolution counter.
    freq = 0;
    return false;
  }
  freq = kNanosPerSecond;
  return true;
}

bool QueryPerformanceCounter(int64_t& count) {
  // Repeats the resolution check so that both functions agree on failure.
  int64_t freq = 0;
  if (!QueryPerformanceFrequency(freq)) {
    count = 0;
    return false;
  }
  return MonotonicNanos(count);
}

}  // namespace os
