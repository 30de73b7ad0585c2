// Values and the printf-style formatter behind Log and Error.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ilog/ilog.h"

namespace ilog {

// The factories from here to List set the kind together with the one member that holds its data.
Value Value::Bool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}

Value Value::Int(int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
}

Value Value::Uint(uint64_t u) {
    Value v;
    v.kind_ = Kind::Uint;
    v.u_ = u;
    return v;
}

Value Value::Float(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.d_ = d;
    return v;
}

Value Value::Text(std::string s) {
    Value v;
    v.kind_ = Kind::Text;
    v.s_ = std::move(s);
    return v;
}

// Stored like Text, but the separate kind is what makes the verb %w accept it.
Value Value::ErrorText(std::string s) {
    Value v;
    v.kind_ = Kind::Error;
    v.s_ = std::move(s);
    return v;
}

Value Value::Duration(std::chrono::nanoseconds d) {
    Value v;
    v.kind_ = Kind::Duration;
    // Kept in the same member as an Int; render reads it with asInt to print plain nanoseconds for
    // %d.
    v.i_ = d.count();
    return v;
}

Value Value::List(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::List;
    v.list_ = std::move(items);
    return v;
}

namespace {

// Widths and precisions beyond this are refused rather than honoured, so that a broken format
// cannot make a single log entry allocate gigabytes.
constexpr int maxWidth = 1000000;

// One parsed directive: "%-8.3s" sets minus, width 8, precision 3 and verb "s".
struct Directive {
    bool minus = false;
    bool plus = false;
    bool zero = false;
    // Parsing leaves 0 when no width is given and -1 when it is too large; the padding functions
    // treat both as no width.
    int width = -1;
    // -1 means no limit, while "%.s" gives 0, which cuts a text to nothing.
    int precision = -1;
    // A view into the format string, valid only as long as that is; it spans several bytes when
    // the verb is not ASCII.
    std::string_view verb;
};

// Characters, not bytes, count for widths and precisions: the log texts are mostly Chinese.
size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) {
        // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts
        // characters: "é中" has 5 bytes and gives 2.
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// Cuts just before the first byte of the character after the last wanted one, so no character is
// split. A shorter text is returned whole.
std::string_view firstRunes(std::string_view s, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == count)
                return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

// A duration in its largest fitting units: "0s", "750ns", "1.5µs", "2.25ms", "1.5s", "3m0s",
// "1h2m3.5s".
std::string durationText(std::chrono::nanoseconds d) {
    const int64_t raw = d.count();
    // The negation is done in unsigned arithmetic because the magnitude of the smallest int64_t
    // does not fit in an int64_t.
    uint64_t u = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
    if (u == 0)
        return "0s";

    std::string rev;  // built from the end, like the digits of a number
    // Takes the given number of digits off the end of u and leaves the whole part there. Zeros are
    // dropped until the first other digit, so 1500 with precision 3 yields 0, 0, 5, of which only
    // "5." is written, and u becomes 1: "1.5µs" once reversed.
    auto fraction = [&](int precision) {
        bool print = false;
        for (int i = 0; i < precision; ++i) {
            const char digit = static_cast<char>('0' + u % 10);
            print = print || digit != '0';
            if (print)
                rev.push_back(digit);
            u /= 10;
        }
        if (print)
            rev.push_back('.');
    };
    // The body runs before the test, so a zero still writes its digit, as in "3m0s".
    auto integer = [&](uint64_t v) {
        do {
            rev.push_back(static_cast<char>('0' + v % 10));
            v /= 10;
        } while (v > 0);
    };

    if (u < 1000000000ULL) {
        int precision = 0;
        if (u < 1000ULL) {
            // Units go in backwards too, since the whole text is reversed at the end. Here
            // precision stays 0, and fraction writes nothing.
            rev = "sn";
        } else if (u < 1000000ULL) {
            rev = "s\xB5\xC2";  // "µs" reversed byte by byte
            precision = 3;
        } else {
            rev = "sm";
            precision = 6;
        }
        fraction(precision);
        integer(u);
    } else {
        rev = "s";
        // With 3723500000000 ns this writes the ".5" part and leaves 3723 seconds. Those split
        // into 3 seconds and 62 minutes, and the minutes into 2 and 1 hour: "1h2m3.5s".
        fraction(9);
        integer(u % 60);
        u /= 60;
        if (u > 0) {
            rev.push_back('m');
            integer(u % 60);
            u /= 60;
            if (u > 0) {
                rev.push_back('h');
                // Hours are the largest unit and are not reduced further: 50 hours read "50h0m0s".
                integer(u);
            }
        }
    }
    if (raw < 0)
        rev.push_back('-');
    return std::string(rev.rbegin(), rev.rend());
}

// The shortest text that reads back as the same number; exponent form below 1e-4 and from 1e+06
// on (1.5, 3, 123456, 1e+06, 1.5e-05).
std::string floatText(double d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision argument, to_chars picks the fewest digits that read back exactly. The
    // scientific form supplies digits and exponent for both layouts below.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (res.ec != std::errc())
        return "NaN";
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = sci.find('e');
    // The exponent carries its sign, as in "+06"; atoi accepts the plus, which from_chars would
    // refuse.
    const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (exp < -4 || exp >= 6)
        return std::string(sci);

    const bool negative = sci.front() == '-';
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    }
    std::string out = negative ? "-" : "";
    // For 1.5e-04 the digits are "15" and exp is -4, so three zeros follow "0." and the result is
    // "0.00015".
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
        return out;
    }
    // The number of digits before the point. 1.2e+03 has two digits for four places and is filled
    // up to "1200"; 1.25e+01 has three digits for two places and becomes "12.5".
    const size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
    } else {
        out += digits.substr(0, intLen);
        out += '.';
        out += digits.substr(intLen);
    }
    return out;
}

// Supplies the Go-style type name shown in the marks for unfit verbs and surplus arguments.
std::string typeName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "<nil>";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
            return "int";
        case Value::Kind::Uint:
            return "uint";
        case Value::Kind::Float:
            return "float64";
        case Value::Kind::Text:
            return "string";
        case Value::Kind::Error:
            return "error";
        case Value::Kind::Duration:
            return "time.Duration";
        case Value::Kind::List: {
            const auto& items = v.asList();
            // A list is named after its elements only if they all have the same type name: two
            // Ints give "[]int", while an empty list, a Null element or a mixture gives the
            // general name.
            if (items.empty() || items.front().kind() == Value::Kind::Null) {
                return "[]interface {}";
            }
            const std::string first = typeName(items.front());
            for (const auto& item : items) {
                if (item.kind() == Value::Kind::Null || typeName(item) != first) {
                    return "[]interface {}";
                }
            }
            return "[]" + first;
        }
    }
    return "?";
}

// Declared ahead because listText and defaultText call each other, which is how nested lists are
// printed.
std::string defaultText(const Value& v);

std::string listText(const Value& v) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v.asList()) {
        if (!first)
            out += ' ';
        first = false;
        out += defaultText(item);
    }
    out += ']';
    return out;
}

std::string defaultText(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "<nil>";
        case Value::Kind::Bool:
            return v.asBool() ? "true" : "false";
        case Value::Kind::Int:
            return std::to_string(v.asInt());
        case Value::Kind::Uint:
            return std::to_string(v.asUint());
        case Value::Kind::Float:
            return floatText(v.asFloat());
        case Value::Kind::Text:
        case Value::Kind::Error:
            return v.asText();
        case Value::Kind::Duration:
            return durationText(v.asDuration());
        case Value::Kind::List:
            return listText(v);
    }
    return {};
}

// "%!d(string=abc)": the verb does not fit the value.
void badVerb(std::string& out, const Value& v, std::string_view verb) {
    out += "%!";
    out += verb;
    out += '(';
    if (v.kind() == Value::Kind::Null) {
        out += "<nil>";
    } else {
        out += typeName(v);
        out += '=';
        out += defaultText(v);
    }
    out += ')';
}

void padText(std::string& out, std::string_view text, const Directive& directive) {
    if (directive.precision >= 0)
        text = firstRunes(text, static_cast<size_t>(directive.precision));
    const size_t len = directive.width > 0 ? runeCount(text) : 0;
    const size_t fill = directive.width > 0 && static_cast<size_t>(directive.width) > len
                            ? static_cast<size_t>(directive.width) - len
                            : 0;
    if (!directive.minus)
        out.append(fill, ' ');
    out += text;
    if (directive.minus)
        out.append(fill, ' ');
}

void padNumber(std::string& out, std::string text, const Directive& directive) {
    if (directive.plus && !text.empty() && text.front() != '-' && text.front() != '+') {
        text.insert(0, 1, '+');
    }
    if (directive.width <= 0 || static_cast<size_t>(directive.width) <= text.size()) {
        out += text;
        return;
    }
    const size_t fill = static_cast<size_t>(directive.width) - text.size();
    const size_t signLen = (text.front() == '-' || text.front() == '+') ? 1 : 0;
    const bool digitFollows = text.size() > signLen && text[signLen] >= '0' && text[signLen] <= '9';
    if (directive.minus) {
        text.append(fill, ' ');
    } else if (directive.zero && digitFollows) {
        text.insert(signLen, fill, '0');
    } else {
        text.insert(0, fill, ' ');
    }
    out += text;
}

// Appends v as the directive asks. Texts are appended from the value itself, without a copy of
// their own: a list of 50 account names is formatted on every incoming text.
void render(std::string& out, const Value& v, const Directive& directive) {
    if (v.kind() == Value::Kind::List) {
        out += '[';
        bool first = true;
        for (const auto& item : v.asList()) {
            if (!first)
                out += ' ';
            first = false;
            render(out, item, directive);
        }
        out += ']';
        return;
    }
    const std::string_view verb = directive.verb;
    const auto kind = v.kind();
    const bool isNumber =
        kind == Value::Kind::Int || kind == Value::Kind::Uint || kind == Value::Kind::Float;
    const bool isText = kind == Value::Kind::Text || kind == Value::Kind::Error;
    if (verb == "v") {
        if (isNumber)
            return padNumber(out, defaultText(v), directive);
        if (isText)
            return padText(out, v.asText(), directive);
        return padText(out, defaultText(v), directive);
    }
    if (verb == "s") {
        if (isText)
            return padText(out, v.asText(), directive);
        if (kind == Value::Kind::Duration)
            return padText(out, defaultText(v), directive);
        return badVerb(out, v, verb);
    }
    if (verb == "d") {
        if (kind == Value::Kind::Int || kind == Value::Kind::Uint) {
            return padNumber(out, defaultText(v), directive);
        }
        if (kind == Value::Kind::Duration)
            return padNumber(out, std::to_string(v.asInt()), directive);
        return badVerb(out, v, verb);
    }
    if (verb == "w") {
        if (kind == Value::Kind::Error)
            return padText(out, v.asText(), directive);
        return badVerb(out, v, verb);
    }
    if (verb == "t") {
        if (kind == Value::Kind::Bool)
            return padText(out, defaultText(v), directive);
        return badVerb(out, v, verb);
    }
    return badVerb(out, v, verb);
}

// Length of the UTF-8 sequence that starts with c, so that "%中" names one whole verb.
size_t sequenceLength(unsigned char c) {
    if (c >= 0xF0 && c < 0xF8)
        return 4;
    if (c >= 0xE0)
        return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0)
        return 2;
    return 1;
}

// Reads a decimal number at format[i...]; false when it is too large to honour.
bool readNumber(std::string_view format, size_t& i, int& out) {
    int64_t n = 0;
    bool tooLarge = false;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Adding up stops once the limit is passed, so a digit string of any length cannot
        // overflow n.
        if (!tooLarge) {
            n = n * 10 + (format[i] - '0');
            if (n > maxWidth)
                tooLarge = true;
        }
        ++i;
    }
    out = tooLarge ? -1 : static_cast<int>(n);
    return !tooLarge;
}

}  // namespace

std::string ValueText(const Value& v) {
    return defaultText(v);
}

std::string Sprintf(std::string_view format, const std::vector<Value>& args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;  // the next argument to use
    size_t i = 0;
    while (i < format.size()) {
        const size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        i = pct + 1;

        Directive directive;
        for (; i < format.size(); ++i) {
            const char c = format[i];
            if (c == '-') {
                directive.minus = true;
            } else if (c == '+') {
                directive.plus = true;
            } else if (c == '0') {
                directive.zero = true;
            } else if (c != '#' && c != ' ') {
                break;
            }
        }
        if (!readNumber(format, i, directive.width))
            out += "%!(BADWIDTH)";
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (!readNumber(format, i, directive.precision))
                out += "%!(BADPREC)";
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const size_t len =
            std::min(sequenceLength(static_cast<unsigned char>(format[i])), format.size() - i);
        directive.verb = format.substr(i, len);
        i += len;

        if (directive.verb == "%") {
            out += '%';
        } else if (next >= args.size()) {
            out += "%!";
            out += directive.verb;
            out += "(MISSING)";
        } else {
            render(out, args[next++], directive);
        }
    }
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next)
                out += ", ";
            const Value& v = args[k];
            if (v.kind() == Value::Kind::Null) {
                out += "<nil>";
            } else {
                out += typeName(v);
                out += '=';
                out += defaultText(v);
            }
        }
        out += ')';
    }
    return out;
}

}  // namespace ilog
