/*
 * Converts between calendar fields, ASN.1 time text and a floating-point day count. The text
 * readers first measure the leading run of digits to learn which fields are present, then parse
 * the zone suffix, cut out the fixed-width numbers and pass them to Assemble. Range checks sit in
 * TryEncodeDate and TryEncodeTime, and the throwing encoders wrap these. The clock functions go
 * through Unix milliseconds or the C library's local time, and DecodeDateTime turns a value back
 * into fields.
 */
#include "security/base/SBTimeUtils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace selvaro {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDay = 25569;  // 1 January 1970 in days since 30 December 1899

// Days since 1 January 1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day falls at the end of the year and month lengths
  // follow one formula. January and February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 moves day zero to 1 January 1970. For that
  // date y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras. Day 0 gives doe
// 135080, yoe 369, doy 306 and mp 10, which is 1 January; the year then gains one for January and
// February, giving 1970.
void CivilFromDays(int64_t z, int32_t& y, int32_t& m, int32_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int32_t>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1 to 12, as it indexes the table unchecked.
int32_t DaysInMonth(int32_t y, int32_t m) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

TElDateTime FromUnixMs(int64_t ms) { return static_cast<double>(ms) / kMsPerDay + kUnixEpochDay; }

[[noreturn]] void DateError() { throw EConvertError(SInvalidDateEncode); }
[[noreturn]] void TimeError() { throw EConvertError(SInvalidTimeEncode); }

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The caller must have checked that the range lies inside s and holds only digits; neither is
// tested here. Callers ask for at most four digits, so the result cannot overflow.
int32_t Number(UStringView s, size_t pos, size_t len) {
  int32_t v = 0;
  for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - u'0');
  return v;
}

size_t LeadingDigits(UStringView s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return n;
}

// The zone suffix from pos: nothing, "Z", or a sign with hhmm (or just hh where minutesOptional).
// Returns the offset in minutes east of UTC.
int32_t ParseZone(UStringView s, size_t pos, bool minutesOptional) {
  if (pos == s.size()) return 0;
  if (s[pos] == u'Z' && pos + 1 == s.size()) return 0;
  if (s[pos] != u'+' && s[pos] != u'-') TimeError();
  const size_t digits = s.size() - pos - 1;
  // The digits must reach the end of the text, so anything trailing the offset is rejected.
  // "+0530" gives 330 and "-0800" gives -480; "-08" gives the same only where minutesOptional is
  // set.
  if (LeadingDigits(s.substr(pos + 1)) != digits || !(digits == 4 || (minutesOptional && digits == 2))) TimeError();
  const int32_t hh = Number(s, pos + 1, 2);
  const int32_t mm = digits == 4 ? Number(s, pos + 3, 2) : 0;
  if (hh > 23 || mm > 59) TimeError();
  const int32_t minutes = hh * 60 + mm;
  return s[pos] == u'-' ? -minutes : minutes;
}

// The UTC value of the fields read in a zone that is zoneMinutes east of UTC.
TElDateTime Assemble(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                     int32_t ms, int32_t zoneMinutes) {
  const TElDateTime date = EncodeDate(year, month, day);
  const TElDateTime time = EncodeTime(hour, minute, second, ms);
  // East of UTC is ahead of it, so the offset is subtracted, and this may cross midnight: 00:30 on
  // 1 January 2024 at +0100 becomes 23:30 on 31 December 2023.
  return date + time - static_cast<double>(zoneMinutes) / 1440.0;
}

// Flooring, not truncating, keeps the time part from going negative: -0.25 splits into day -1 and
// time 0.75, in line with DecodeDateTime.
TElDateTime DatePart(TElDateTime v) { return std::floor(v); }
TElDateTime TimePart(TElDateTime v) { return v - std::floor(v); }

}  // namespace

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TElDateTime& result) {
  // The month test has to come before DaysInMonth, which relies on it. On failure result is left
  // untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  result = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochDay);
  return true;
}

bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond, TElDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  // The largest sum, 23:59:59.999, is 86399999 and fits in 32 bits, so the fraction stays below 1.
  // 06:00 gives 21600000 / 86400000 = 0.25.
  result = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) / kMsPerDay;
  return true;
}

TElDateTime EncodeDate(int32_t year, int32_t month, int32_t day) {
  TElDateTime r;
  if (!TryEncodeDate(year, month, day, r)) DateError();
  return r;
}

TElDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond) {
  TElDateTime r;
  if (!TryEncodeTime(hour, minute, second, millisecond, r)) TimeError();
  return r;
}

TElDateTimeParts DecodeDateTime(TElDateTime value) {
  // The whole value is rounded before it is split, so a time within half a millisecond of midnight
  // carries into the next day instead of producing an hour of 24.
  const auto ms = static_cast<int64_t>(std::llround(value * kMsPerDay));
  int64_t day = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  // Integer division truncates toward zero, so values before the base date need a borrow. -0.25
  // gives day 0 and rest -21600000, corrected to day -1 and 64800000, which is 18:00 on 29
  // December 1899.
  if (rest < 0) {
    rest += kMsPerDay;
    --day;
  }
  TElDateTimeParts p;
  CivilFromDays(day - kUnixEpochDay, p.Year, p.Month, p.Day);
  p.Millisecond = static_cast<int32_t>(rest % 1000);
  rest /= 1000;
  p.Second = static_cast<int32_t>(rest % 60);
  rest /= 60;
  p.Minute = static_cast<int32_t>(rest % 60);
  p.Hour = static_cast<int32_t>(rest / 60);
  return p;
}

// Tests the character set only, not the layout: "Z12Z" passes too.
bool StrHasOnlyDigitsAndZ(UStringView s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (!IsDigit(c) && c != u'Z') return false;
  return true;
}

TElDateTime UTCTimeToDateTime(UStringView s, bool fourDigitYear) {
  if (s.empty()) return 0.0;
  // A four-digit year moves each later field two places to the right; k carries that shift.
  const size_t k = fourDigitYear ? 2 : 0;
  const size_t digits = LeadingDigits(s);
  // Only complete layouts pass, with or without seconds, so the fixed offsets used below stay
  // inside the text.
  if (digits != 10 + k && digits != 12 + k) DateError();
  const int32_t zone = ParseZone(s, digits, false);
  int32_t year = Number(s, 0, 2 + k);
  // 49 becomes 2049 and 50 becomes 1950.
  if (!fourDigitYear) year += year < 50 ? 2000 : 1900;
  const int32_t month = Number(s, 2 + k, 2);
  const int32_t day = Number(s, 4 + k, 2);
  const int32_t hour = Number(s, 6 + k, 2);
  const int32_t minute = Number(s, 8 + k, 2);
  const int32_t second = digits == 12 + k ? Number(s, 10 + k, 2) : 0;
  return Assemble(year, month, day, hour, minute, second, 0, zone);
}

// The split follows the zone correction, so this is the UTC day, which can differ from the day
// written in the text.
TElDateTime UTCTimeToDate(UStringView s, bool fourDigitYear) { return DatePart(UTCTimeToDateTime(s, fourDigitYear)); }
TElDateTime UTCTimeToTime(UStringView s, bool fourDigitYear) { return TimePart(UTCTimeToDateTime(s, fourDigitYear)); }

TElDateTime GeneralizedTimeToDateTime(UStringView s) {
  if (s.empty()) return 0.0;
  const size_t digits = LeadingDigits(s);
  if (digits != 10 && digits != 12 && digits != 14) DateError();
  size_t pos = digits;
  int32_t ms = 0;
  if (pos < s.size() && (s[pos] == u'.' || s[pos] == u',')) {
    // A fraction only after the seconds; read to the millisecond, further digits dropped.
    const size_t fraction = LeadingDigits(s.substr(pos + 1));
    if (digits != 14 || fraction == 0) TimeError();
    // Pads a short fraction with zeros: ".5" gives 500, and ".1239" gives 123.
    for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction ? s[pos + 1 + i] - u'0' : 0);
    pos += 1 + fraction;
  }
  // pos is now past any fraction. Unlike the UTCTime reader, this one accepts an offset of hours
  // alone.
  const int32_t zone = ParseZone(s, pos, true);
  const int32_t minute = digits >= 12 ? Number(s, 10, 2) : 0;
  const int32_t second = digits == 14 ? Number(s, 12, 2) : 0;
  return Assemble(Number(s, 0, 4), Number(s, 4, 2), Number(s, 6, 2), Number(s, 8, 2), minute, second, ms, zone);
}

TElDateTime GeneralizedTimeToDate(UStringView s) { return DatePart(GeneralizedTimeToDateTime(s)); }
TElDateTime GeneralizedTimeToTime(UStringView s) { return TimePart(GeneralizedTimeToDateTime(s)); }

TElDateTime LocalTimeToUTCTime(TElDateTime t) {
  const TElDateTimeParts p = DecodeDateTime(t);
  std::tm local{};
  local.tm_year = p.Year - 1900;
  local.tm_mon = p.Month - 1;
  local.tm_mday = p.Day;
  local.tm_hour = p.Hour;
  local.tm_min = p.Minute;
  local.tm_sec = p.Second;
  local.tm_isdst = -1;  // the zone's rules for that date decide
  std::tm probe = local;
  const std::time_t secs = std::mktime(&probe);
  if (secs == static_cast<std::time_t>(-1)) return t;  // outside what the system can convert
  // std::tm has no field for milliseconds, so they are added back after the conversion.
  return FromUnixMs(static_cast<int64_t>(secs) * 1000 + p.Millisecond);
}

TElDateTime UTCNow() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return FromUnixMs(ms);
}

TElDateTime Now() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds both come from this one clock reading, so they cannot disagree across
  // a second boundary.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_sec may be 60 in a leap second, which EncodeTime would refuse, so it is capped at 59.
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), static_cast<int32_t>(ms % 1000));
}

}  // namespace selvaro
