#include "itypes/dateTime.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace itypes {

namespace {

using namespace std::chrono;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of the n decimal digits at text[pos...]; none if any of them is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
    if (pos + n > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY-MM-DD" at the start of text, range-checked.
std::optional<sys_days> readDate(std::string_view text) {
    if (text.size() < 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !mo || !d)
        return std::nullopt;
    year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                        day(static_cast<unsigned>(*d))};
    if (!date.ok())
        return std::nullopt;
    return sys_days(date);
}

// "HH:MM" at text[pos...], range-checked.
std::optional<minutes> readHourMinute(std::string_view text, std::size_t pos) {
    auto h = digits(text, pos, 2), mi = digits(text, pos + 3, 2);
    if (!h || !mi || pos + 2 >= text.size() || text[pos + 2] != ':' || *h > 23 || *mi > 59)
        return std::nullopt;
    return hours(*h) + minutes(*mi);
}

// ":SS" at text[pos...], range-checked (no leap second).
std::optional<seconds> readSeconds(std::string_view text, std::size_t pos) {
    auto s = digits(text, pos + 1, 2);
    if (!s || text[pos] != ':' || *s > 59)
        return std::nullopt;
    return seconds(*s);
}

// ".digits" at text[pos...]: the nanoseconds, pos moved past the digits. No fraction (nothing but
// the end or an offset follows) is 0 with pos unchanged; a point without digits is none.
std::optional<int32_t> readFraction(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || text[pos] != '.')
        return 0;
    std::size_t start = ++pos;
    int32_t nanos = 0;
    int32_t scale = 100000000;
    // Digits finer than a nanosecond are read and dropped.
    while (pos < text.size() && isDigit(text[pos])) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
    if (pos == start)
        return std::nullopt;
    return nanos;
}

// "+hh:mm" or "-hh:mm" filling text[pos...] exactly.
std::optional<minutes> readOffset(std::string_view text, std::size_t pos) {
    if (text.size() != pos + 6 || (text[pos] != '+' && text[pos] != '-'))
        return std::nullopt;
    auto value = readHourMinute(text, pos + 1);
    if (!value)
        return std::nullopt;
    return text[pos] == '-' ? -*value : *value;
}

// Appends value with exactly width digits, zero-padded; value has at most width digits.
void appendDigits(std::string& out, int value, int width) {
    char buf[10];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

// Times are written for every chat and message the front end lists, so the common ranges are
// written digit by digit into one text; what lies outside them takes printf's road, whose text
// they match.
void appendOffset(std::string& out, minutes offset) {
    auto magnitude = offset < minutes(0) ? -offset : offset;
    const auto hours = static_cast<int>(magnitude.count() / 60);
    const auto mins = static_cast<int>(magnitude.count() % 60);
    if (hours > 99) {
        char buf[16];
        out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%c%02d:%02d",
                                                               offset < minutes(0) ? '-' : '+',
                                                               hours, mins)));
        return;
    }
    out += offset < minutes(0) ? '-' : '+';
    appendDigits(out, hours, 2);
    out += ':';
    appendDigits(out, mins, 2);
}

// Date, separator, time and fraction in the written offset; separator 'T' or ' '.
void appendWall(std::string& out, const DateTime& t, char separator) {
    auto local = t.Seconds + t.Offset;
    auto day = floor<days>(local);
    year_month_day date(day);
    hh_mm_ss<seconds> time(local - day);
    const int y = static_cast<int>(date.year());
    if (y >= 0 && y <= 9999) {
        appendDigits(out, y, 4);
    } else {
        char buf[16];
        out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%04d", y)));
    }
    out += '-';
    appendDigits(out, static_cast<int>(static_cast<unsigned>(date.month())), 2);
    out += '-';
    appendDigits(out, static_cast<int>(static_cast<unsigned>(date.day())), 2);
    out += separator;
    appendDigits(out, static_cast<int>(time.hours().count()), 2);
    out += ':';
    appendDigits(out, static_cast<int>(time.minutes().count()), 2);
    out += ':';
    appendDigits(out, static_cast<int>(time.seconds().count()), 2);
    if (t.Nanosecond == 0)
        return;
    const std::size_t point = out.size();
    if (t.Nanosecond > 0 && t.Nanosecond < 1000000000) {
        out += '.';
        appendDigits(out, t.Nanosecond, 9);
    } else {
        char buf[24];
        out.append(buf,
                   static_cast<std::size_t>(std::snprintf(buf, sizeof buf, ".%09d", t.Nanosecond)));
    }
    while (out.size() > point && out.back() == '0')
        out.pop_back();
}

}  // namespace

DateTime DateTime::Zero() {
    DateTime t;
    t.Seconds = sys_days(year_month_day{year(1), January, day(1)});
    return t;
}

bool DateTime::IsZero() const {
    return Seconds == Zero().Seconds && Nanosecond == 0;
}

DateTime DateTime::FromLocal(system_clock::time_point at) {
    DateTime t = FromUnixSeconds(floor<seconds>(at).time_since_epoch().count());
    t.Nanosecond = static_cast<int32_t>(duration_cast<nanoseconds>(at - t.Seconds).count());
    return t;
}

DateTime DateTime::FromUnixSeconds(int64_t count) {
    DateTime t;
    t.Seconds = sys_seconds(seconds(count));
    // An instant too far off for the zone's rules (localtime_r fails) keeps offset 0.
    const std::time_t whole = static_cast<std::time_t>(count);
    std::tm tm{};
    if (localtime_r(&whole, &tm) != nullptr)
        t.Offset = duration_cast<minutes>(seconds(tm.tm_gmtoff));
    return t;
}

std::string DateTime::String() const {
    std::string out;
    out.reserve(40);
    AppendString(out);
    return out;
}

void DateTime::AppendString(std::string& out) const {
    appendWall(out, *this, 'T');
    if (Offset == minutes(0))
        out += 'Z';
    else
        appendOffset(out, Offset);
}

std::string DateTime::SqlText() const {
    std::string out;
    out.reserve(40);
    appendWall(out, *this, ' ');
    appendOffset(out, Offset);
    return out;
}

std::optional<DateTime> ParseRFC3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't'))
        return std::nullopt;
    auto date = readDate(text);
    auto hm = readHourMinute(text, 11);
    auto s = readSeconds(text, 16);
    if (!date || !hm || !s)
        return std::nullopt;

    std::size_t pos = 19;
    auto nanos = readFraction(text, pos);
    if (!nanos)
        return std::nullopt;

    minutes offset{0};
    if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        // UTC
    } else if (auto parsed = readOffset(text, pos)) {
        offset = *parsed;
    } else {
        return std::nullopt;
    }

    DateTime out;
    out.Seconds = *date + *hm + *s - offset;
    out.Nanosecond = *nanos;
    out.Offset = offset;
    return out;
}

std::optional<DateTime> ParseSqlTime(std::string_view text) {
    if (!text.empty() && text.back() == 'Z')
        text.remove_suffix(1);
    auto date = readDate(text);
    if (!date)
        return std::nullopt;
    DateTime out;
    if (text.size() == 10) {
        out.Seconds = *date;
        return out;
    }
    if (text[10] != ' ' && text[10] != 'T')
        return std::nullopt;
    auto hm = readHourMinute(text, 11);
    if (!hm)
        return std::nullopt;
    if (text.size() == 16) {
        out.Seconds = *date + *hm;
        return out;
    }
    auto s = readSeconds(text, 16);
    if (!s)
        return std::nullopt;
    std::size_t pos = 19;
    auto nanos = readFraction(text, pos);
    if (!nanos)
        return std::nullopt;
    minutes offset{0};
    if (pos != text.size()) {
        auto parsed = readOffset(text, pos);
        if (!parsed)
            return std::nullopt;
        offset = *parsed;
    }
    out.Seconds = *date + *hm + *s - offset;
    out.Nanosecond = *nanos;
    out.Offset = offset;
    return out;
}

}  // namespace itypes
