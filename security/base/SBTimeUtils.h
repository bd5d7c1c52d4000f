// Date-time values (days since 30 December 1899, time of day as the fraction) and the ASN.1
// UTCTime / GeneralizedTime readers that certificates use.
#pragma once

#include <cstdint>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// Messages of the EConvertError that a malformed or out-of-range field raises.
inline constexpr const char* SInvalidDateEncode = "Invalid argument to date encode";
inline constexpr const char* SInvalidTimeEncode = "Invalid argument to time encode";

// The date of year/month/day (year 1..9999); out of range: EConvertError SInvalidDateEncode.
TElDateTime EncodeDate(int32_t year, int32_t month, int32_t day);
// The fraction of a day; out of range: EConvertError SInvalidTimeEncode.
TElDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond);
bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TElDateTime& result);
bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond, TElDateTime& result);
struct TElDateTimeParts {
  int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};
// Splits a value into its fields, rounded to the millisecond.
TElDateTimeParts DecodeDateTime(TElDateTime value);

// ASN.1 UTCTime "YYMMDDhhmm[ss]" (with fourDigitYear "YYYYMMDDhhmm[ss]"), ending in "Z", in a
// "+hhmm"/"-hhmm" offset (applied: the result is UTC) or in nothing. A two-digit year below 50
// is 20yy, else 19yy. The empty text gives 0.0; anything malformed or out of range raises
// EConvertError.
TElDateTime UTCTimeToDateTime(UStringView s, bool fourDigitYear = false);
TElDateTime UTCTimeToDate(UStringView s, bool fourDigitYear = false);  // whole days of the above
TElDateTime UTCTimeToTime(UStringView s, bool fourDigitYear = false);  // its fraction
// ASN.1 GeneralizedTime "YYYYMMDDhh[mm[ss[.fff...]]]" ending in "Z", "+hh[mm]"/"-hh[mm]"
// (applied) or nothing. Fractions are read to the millisecond. Same failure rule.
TElDateTime GeneralizedTimeToDateTime(UStringView s);
TElDateTime GeneralizedTimeToDate(UStringView s);
TElDateTime GeneralizedTimeToTime(UStringView s);
// True when s is not empty and holds only the digits 0-9 and "Z".
bool StrHasOnlyDigitsAndZ(UStringView s);

// The UTC value of local date-time t, by the system's time-zone rules for that date.
TElDateTime LocalTimeToUTCTime(TElDateTime t);
// Now, in UTC, to the millisecond.
TElDateTime UTCNow();
// Now, in local time, to the millisecond.
TElDateTime Now();
inline TElDateTime EmptyDateTime() { return 0.0; }
inline bool DateTimeEquals(TElDateTime a, TElDateTime b) { return a == b; }

}  // namespace selvaro
