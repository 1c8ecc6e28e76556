/*
 * Advances a time of its own with a one-second timer and raises events from it. Each tick raises
 * OnSecond; only a tick that lands on second 0 goes on to the minute, the hour and the alarm. The
 * fields are updated before their event, so a handler reads the new value.
 */
#include "app/Utility/lxClock.h"

#include <cmath>

#include "platform/rtl/DateUtils.h"
#include "platform/ui/Controls.h"

namespace qx {

namespace {
std::unique_ptr<TClock> globalClock;
}  // namespace

TClock::TClock() : DateTime(rtl::Now()), timer_(rtl::Create<vcl::TTimer>(nullptr)) {
  uint16_t msec = 0;
  rtl::DecodeTime(DateTime, Hour, Minute, Second, msec);
  timer_->SetInterval(1000);
  timer_->OnTimer = vcl::Bind<&TClock::TimerTimer>(this);
  timer_->SetEnabled(true);
}

TClock::~TClock() {
  // Created without an owner, so it must be freed here.
  timer_->Free();
}

rtl::TDateTime TClock::GetDate() const {
  return std::trunc(DateTime);
}

int TClock::CurrentYear() const {
  uint16_t y = 0, m = 0, d = 0;
  rtl::DecodeDate(DateTime, y, m, d);
  return y;
}

void TClock::TimerTimer(rtl::TObject*) {
  // A date-time counts days, and a day has 86400 seconds.
  DateTime += 1.0 / 86400.0;
  uint16_t hour = 0, minute = 0, second = 0, msec = 0;
  rtl::DecodeTime(DateTime, hour, minute, second, msec);
  Second = second;
  OnSecond(this);
  if (Second != 0) return;
  Minute = minute;
  OnMinute(this);
  if (hour != Hour && Minute == 0) {
    Hour = hour;
    if (EventsOn) OnHour(this);
  }
  // Reached only at second 0, so the alarm does not repeat through its minute.
  if (AlarmOn && EventsOn && Hour == AlarmHour && Minute == AlarmMinute) OnAlarm(this);
}

TClock* GlobalClock() {
  return globalClock.get();
}

void lxClock_Initialize() {
  if (!globalClock) globalClock = std::make_unique<TClock>();
}

void lxClock_Finalize() {
  globalClock.reset();
}

}  // namespace qx
