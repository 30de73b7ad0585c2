// A date-time value as the service passes it around: the instant, to the nanosecond, and the UTC
// offset it was written with. Two text forms: RFC 3339 for JSON and the store's own form for the
// database (see SqlText).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace itypes {

// A date-time: the instant and the UTC offset it was written with.
struct DateTime {
    std::chrono::sys_seconds Seconds{};  // the instant's whole seconds, UTC
    int32_t Nanosecond = 0;              // the fraction of the second, 0 to 999999999
    std::chrono::minutes Offset{0};      // the offset from UTC it was written with; east positive

    // Year 1, January 1, 00:00:00 UTC: what the store reads for a time text it cannot make out.
    static DateTime Zero();
    // True for the zero instant, whatever its offset.
    bool IsZero() const;

    // The instant as seen in the machine's local zone (its offset at that instant).
    static DateTime FromLocal(std::chrono::system_clock::time_point at);
    // The same for a count of seconds since the Unix epoch, as the network gives its times. Any
    // count is taken: a system_clock time point counts nanoseconds and cannot hold an instant
    // after the year 2262 or before 1677, which a message's timestamp may name.
    static DateTime FromUnixSeconds(int64_t seconds);

    // The RFC 3339 text in the offset it was written with: fraction without trailing zeros (none
    // when zero), "Z" for a zero offset.
    std::string String() const;
    // Appends the text of String() to out.
    void AppendString(std::string& out) const;

    // The store's text form: "YYYY-MM-DD HH:MM:SS[.fraction]+hh:mm" in the offset it was written
    // with, fraction as in String(), "+00:00" for a zero offset (never "Z"). Texts of the same
    // offset order chronologically, which the store's ORDER BY on time columns relies on.
    std::string SqlText() const;

    bool operator==(const DateTime&) const = default;
};

// JSON form (nlohmann, json or ordered_json): the String() text.
template <class BasicJsonType>
requires requires(BasicJsonType& j, std::string s) {
    j = s;
}
void to_json(BasicJsonType& j, const DateTime& t) {
    j = t.String();
}

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; "T" and "Z" may be lower case and
// fraction digits finer than a nanosecond are dropped. Every part is range-checked (the day against
// its month, no leap second); anything else gives none.
std::optional<DateTime> ParseRFC3339(std::string_view text);

// Reads a time text as the store keeps it. One trailing "Z" is removed, then these forms are tried
// in order, the first that fits wins:
//   "YYYY-MM-DD HH:MM:SS[.fraction]+hh:mm" (or -hh:mm), the same with "T" for the blank,
//   both without the offset, both down to the minute ("YYYY-MM-DD HH:MM"), the date alone.
// (A form with the fraction includes the one with whole seconds only.) A text without an offset
// is UTC. Fraction digits finer than a nanosecond are dropped; every part is range-checked.
// A text that fits none gives none; the store turns that into DateTime::Zero().
std::optional<DateTime> ParseSqlTime(std::string_view text);

}  // namespace itypes
