#include "itypes/params.h"

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "iutils/text.h"

namespace itypes {

namespace {

using Json = nlohmann::ordered_json;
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

std::string typeError(std::string_view field, std::string_view expected, const Json& value) {
    return "field " + std::string(field) + ": expected " + std::string(expected) + ", got " +
           value.type_name();
}

std::expected<void, std::string> assign(std::string_view field, std::string* target,
                                        const Json& value) {
    if (!value.is_string())
        return std::unexpected(typeError(field, "a string", value));
    *target = value.get<std::string>();
    return {};
}

std::expected<void, std::string> assign(std::string_view field, int64_t* target,
                                        const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        *target = value.get<int64_t>();
        return {};
    }
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::unexpected("field " + std::string(field) +
                                   ": the number is out of range of a 64-bit integer");
        }
        *target = static_cast<int64_t>(u);
        return {};
    }
    if (value.is_number_float()) {
        return std::unexpected("field " + std::string(field) +
                               ": expected an integer, got a number with a fraction or exponent");
    }
    return std::unexpected(typeError(field, "an integer", value));
}

std::expected<void, std::string> assign(std::string_view field, std::optional<DateTime>* target,
                                        const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(typeError(field, "an RFC 3339 date-time text", value));
    }
    auto parsed = ParseRFC3339(value.get_ref<const std::string&>());
    if (!parsed) {
        return std::unexpected("field " + std::string(field) +
                               ": the text is not an RFC 3339 date-time");
    }
    *target = *parsed;
    return {};
}

}  // namespace

std::optional<DateTime> ParseRFC3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s)
        return std::nullopt;
    year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                        day(static_cast<unsigned>(*d))};
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;

    std::size_t pos = 19;
    int32_t nanos = 0;
    if (text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int32_t scale = 100000000;
        // Digits finer than a nanosecond are read and dropped.
        while (pos < text.size() && isDigit(text[pos])) {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }

    minutes offset{0};
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
        if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        offset = hours(*oh) + minutes(*om);
        if (text[pos] == '-')
            offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    DateTime out;
    out.Seconds = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
    out.Nanosecond = nanos;
    out.Offset = offset;
    return out;
}

std::string DateTime::String() const {
    auto local = Seconds + Offset;
    auto day = floor<days>(local);
    year_month_day date(day);
    hh_mm_ss<seconds> time(local - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string out = buf;
    if (Nanosecond != 0) {
        std::snprintf(buf, sizeof buf, ".%09d", Nanosecond);
        std::string fraction = buf;
        while (fraction.back() == '0')
            fraction.pop_back();
        out += fraction;
    }
    if (Offset == minutes(0))
        return out + "Z";
    auto magnitude = Offset < minutes(0) ? -Offset : Offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", Offset < minutes(0) ? '-' : '+',
                  static_cast<int>(magnitude.count() / 60),
                  static_cast<int>(magnitude.count() % 60));
    return out + buf;
}

namespace detail {

std::expected<void, std::string> BindSlots(std::string_view body, std::span<const Slot> slots) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return std::unexpected("the request body is empty");
    }
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (const Json::parse_error& e) {
        // nlohmann's own message quotes the text it read last, which may be part of a secret.
        return std::unexpected("the request body is not valid JSON (syntax error at byte " +
                               std::to_string(e.byte) + ")");
    }
    if (!doc.is_object()) {
        return std::unexpected(std::string("the request body must be a JSON object, got ") +
                               doc.type_name());
    }
    for (const auto& [name, value] : doc.items()) {
        if (value.is_null())
            continue;
        for (const auto& slot : slots) {
            if (!iutils::EqualFold(name, slot.Name))
                continue;
            auto bound = std::visit([&](auto* target) { return assign(slot.Name, target, value); },
                                    slot.Target);
            if (!bound)
                return bound;
            break;
        }
    }
    return {};
}

}  // namespace detail

}  // namespace itypes
