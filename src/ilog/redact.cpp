#include "ilog/logerMiddleware.h"

#include <cctype>
#include <optional>

namespace ilog {

namespace {

// Matches one of the separators at text[at], a literal character or its percent-encoded form
// (any letter case); the length of the match, or none.
std::optional<std::size_t> matchChar(std::string_view text, std::size_t at, char literal,
                                     std::string_view encoded) {
    if (at < text.size() && text[at] == literal)
        return 1;
    if (text.size() - at >= 3 && text[at] == '%') {
        std::string_view hex = text.substr(at + 1, 2);
        if (std::toupper(static_cast<unsigned char>(hex[0])) == encoded[0] &&
            std::toupper(static_cast<unsigned char>(hex[1])) == encoded[1])
            return 3;
    }
    return std::nullopt;
}

// The length of "://" at text[at], in any mix of literal and encoded characters; 0 when absent.
std::size_t schemeEnd(std::string_view text, std::size_t at) {
    std::size_t len = 0;
    for (auto [c, hex] : {std::pair{':', "3A"}, std::pair{'/', "2F"}, std::pair{'/', "2F"}}) {
        auto m = matchChar(text, at + len, c, hex);
        if (!m)
            return 0;
        len += *m;
    }
    return len;
}

}  // namespace

std::string RedactURI(std::string_view uri) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < uri.size(); ++at) {
        const std::size_t sep = schemeEnd(uri, at);
        if (sep == 0)
            continue;
        // The user information ends at the last "@" (literal or encoded) before the next URL, the
        // next query parameter or the end. A password may hold "/", "?" or "#", encoded once or
        // twice, so none of them ends it; a path that holds an "@" is masked a little too far,
        // which gives away nothing.
        const std::size_t start = at + sep;
        std::size_t end = start;
        std::optional<std::size_t> atSign, atLen, colon;
        while (end < uri.size() && uri[end] != '&' && schemeEnd(uri, end) == 0) {
            if (auto m = matchChar(uri, end, '@', "40")) {
                atSign = end;
                atLen = m;
                end += *m;
                continue;
            }
            if (!colon) {
                if (auto m = matchChar(uri, end, ':', "3A"))
                    colon = end + *m;
            }
            ++end;
        }
        if (atSign && colon && *colon <= *atSign) {
            out.append(uri.substr(copied, *colon - copied));
            out += "xxxxx";
            copied = *atSign;
        }
        at = (atSign ? *atSign + *atLen : start) - 1;
    }
    out.append(uri.substr(copied));
    return out;
}

}  // namespace ilog
