// The software clock: a window timer ticks once a second and each tick moves the clock's
// own time on by exactly one second (it does not read the system time again, so it lags
// when ticks are late). Minute, hour and alarm events follow the ticks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"
#include "platform/ui/ExtCtrls.h"

namespace qx {

inline constexpr std::array<const char*, 7> DayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
inline constexpr std::array<const char*, 12> MonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

class TClock : public rtl::TObject {
  RTL_CLASS(TClock, rtl::TObject)
 public:
  // The clock's time starts at the current local time; the timer (1000 ms) runs at once.
  TClock();
  ~TClock() override;
  TClock(const TClock&) = delete;
  TClock& operator=(const TClock&) = delete;

  // Parts of the clock's time as of the last tick (Minute and Hour change only on minute
  // and hour boundaries).
  uint16_t Second = 0;
  uint16_t Minute = 0;
  uint16_t Hour = 0;
  uint16_t AlarmMinute = 0;
  uint16_t AlarmHour = 0;
  // The hour and alarm events fire only when set.
  bool EventsOn = false;
  std::string DisplayFormat = "d MMM yyyy  hh:nn:ss";
  rtl::TDateTime DateTime = 0;
  bool AlarmOn = false;
  rtl::TNotifyEvent OnSecond;
  rtl::TNotifyEvent OnMinute;
  rtl::TNotifyEvent OnHour;
  rtl::TNotifyEvent OnAlarm;

  vcl::TTimer* Timer() const { return timer_; }

  rtl::TDateTime GetDateTime() const { return DateTime; }
  rtl::TDateTime GetDate() const;
  int CurrentYear() const;

  // One tick: the timer's event.
  void TimerTimer(rtl::TObject* sender);

 private:
  vcl::TTimer* timer_;
};

// The process-wide clock (null outside the unit's lifetime).
TClock* GlobalClock();

void lxClock_Initialize();
void lxClock_Finalize();

}  // namespace qx
