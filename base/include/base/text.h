// Text helpers that the service's packages and the floors below them share. Standard library only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// True when a and b are equal without regard to ASCII letter case; other bytes must match exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The text in double quotes, with '"' and '\\' escaped by a backslash and line breaks, tabs and
// other control bytes written as \n, \r, \t or \xNN, so that a text from outside shows in a log
// line exactly, on one line, and an empty one still shows (as ""). Other bytes stay as they are.
inline std::string Quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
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
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    out += hex[byte >> 4];
                    out += hex[byte & 0x0f];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace base
