// Built into the test programs of the ThreadSanitizer build only.
//
// The standard library's timed mutexes wait with pthread_mutex_clocklock and
// pthread_rwlock_clock*lock, which this toolchain's ThreadSanitizer does not intercept: it
// would miss the synchronisation of every timed lock and report the holder's unlock as the
// unlock of an unlocked mutex. These definitions, linked into the program, take the place of
// the C library's and wait with the timed calls that ThreadSanitizer does intercept.
#include <pthread.h>
#include <time.h>

namespace {

constexpr long long kNanosPerSecond = 1000000000LL;

// The deadline `abstime` on `clock`, as a deadline on the real-time clock.
timespec OnRealtimeClock(clockid_t clock, const timespec* abstime) {
  if (clock == CLOCK_REALTIME) return *abstime;
  timespec now{};
  timespec realNow{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &realNow);
  long long left =
      (abstime->tv_sec - now.tv_sec) * kNanosPerSecond + (abstime->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  const long long at = realNow.tv_nsec + left;
  timespec result{};
  result.tv_sec = realNow.tv_sec + at / kNanosPerSecond;
  result.tv_nsec = at % kNanosPerSecond;
  return result;
}

}  // namespace

extern "C" {

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const timespec* abstime) noexcept {
  const timespec deadline = OnRealtimeClock(clock, abstime);
  return pthread_mutex_timedlock(mutex, &deadline);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* rwlock, clockid_t clock,
                               const timespec* abstime) noexcept {
  const timespec deadline = OnRealtimeClock(clock, abstime);
  return pthread_rwlock_timedrdlock(rwlock, &deadline);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* rwlock, clockid_t clock,
                               const timespec* abstime) noexcept {
  const timespec deadline = OnRealtimeClock(clock, abstime);
  return pthread_rwlock_timedwrlock(rwlock, &deadline);
}

}  // extern "C"
