/*
 * Checks date and time encoding, the reading of UTCTime and GeneralizedTime texts, and the step
 * from local time to UTC. A TElDateTime counts days from 1899-12-30, with the time of day as the
 * fraction. Expected builds the reference values from <chrono>, and ExpectSameMoment compares them
 * with the results in whole milliseconds. The zone tests go through WithZone, which changes TZ for
 * the whole process, so nothing else may depend on the zone while they run.
 */
#include "security/base/SBTimeUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace selvaro {
namespace {

// The expected value computed independently with the standard calendar of <chrono>.
TElDateTime Expected(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{mo} / day{d}};
  // 25569 days lie between 1899-12-30 and 1970-01-01, where sys_days starts. So 1900-01-01, 25567
  // days before 1970, comes out as 2.
  const double days = static_cast<double>(date.time_since_epoch().count()) + 25569.0;
  return days + (((h * 60.0 + mi) * 60.0 + s) * 1000.0 + ms) / 86400000.0;
}

// Equal to the millisecond.
void ExpectSameMoment(TElDateTime actual, TElDateTime expected, const std::u16string& text) {
  // Fractions of a day are seldom exact in binary, so both sides are rounded to one of the day's
  // 86400000 milliseconds before the comparison.
  EXPECT_EQ(std::llround(actual * 86400000.0), std::llround(expected * 86400000.0))
      << std::string(text.begin(), text.end());
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  // The last value lies before day zero: 1899-12-29 06:00 is -1 + 0.25 = -0.75. Decoding must
  // round the day down, not toward zero, to get the 29th back.
  for (TElDateTime v : {Expected(2024, 2, 29, 23, 59, 59, 999), Expected(1, 1, 1), Expected(9999, 12, 31, 1, 2, 3, 4),
                        Expected(1899, 12, 29, 6)}) {
    const auto p = DecodeDateTime(v);
    ExpectSameMoment(EncodeDate(p.Year, p.Month, p.Day) + EncodeTime(p.Hour, p.Minute, p.Second, p.Millisecond), v,
                     u"roundtrip");
  }
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeDate(0, 1, 1), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
  EXPECT_THROW(EncodeTime(0, 0, 60, 0), EConvertError);
}

TEST(UTCTime, ReadsUtcAndAppliesOffsets) {
  struct Case {
    std::u16string text;
    bool fourDigits;
    TElDateTime expected;
  };
  // Two-digit years from 50 on belong to 1950 and later, those up to 49 to the 2000s. An offset is
  // taken off to reach UTC: midnight at +0130 is 22:30 the day before, here also in the year
  // before.
  const Case cases[] = {
      {u"491231235959Z", false, Expected(2049, 12, 31, 23, 59, 59)},
      {u"500101000000Z", false, Expected(1950, 1, 1)},
      {u"0101010000Z", false, Expected(2001, 1, 1)},  // no seconds
      {u"240229120000", false, Expected(2024, 2, 29, 12)},  // no zone: read as UTC
      {u"20240229120000Z", true, Expected(2024, 2, 29, 12)},
      {u"0101010000+0130", false, Expected(2000, 12, 31, 22, 30)},
      {u"991231230000-0100", false, Expected(2000, 1, 1, 0, 0)},
      {u"240615103000+0000", false, Expected(2024, 6, 15, 10, 30)},
  };
  for (const auto& c : cases) {
    const TElDateTime v = UTCTimeToDateTime(c.text, c.fourDigits);
    ExpectSameMoment(v, c.expected, c.text);
    // The date part is the value rounded down and the time part is the rest, both taken after the
    // offset is applied.
    ExpectSameMoment(UTCTimeToDate(c.text, c.fourDigits), std::floor(c.expected), c.text);
    ExpectSameMoment(UTCTimeToTime(c.text, c.fourDigits), c.expected - std::floor(c.expected), c.text);
  }
  EXPECT_EQ(UTCTimeToDateTime(u""), 0.0);
}

TEST(UTCTime, MalformedOrOutOfRangeFieldsRaise) {
  // An offset needs four digits, with hours below 24 and minutes below 60, so "+01" fails here
  // although GeneralizedTime takes an hour alone. "24O101" holds the letter O.
  for (const char16_t* text :
       {u"241301000000Z", u"240230000000Z", u"240101250000Z", u"240101006000Z", u"240101000060Z", u"2401010000Z1",
        u"24010100Z00", u"2401010000+01", u"2401010000+2400", u"2401010000+0160", u"2401010000+01a0",
        u"240101000000ZZ", u"24010100000", u"24O101000000Z", u"2401010000 Z", u"Z"}) {
    try {
      UTCTimeToDateTime(text);
      ADD_FAILURE() << std::string(text, text + std::char_traits<char16_t>::length(text));
    } catch (const EConvertError& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(msg == "Invalid argument to date encode" || msg == "Invalid argument to time encode") << msg;
    }
  }
}

TEST(GeneralizedTime, ReadsFractionsAndOffsets) {
  struct Case {
    std::u16string text;
    TElDateTime expected;
  };
  // Fraction digits are read by place, so ".1" is 100 ms, and digits past the third are cut:
  // ".987654" gives 987, not 988. Minutes and seconds may be absent.
  const Case cases[] = {
      {u"20240229120000.123Z", Expected(2024, 2, 29, 12, 0, 0, 123)},
      {u"20240229120000.1Z", Expected(2024, 2, 29, 12, 0, 0, 100)},
      {u"20240229120000.987654Z", Expected(2024, 2, 29, 12, 0, 0, 987)},
      {u"20240229120000Z", Expected(2024, 2, 29, 12)},
      {u"20240229120000", Expected(2024, 2, 29, 12)},
      {u"202402291200Z", Expected(2024, 2, 29, 12)},
      {u"2024022912Z", Expected(2024, 2, 29, 12)},
      {u"20240101003000+0100", Expected(2023, 12, 31, 23, 30)},
      {u"20231231220000-05", Expected(2024, 1, 1, 3)},
      {u"20240101000000.5-0030", Expected(2024, 1, 1, 0, 30, 0, 500)},
  };
  for (const auto& c : cases) {
    ExpectSameMoment(GeneralizedTimeToDateTime(c.text), c.expected, c.text);
    ExpectSameMoment(GeneralizedTimeToDate(c.text), std::floor(c.expected), c.text);
    ExpectSameMoment(GeneralizedTimeToTime(c.text), c.expected - std::floor(c.expected), c.text);
  }
  EXPECT_EQ(GeneralizedTimeToDateTime(u""), 0.0);
}

TEST(GeneralizedTime, MalformedOrOutOfRangeFieldsRaise) {
  // A fraction is refused after a bare hour, and so is a dot with no digits after it. At least the
  // hour must follow the date.
  for (const char16_t* text :
       {u"20240230120000Z", u"20241301120000Z", u"20240101246000Z", u"20240101240000Z", u"20240101006000Z",
        u"00000101000000Z", u"20240101", u"202401011Z", u"2024010112.5Z", u"20240101120000.Z",
        u"20240101120000+1", u"20240101120000+2500", u"20240101120000Zjunk", u"2024-01-01T12:00:00Z"}) {
    EXPECT_THROW(GeneralizedTimeToDateTime(text), EConvertError)
        << std::string(text, text + std::char_traits<char16_t>::length(text));
  }
}

TEST(DateTime, OnlyDigitsAndZ) {
  EXPECT_TRUE(StrHasOnlyDigitsAndZ(u"0101Z"));
  EXPECT_FALSE(StrHasOnlyDigitsAndZ(u""));
  EXPECT_FALSE(StrHasOnlyDigitsAndZ(u"0101+0100"));
  EXPECT_TRUE(DateTimeEquals(EmptyDateTime(), 0.0));
}

// Runs the body with the process's zone set to tz, restoring it afterwards.
template <class F>
void WithZone(const char* tz, F body) {
  // The value is copied because setenv may invalidate the pointer from getenv; old serves
  // afterwards only to tell whether TZ was set.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  body();
  // An unset TZ must be removed again, since an empty one would select UTC instead of the system's
  // zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DateTime, LocalTimeToUtcFollowsTheZoneRulesOfTheDate) {
  // A POSIX rule string, so no zone database is needed: UTC-5, daylight time UTC-4 in summer.
  WithZone("EST5EDT,M3.2.0,M11.1.0", [] {
    // Noon is 17:00 UTC in winter and 16:00 in summer, so the bias has to come from the date
    // converted, not from today. The 250 ms must survive the conversion.
    ExpectSameMoment(LocalTimeToUTCTime(Expected(2024, 1, 15, 12, 0, 0, 250)), Expected(2024, 1, 15, 17, 0, 0, 250),
                     u"winter");
    ExpectSameMoment(LocalTimeToUTCTime(Expected(2024, 7, 1, 12)), Expected(2024, 7, 1, 16), u"summer");
    ExpectSameMoment(LocalTimeToUTCTime(Expected(2024, 12, 31, 22)), Expected(2025, 1, 1, 3), u"year end");
  });
}

TEST(DateTime, UtcNowDiffersFromLocalByTheZoneBias) {
  // POSIX zone strings count hours west of UTC as positive, hence the minus for a zone to the
  // east.
  WithZone("XYZ-3", [] {  // three hours east of UTC all year
    const TElDateTime utc = UTCNow();
    const TElDateTime local = Now();
    // The difference is turned from days into hours, and one second is allowed because the clock
    // is read twice.
    EXPECT_NEAR((local - utc) * 24.0, 3.0, 1.0 / 3600.0);
  });
  const auto sysNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Compares with the system clock, which counts from 1970 in UTC, to within two seconds.
  EXPECT_NEAR(UTCNow(), sysNow / 86400000.0 + 25569.0, 2.0 / 86400.0);
}

}  // namespace
}  // namespace selvaro
