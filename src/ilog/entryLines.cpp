// Formatting of the logger's two lines, written straight into the line without a JSON tree.
#include "ilog/entryLines.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace ilog {

namespace {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    return "info";
}

constexpr char hexDigits[] = "0123456789abcdef";

// Which bytes a line may hold as they are: the lines are scanned a run of such bytes at a time.
struct PlainBytes {
    bool text[256] = {};    // a text value that holds only these needs no quotes
    bool quoted[256] = {};  // a quoted text value holds these unescaped
    bool json[256] = {};    // a JSON string holds these unescaped (bytes of 0x80 on are checked)
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x100; ++c) {
            const bool escaped = c == '"' || c == '\\';
            text[c] = c != ' ' && c != '=' && c != 0x7F && !escaped;
            quoted[c] = c != 0x7F && !escaped;
            json[c] = c < 0x80 && c != '<' && c != '>' && c != '&' && !escaped;
        }
    }
};
constexpr PlainBytes plain;

size_t plainRun(const bool (&table)[256], std::string_view s, size_t i) {
    while (i < s.size() && table[static_cast<unsigned char>(s[i])])
        ++i;
    return i;
}

// ---- The text line ----

bool needsQuoting(std::string_view text) {
    return text.empty() || plainRun(plain.text, text, 0) != text.size();
}

// The text in double quotes, with '"' and '\\' escaped by a backslash and line breaks, tabs and
// other control bytes written as \n, \r, \t or \xNN (base::Quote's form); the bytes between two
// escapes are appended at once.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    size_t run = 0;
    for (size_t i = 0; (i = plainRun(plain.quoted, text, i)) < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out.append(text, run, i - run);
        run = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\x";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0x0f];
        }
    }
    out.append(text, run);
    out += '"';
}

// Appends a value of the text line: as it is when that is unambiguous, otherwise quoted, so that
// an entry always stays on one line.
void appendTextValue(std::string& out, std::string_view text) {
    if (needsQuoting(text)) {
        appendQuoted(out, text);
    } else {
        out += text;
    }
}

void appendTextLine(EntryLines& lines, Level level, std::string_view message,
                    const std::vector<Field>& fields) {
    std::string& out = lines.text;
    // The time always holds a blank, so it is always quoted.
    out += "time=\"";
    lines.textTime = out.size();
    out.append(timeTextSize, '0');
    out += "\" level=";
    out += levelName(level);
    out += " msg=";
    appendTextValue(out, message);
    for (const auto& field : fields) {
        out += ' ';
        appendTextValue(out, field.key);
        out += '=';
        const Value& value = field.value;
        if (value.kind() == Value::Kind::Text || value.kind() == Value::Kind::Error) {
            appendTextValue(out, value.asText());
        } else {
            appendTextValue(out, ValueText(value));
        }
    }
    out += '\n';
}

// ---- The JSON line ----

// The length of the UTF-8 sequence at s[i] (a byte of 0x80 or more) when it is a whole valid one;
// otherwise 0, with `invalid` set to the bytes that one replacement character stands for: the
// lead byte and the continuation bytes that fit it up to the first that does not.
size_t utf8Sequence(std::string_view s, size_t i, size_t& invalid) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t follow = 0;
    unsigned char low = 0x80;  // the range of the byte after the lead
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        follow = 2;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        follow = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        invalid = 1;
        return 0;
    }
    for (size_t k = 1; k <= follow; ++k) {
        const auto byte = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
        if (byte < low || byte > high) {
            invalid = k;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return follow + 1;
}

// A JSON string: '"' and '\\' escaped, \b \t \n \f \r for those, \u00XX for the other control
// bytes, "<", ">", "&", U+2028 and U+2029 as \u escapes so that a log line can be pasted into HTML
// or a script safely, and every invalid UTF-8 sequence as one U+FFFD. Other bytes stay as they
// are.
void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    size_t run = 0;
    size_t i = 0;
    while ((i = plainRun(plain.json, s, i)) < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        std::string_view escape;
        size_t skip = 1;
        char control[7];
        if (byte >= 0x80) {
            size_t invalid = 0;
            const size_t length = utf8Sequence(s, i, invalid);
            if (length == 0) {
                escape = "\xEF\xBF\xBD";
                skip = invalid;
            } else if (length == 3 && byte == 0xE2 && s[i + 1] == '\x80' &&
                       (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                escape = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                skip = 3;
            } else {
                i += length;
                continue;
            }
        } else {
            switch (byte) {
                case '"':
                    escape = "\\\"";
                    break;
                case '\\':
                    escape = "\\\\";
                    break;
                case '\b':
                    escape = "\\b";
                    break;
                case '\t':
                    escape = "\\t";
                    break;
                case '\n':
                    escape = "\\n";
                    break;
                case '\f':
                    escape = "\\f";
                    break;
                case '\r':
                    escape = "\\r";
                    break;
                case '<':
                    escape = "\\u003c";
                    break;
                case '>':
                    escape = "\\u003e";
                    break;
                case '&':
                    escape = "\\u0026";
                    break;
                default:
                    control[0] = '\\';
                    control[1] = 'u';
                    control[2] = '0';
                    control[3] = '0';
                    control[4] = hexDigits[byte >> 4];
                    control[5] = hexDigits[byte & 0x0f];
                    escape = std::string_view(control, 6);
            }
        }
        out.append(s, run, i - run);
        out += escape;
        i += skip;
        run = i;
    }
    out.append(s, run);
    out += '"';
}

template <class N>
void appendInteger(std::string& out, N n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void appendJsonValue(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            return;
        case Value::Kind::Int:
            appendInteger(out, v.asInt());
            return;
        case Value::Kind::Uint:
            appendInteger(out, v.asUint());
            return;
        case Value::Kind::Float:
            // The shortest form that reads back the same, "null" for NaN and infinities: the
            // JSON library's, which earlier lines were written with.
            out += nlohmann::json(v.asFloat()).dump();
            return;
        case Value::Kind::Text:
        case Value::Kind::Error:
            appendJsonString(out, v.asText());
            return;
        case Value::Kind::Duration:
            appendInteger(out, v.asDuration().count());
            return;
        case Value::Kind::List: {
            out += '[';
            bool first = true;
            for (const auto& item : v.asList()) {
                if (!first)
                    out += ',';
                first = false;
                appendJsonValue(out, item);
            }
            out += ']';
            return;
        }
    }
    out += "null";
}

// One member of the JSON line: a field, or one of the entry's own members (value null).
struct Member {
    std::string_view key;
    const Value* value = nullptr;
};

// A field must not overwrite the entry's own members; it keeps its value under a prefixed name.
std::string_view memberKey(std::string_view key) {
    if (key == "@level")
        return "fields.@level";
    if (key == "@message")
        return "fields.@message";
    if (key == "@timestamp")
        return "fields.@timestamp";
    return key;
}

void appendJsonLine(EntryLines& lines, Level level, std::string_view message,
                    const std::vector<Field>& fields) {
    // The members in byte order of their keys; of equal keys the last field given wins. An entry
    // has a handful of fields: each goes after the sorted ones before it whose key is not greater.
    std::vector<Member> members;
    members.reserve(fields.size() + 3);
    members.push_back(Member{"@level"});
    members.push_back(Member{"@message"});
    members.push_back(Member{"@timestamp"});
    for (const auto& field : fields) {
        const Member member{memberKey(field.key), &field.value};
        auto at = members.end();
        while (at != members.begin() && member.key < (at - 1)->key)
            --at;
        if (at != members.begin() && (at - 1)->key == member.key) {
            *(at - 1) = member;
        } else {
            members.insert(at, member);
        }
    }

    std::string& out = lines.json;
    out += '{';
    bool first = true;
    for (const auto& member : members) {
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, member.key);
        out += ':';
        if (member.value != nullptr) {
            appendJsonValue(out, *member.value);
        } else if (member.key == "@level") {
            appendJsonString(out, levelName(level));
        } else if (member.key == "@message") {
            appendJsonString(out, message);
        } else {
            out += '"';
            lines.jsonTime = out.size();
            out.append(timeTextSize, '0');
            out += '"';
        }
    }
    out += "}\n";
}

void fillHole(std::string& line, size_t at, std::string_view time) {
    if (time.size() == timeTextSize) {
        time.copy(line.data() + at, timeTextSize);
    } else {
        line.replace(at, timeTextSize, time);
    }
}

}  // namespace

EntryLines FormatEntry(Level level, std::string_view message, const std::vector<Field>& fields) {
    EntryLines lines;
    size_t estimate = 64 + message.size();
    for (const auto& field : fields)
        estimate += field.key.size() + field.value.asText().size() + 16;
    lines.text.reserve(estimate);
    lines.json.reserve(estimate + 16);
    appendTextLine(lines, level, message, fields);
    appendJsonLine(lines, level, message, fields);
    return lines;
}

void FillTime(EntryLines& lines, std::string_view time) {
    fillHole(lines.text, lines.textTime, time);
    fillHole(lines.json, lines.jsonTime, time);
}

}  // namespace ilog
