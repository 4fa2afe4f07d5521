// Reading and writing points in time as ISO-8601 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "base/clock.h"

namespace zelvon {

// Reads an ISO-8601 date or date-time leniently:
//   a date alone ("2024-03-05"), or a date, a blank or "T", and a time of hours, hours and minutes, or hours,
//   minutes and seconds ("2024-03-05T07", "2024-03-05 07:08", "2024-03-05T07:08:09"),
//   seconds with a fraction after "." or "," (digits past the sixth are dropped),
//   "Z"/"z" or a numeric offset ("+02", "+0200", "+02:00"), optionally after one blank.
// The compact forms without "-" and ":" ("20240305T070809") and years with a sign or five or six digits are
// read too. A text without "Z" or an offset is a local time of this computer. Anything else, a value out of
// range (month 13, 31 April, minute 60, ...) or a year outside -32767..32767 gives nothing.
std::optional<TimePoint> parseIsoTime(std::string_view text);
std::optional<TimePoint> parseIsoTime(const QString& text);

// The time in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ", with three more digits of microseconds after the
// milliseconds only when they are not zero ("2024-03-05T07:08:09.123456Z"). Years before 1 are written with a
// "-" ("-0001-..."), years outside -9999..9999 with a sign and six digits ("+012345-..."). A time outside the
// years -32767..32767 is written as the nearest end of that range.
std::string formatIsoUtc(TimePoint time);
QString formatIsoUtcText(TimePoint time);

} // namespace zelvon
