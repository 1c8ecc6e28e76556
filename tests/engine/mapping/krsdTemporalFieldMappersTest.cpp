#include <gtest/gtest.h>

#include "engine/mapping/krsdFieldMapper.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;

constexpr int32_t kMisfit = 10002;
constexpr int32_t kDay20200102 = 737426;  // time-stamp day of 2020-01-02
constexpr int32_t kDay20201225 = 737784;

void RunCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Check(cases[i]), "") << "case " << i;
}

// A fixed date and time: what a mapper makes of a value must not depend on the clock.
class TemporalMappers : public ::testing::Test {
 protected:
  TemporalMappers() : clock_(rtl::EncodeDate(2020, 12, 25) + 0.5), override_(clock_) {}
  rtl::TManualClock clock_;
  rtl::TClockOverride override_;
};

TEST_F(TemporalMappers, BetweenTemporalTypes) {
  const double twoDaysAndAnHour = 2.0 * 86400000 + 3600000;
  RunCases({
      {{krtDateTime}, {krtDate}, Act::BestFit, F64(twoDaysAndAnHour), 0, I32(2)},
      {{krtDateTime}, {krtDate}, Act::Fail, F64(twoDaysAndAnHour), kMisfit, ""},
      {{krtDateTime}, {krtDate}, Act::Fail, F64(2.0 * 86400000), 0, I32(2)},
      {{krtDateTime}, {krtTime}, Act::BestFit, F64(twoDaysAndAnHour), 0, I32(3600000)},
      {{krtDateTime}, {krtTime}, Act::Fail, F64(twoDaysAndAnHour), kMisfit, ""},
      {{krtDateTime}, {krtTime}, Act::Null, F64(45296000), 0, I32(45296000)},
      {{krtDateTime}, {krtTime}, Act::BestFit, F64(45296000), 0, I32(45296000)},
      // The check routine works on the quotient rounded to double precision.
      {{krtDateTime}, {krtTime}, Act::BestFit, F64(3600000), 0, I32(3600000)},
      {{krtDateTime}, {krtTime}, Act::Fail, F64(3600000), 0, I32(3599999)},
      {{krtDateTime}, {krtDateTime}, Act::Fail, F64(-5.25), 0, F64(-5.25)},
      {{krtDate}, {krtDateTime}, Act::Fail, I32(730120), 0, F64(63082368000000.0)},
      {{krtDate}, {krtDate}, Act::Fail, I32(730120), 0, I32(730120)},
      {{krtTime}, {krtDateTime}, Act::BestFit, I32(45296000), 0, F64(45296000.0)},
      // Served only under best fit: the target keeps what it held.
      {{krtTime}, {krtDate}, Act::BestFit, I32(45296000), 0, std::string(4, kFill)},
      {{krtDate}, {krtTime}, Act::BestFit, I32(730120), 0, std::string(4, kFill)},
      {{krtDate},
       {krtByteArray, 8},
       Act::Fail,
       I32(730120),
       0,
       I32(730120) + std::string(4, kFill)},
      {{krtDateTime}, {krtByteArray, 8}, Act::Fail, F64(1.5), 0, F64(1.5)},
  });
  EXPECT_FALSE(HasConverter({krtTime}, {krtDateTime}, Act::Fail));
  EXPECT_FALSE(HasConverter({krtTime}, {krtDate}, Act::None));
  EXPECT_FALSE(HasConverter({krtDate}, {krtTime}, Act::Null));
  EXPECT_FALSE(HasConverter({krtDate}, {krtByteArray, 4}, Act::BestFit));
  EXPECT_FALSE(HasConverter({krtDate}, {krtInt32}, Act::BestFit));
}

TEST_F(TemporalMappers, TextsInTheTargetsLocale) {
  const double noon = static_cast<double>(kDay20200102) * 86400000 + 43200000;
  RunCases({
      {{krtDate}, {krtNullString, 20}, Act::Fail, I32(kDay20200102), 0, NS("1/2/2020")},
      {{krtDate},
       {krtNullString, 20, 0, 0x0407},
       Act::Fail,
       I32(kDay20200102),
       0,
       NS("02.01.2020")},
      {{krtTime}, {krtShortString, 20}, Act::Fail, I32(45296000), 0, SS("12:34:56 PM")},
      {{krtDateTime}, {krtWideString, 30}, Act::Fail, F64(noon), 0, WS(u"1/2/2020 12:00:00 PM")},
      // No time at exactly midnight.
      {{krtDateTime},
       {krtNullString, 30},
       Act::Fail,
       F64(kDay20200102 * 86400000.0),
       0,
       NS("1/2/2020")},
      // A text longer than the target is refused unless the action is best fit.
      {{krtDate}, {krtNullString, 8}, Act::Fail, I32(kDay20200102), 0, NS("1/2/2020")},
      {{krtDate}, {krtNullString, 8}, Act::Fail, I32(kDay20201225), kMisfit, ""},
      {{krtDate}, {krtNullString, 8}, Act::BestFit, I32(kDay20201225), 0, NS("12/25/20")},
      // A units count equal to the text's length holds the whole text.
      {{krtTime}, {krtWideString, 11}, Act::Fail, I32(45296000), 0, WS(u"12:34:56 PM")},
      // A stored value that is no date has no text.
      {{krtDate}, {krtNullString, 20}, Act::BestFit, I32(0), kMisfit, ""},
      {{krtTime}, {krtNullString, 20}, Act::Fail, I32(86400000), kMisfit, ""},
  });
}

// A mapper made at a time whose own text is short still refuses a longer value under the
// fail and null actions: the value's text decides, not the clock's.
TEST(TemporalMapperTexts, TheValuesOwnTextDecides) {
  rtl::TManualClock clock(rtl::EncodeDate(2020, 1, 2) + 9.0 / 24);  // "1/2/2020 9:00:00 AM"
  rtl::TClockOverride override(clock);
  const double christmasNoon = static_cast<double>(kDay20201225) * 86400000 + 43200000;
  RunCases({
      {{krtDate}, {krtNullString, 8}, Act::Fail, I32(kDay20201225), kMisfit, ""},
      {{krtDate}, {krtNullString, 8}, Act::Null, I32(kDay20201225), kMisfit, ""},
      {{krtDate}, {krtNullString, 8}, Act::BestFit, I32(kDay20201225), 0, NS("12/25/20")},
      {{krtTime}, {krtShortString, 10}, Act::Fail, I32(45296000), kMisfit, ""},
      {{krtTime}, {krtShortString, 10}, Act::BestFit, I32(45296000), 0, SS("12:34:56 P")},
      {{krtDateTime}, {krtWideString, 19}, Act::Fail, F64(christmasNoon), kMisfit, ""},
      {{krtDateTime},
       {krtWideString, 19},
       Act::BestFit,
       F64(christmasNoon),
       0,
       WS(u"12/25/2020 12:00:00")},
  });
}

TEST(GuidMapper, CopiesAndText) {
  const std::string guid = "\x67\x45\x23\x01\xAB\x89\xEF\xCD\x01\x23\x45\x67\x89\xAB\xCD\xEF";
  RunCases({
      {{krtGuid}, {krtGuid}, Act::Fail, guid, 0, guid},
      {{krtGuid}, {krtByteArray, 20}, Act::Fail, guid, 0, guid + std::string(4, kFill)},
      {{krtGuid},
       {krtShortString, 38},
       Act::Fail,
       guid,
       0,
       SS("{01234567-89AB-CDEF-0123-456789ABCDEF}")},
      {{krtGuid},
       {krtWideString, 40},
       Act::BestFit,
       guid,
       0,
       WS(u"{01234567-89AB-CDEF-0123-456789ABCDEF}")},
  });
  EXPECT_FALSE(HasConverter({krtGuid}, {krtShortString, 37}, Act::BestFit));
  EXPECT_FALSE(HasConverter({krtGuid}, {krtByteArray, 15}, Act::BestFit));
  EXPECT_FALSE(HasConverter({krtGuid}, {krtInt64}, Act::BestFit));
}

}  // namespace
