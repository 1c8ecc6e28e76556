/*
 * Checks a clock that reads the time once when created and then counts its own seconds, raising
 * second, minute, hour and alarm events. The fixture builds it under a manual clock to fix the
 * starting time, then moves it either through its real timer at a shorter interval or by calling
 * the timer handler directly. The event counters are shared by both ways and are what the tests
 * compare.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/Utility/lxClock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/ui/Forms.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {

struct Events {
  int seconds = 0, minutes = 0, hours = 0, alarms = 0;
  void Second(rtl::TObject*) { ++seconds; }
  void Minute(rtl::TObject*) { ++minutes; }
  void Hour(rtl::TObject*) { ++hours; }
  void Alarm(rtl::TObject*) { ++alarms; }
};

// A clock that starts at the given time, with its timer made fast and its events counted.
class ClockTest : public ::testing::Test {
 protected:
  void Start(rtl::TDateTime at) {
    rtl::TManualClock manual(at);
    // The override lasts only until this method returns. The clock picks up its time during
    // construction; later seconds come from its ticks.
    rtl::TClockOverride use(manual);
    clock_ = std::make_unique<qx::TClock>();
    clock_->OnSecond = vcl::Bind<&Events::Second>(&events_);
    clock_->OnMinute = vcl::Bind<&Events::Minute>(&events_);
    clock_->OnHour = vcl::Bind<&Events::Hour>(&events_);
    clock_->OnAlarm = vcl::Bind<&Events::Alarm>(&events_);
  }
  // Lets the real timer tick n times.
  void Tick(int n) {
    // One millisecond per tick instead of the usual 1000, while each tick still advances the clock
    // by a full second.
    clock_->Timer()->SetInterval(1);
    const int target = events_.seconds + n;
    ASSERT_TRUE(uitest::WaitFor([&] { return events_.seconds >= target; }));
    clock_->Timer()->SetEnabled(false);
    // Fails if an extra tick came in before the timer was stopped, since the exact times checked
    // afterwards would then be off.
    ASSERT_EQ(events_.seconds, target);
  }

  std::unique_ptr<qx::TClock> clock_;
  Events events_;
};

TEST_F(ClockTest, StartsAtTheLocalTimeWithItsTimerRunning) {
  const rtl::TDateTime at = rtl::EncodeDateTime(2024, 3, 9, 14, 25, 36, 0);
  Start(at);
  EXPECT_EQ(clock_->GetDateTime(), at);
  EXPECT_EQ(clock_->GetDate(), rtl::EncodeDate(2024, 3, 9));
  EXPECT_EQ(clock_->CurrentYear(), 2024);
  EXPECT_EQ(clock_->Hour, 14);
  EXPECT_EQ(clock_->Minute, 25);
  EXPECT_EQ(clock_->Second, 36);
  EXPECT_EQ(clock_->Timer()->Interval(), 1000u);
  EXPECT_TRUE(clock_->Timer()->Running());
  EXPECT_EQ(clock_->DisplayFormat, "d MMM yyyy  hh:nn:ss");
  ASSERT_NE(qx::GlobalClock(), nullptr);
  EXPECT_TRUE(qx::GlobalClock()->Timer()->Running());
}

TEST_F(ClockTest, EachTickIsOneSecondWhateverTheWallClockSays) {
  Start(rtl::EncodeDateTime(2023, 12, 31, 23, 59, 58, 0));
  // Goes through 23:59:59 and 00:00:00 to 00:00:01, so the minute event comes once, on the second
  // step.
  Tick(3);
  EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", clock_->GetDateTime()),
            "2024-01-01 00:00:01");
  EXPECT_EQ(clock_->CurrentYear(), 2024);
  EXPECT_EQ(clock_->Second, 1);
  EXPECT_EQ(events_.minutes, 1);
}

TEST_F(ClockTest, MinuteAlwaysHourAndAlarmOnlyWithEvents) {
  struct Case {
    bool eventsOn;
    int hours;
    int alarms;
  };
  for (const Case c : {Case{false, 0, 0}, Case{true, 1, 1}}) {
    // The fixture is reused for both cases, so the counts of the first must not carry over into
    // the second.
    events_ = {};
    Start(rtl::EncodeDateTime(2024, 5, 1, 12, 59, 58, 0));
    clock_->EventsOn = c.eventsOn;
    clock_->AlarmOn = true;
    clock_->AlarmHour = 13;
    clock_->AlarmMinute = 0;
    Tick(2);  // 12:59:59, 13:00:00
    EXPECT_EQ(events_.minutes, 1);
    EXPECT_EQ(clock_->Minute, 0);
    EXPECT_EQ(clock_->Hour, 13);
    EXPECT_EQ(events_.hours, c.hours);
    EXPECT_EQ(events_.alarms, c.alarms);
    // Seconds other than 0 leave minute and hour alone.
    clock_->TimerTimer(nullptr);
    EXPECT_EQ(events_.minutes, 1);
    EXPECT_EQ(clock_->Second, 1);
  }
}

TEST_F(ClockTest, TheAlarmWaitsForItsMinute) {
  Start(rtl::EncodeDateTime(2024, 5, 1, 8, 29, 59, 0));
  clock_->EventsOn = true;
  clock_->AlarmOn = true;
  clock_->AlarmHour = 8;
  clock_->AlarmMinute = 31;
  // From 08:29:59, step 1 reaches 08:30:00 and step 61 reaches 08:31:00. That makes two minute
  // events, of which just the second matches the alarm; the hour stays 8 throughout.
  for (int i = 0; i < 61; ++i) clock_->TimerTimer(nullptr);  // to 08:31:00
  EXPECT_EQ(events_.minutes, 2);
  EXPECT_EQ(events_.alarms, 1);
  EXPECT_EQ(events_.hours, 0);
}

}  // namespace
