// The high-resolution performance counter (QueryPerformanceFrequency and
// QueryPerformanceCounter) over the monotonic clock.
#pragma once

#include <cstdint>

namespace os {

// Counts per second of the performance counter; False when there is no high-resolution
// counter (freq is then 0).
bool QueryPerformanceFrequency(int64_t& freq);
// The current count; False when there is no high-resolution counter.
bool QueryPerformanceCounter(int64_t& count);

}  // namespace os
