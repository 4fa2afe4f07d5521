/*
 * Converts between ISO-8601 text and points in time, both ways within the same span of years.
 * Reading goes in two stages: a scanner walks over the text and fills a set of calendar fields,
 * and only a text that reads to its very end is then checked for range and turned into an instant.
 * A text without a zone takes its offset from this computer's local time, so its result depends on
 * where it is read. Writing first clamps the time, then splits it into day and time of day in UTC.
 */
#include "core/records/time_format.h"

#include <algorithm>
#include <cstdio>

#include <QDateTime>
#include <date/date.h>

namespace zelvon {

namespace {

// The calendar covers the years -32767 to 32767; texts outside are refused and times outside are written as
// the nearest end of that range.
constexpr int minYear = -32767;
constexpr int maxYear = 32767;

TimePoint firstTime() {
    return date::sys_days(date::year{minYear} / date::January / 1);
}

TimePoint lastTime() {
    // The last microsecond of the final day: the start of the day after it, less one step. Both
    // ends of the range are therefore valid times.
    return date::sys_days(date::year{maxYear} / date::December / 31) + date::days(1) - Microseconds(1);
}

// Filled by parseAfterYear and checked by toTimePoint. Parts the text leaves out stay 0, so
// "2024-03-05T07" means 07:00:00.
struct Fields {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t micros = 0;
    bool hasZone = false;
    int offsetSeconds = 0; // east of UTC
};

class Scanner {
public:
    Scanner(std::string_view text, std::size_t pos)
        : _text(text)
        , _pos(pos) {}

    bool atEnd() const { return _pos == _text.size(); }
    std::size_t pos() const { return _pos; }
    void seek(std::size_t pos) { _pos = pos; }
    // At the end this gives '\0', which is none of the characters that take is called with here,
    // so optional separators can be tried without checking for the end first.
    char peek() const { return atEnd() ? '\0' : _text[_pos]; }
    bool take(char c) {
        if (peek() != c)
            return false;
        ++_pos;
        return true;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    // Reads exactly two digits.
    bool twoDigits(int& out) {
        // On failure neither the position nor `out` changes, which lets a caller try for minutes
        // or seconds and carry on without them.
        if (_pos + 2 > _text.size() || !isDigit(_text[_pos]) || !isDigit(_text[_pos + 1]))
            return false;
        out = (_text[_pos] - '0') * 10 + (_text[_pos + 1] - '0');
        _pos += 2;
        return true;
    }
    // Reads one or more digits; keeps the first six as microseconds (a missing digit counts as 0).
    bool fraction(std::int64_t& micros) {
        // ".5" reads 5 and is then multiplied by ten five times to 500000; ".1234567" stops adding
        // at 123456 but still steps over the 7, so that a zone can follow.
        std::size_t start = _pos;
        micros = 0;
        while (!atEnd() && isDigit(peek())) {
            if (_pos - start < 6)
                micros = micros * 10 + (peek() - '0');
            ++_pos;
        }
        const std::size_t count = _pos - start;
        for (std::size_t i = count; i < 6; ++i)
            micros *= 10;
        return count > 0;
    }

private:
    std::string_view _text;
    std::size_t _pos;
};

// Everything after the year: "-?MM-?DD", then an optional time and zone, then the end of the text.
bool parseAfterYear(Scanner& s, Fields& f) {
    int month = 0;
    int day = 0;
    s.take('-');
    if (!s.twoDigits(month))
        return false;
    s.take('-');
    if (!s.twoDigits(day))
        return false;
    f.month = static_cast<unsigned>(month);
    f.day = static_cast<unsigned>(day);
    if (s.atEnd())
        return true;
    if (!s.take('T') && !s.take(' '))
        return false;
    if (!s.twoDigits(f.hour))
        return false;
    // A separator belongs to the time only when digits follow it.
    std::size_t before = s.pos();
    // In "07-05:00" no minutes follow the hour, so the position returns to the "-" and the rest
    // reads as an offset. In "07:" it returns to the ":", which then fails as a zone.
    s.take(':');
    if (s.twoDigits(f.minute)) {
        before = s.pos();
        s.take(':');
        if (s.twoDigits(f.second)) {
            if (s.take('.') || s.take(',')) {
                if (!s.fraction(f.micros))
                    return false;
            }
        } else {
            s.seek(before);
        }
    } else {
        s.seek(before);
    }
    if (s.atEnd())
        return true;
    s.take(' ');
    if (s.take('Z') || s.take('z')) {
        f.hasZone = true;
        return s.atEnd();
    }
    int sign = 0;
    if (s.take('+'))
        sign = 1;
    else if (s.take('-'))
        sign = -1;
    else
        return false;
    int oh = 0;
    int om = 0;
    if (!s.twoDigits(oh))
        return false;
    // Offset minutes may be missing, but whatever follows the hours must be minutes. "-05:30"
    // gives -(5 * 3600 + 30 * 60) = -19800.
    if (!s.atEnd()) {
        s.take(':');
        if (!s.twoDigits(om))
            return false;
    }
    if (oh > 23 || om > 59)
        return false;
    f.hasZone = true;
    f.offsetSeconds = sign * (oh * 3600 + om * 60);
    return s.atEnd();
}

// Seconds east of UTC of this computer's local time at the wall-clock time given as if it were UTC.
std::int64_t localOffsetAtWallTime(std::int64_t wallSeconds) {
    auto offsetAt = [](std::int64_t utcSeconds) {
        return static_cast<std::int64_t>(QDateTime::fromSecsSinceEpoch(utcSeconds, Qt::LocalTime).offsetFromUtc());
    };
    // The first lookup treats the wall time as UTC and can land on the wrong side of a clock
    // change; the second asks at the corrected instant. With a change from +1 to +2 hours at 01:00
    // UTC, the wall time 01:30 first gives +2, then 23:30 UTC of the day before gives the right
    // +1.
    const std::int64_t first = offsetAt(wallSeconds);
    return offsetAt(wallSeconds - first);
}

std::optional<TimePoint> toTimePoint(const Fields& f) {
    if (f.year < minYear || f.year > maxYear)
        return std::nullopt;
    const date::year_month_day ymd{date::year{f.year}, date::month{f.month}, date::day{f.day}};
    // ok() refuses dates such as month 0 or 31 April. Second 60 is refused too, so a leap second
    // cannot be read.
    if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59)
        return std::nullopt;
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    const std::int64_t wall = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
    const std::int64_t offset = f.hasZone ? f.offsetSeconds : localOffsetAtWallTime(wall);
    // The offset is taken off because it counts east of UTC: 1970-01-02T01:00+02:00 has wall =
    // 90000 and offset = 7200, giving 82800, which is 23:00 on 1 January.
    const TimePoint time(Microseconds((wall - offset) * 1'000'000 + f.micros));
    // An offset can move a time at either end of the calendar beyond it.
    if (time < firstTime() || time > lastTime())
        return std::nullopt;
    return time;
}

} // namespace

std::optional<TimePoint> parseIsoTime(std::string_view text) {
    std::size_t signLength = 0;
    int sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        signLength = 1;
    }
    // The year takes four to six digits; like a backtracking pattern, the longest that lets the rest read wins.
    for (std::size_t yearLength = 6; yearLength >= 4; --yearLength) {
        if (text.size() < signLength + yearLength)
            continue;
        int year = 0;
        bool digits = true;
        for (std::size_t i = signLength; i < signLength + yearLength; ++i) {
            if (!Scanner::isDigit(text[i])) {
                digits = false;
                break;
            }
            year = year * 10 + (text[i] - '0');
        }
        if (!digits)
            continue;
        // Fresh fields for each length, as a failed try may have left a month or an hour behind.
        // For "20240305" six digits leave "05" and five leave "305", neither of which holds a
        // month and a day, so the year is 2024. The first length that reads is final, even when
        // toTimePoint then refuses the values.
        Fields fields;
        fields.year = sign * year;
        Scanner scanner(text, signLength + yearLength);
        if (parseAfterYear(scanner, fields))
            return toTimePoint(fields);
    }
    return std::nullopt;
}

std::optional<TimePoint> parseIsoTime(const QString& text) {
    // The view points into this string, which has to live until the parse returns.
    const std::string utf8 = text.toStdString();
    return parseIsoTime(std::string_view(utf8));
}

std::string formatIsoUtc(TimePoint time) {
    time = std::clamp(time, firstTime(), lastTime());
    // Rounds down, also before 1970: one microsecond before the epoch becomes 1969-12-31 with
    // 23:59:59.999999 as time of day, so the time of day is never negative.
    const auto dayPoint = date::floor<date::days>(time);
    const date::year_month_day ymd{dayPoint};
    const date::hh_mm_ss<Microseconds> tod{time - dayPoint};
    const int year = static_cast<int>(ymd.year());
    char yearText[16];
    if (year >= 0 && year <= 9999)
        std::snprintf(yearText, sizeof yearText, "%04d", year);
    else if (year < 0 && year >= -9999)
        std::snprintf(yearText, sizeof yearText, "-%04d", -year);
    else
        std::snprintf(yearText, sizeof yearText, "%c%06d", year < 0 ? '-' : '+', year < 0 ? -year : year);
    const auto micros = tod.subseconds().count();
    char rest[64];
    // 123000 microseconds are written as ".123" and 120 as ".000120"; parseIsoTime reads both back
    // without loss.
    if (micros % 1000 == 0)
        std::snprintf(rest, sizeof rest, "-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                      static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                      static_cast<int>(micros / 1000));
    else
        std::snprintf(rest, sizeof rest, "-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                      static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                      static_cast<int>(micros));
    return std::string(yearText) + rest;
}

QString formatIsoUtcText(TimePoint time) {
    return QString::fromStdString(formatIsoUtc(time));
}

} // namespace zelvon
