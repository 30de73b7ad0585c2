#include "ilog/logerMiddleware.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/url.h"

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

int percentDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// True when a query parameter's name, percent-encoded or not, reads name (lower case) in any
// letter case: the server decodes names before it looks them up, and a client that got the case
// wrong has still sent its secret.
bool nameReads(std::string_view encoded, std::string_view name) {
    std::size_t at = 0;
    for (char want : name) {
        if (at >= encoded.size())
            return false;
        char got = encoded[at];
        if (got == '%' && encoded.size() - at >= 3 && percentDigit(encoded[at + 1]) >= 0 &&
            percentDigit(encoded[at + 2]) >= 0) {
            got = static_cast<char>(percentDigit(encoded[at + 1]) * 16 +
                                    percentDigit(encoded[at + 2]));
            at += 3;
        } else {
            ++at;
        }
        if (std::tolower(static_cast<unsigned char>(got)) != want)
            return false;
    }
    return at == encoded.size();
}

// The URI with the value of every query parameter named "token" (the local API's token, which an
// event stream carries in its query) replaced by "xxxxx".
std::string maskTokens(std::string uri) {
    for (auto at = uri.find('?'); at != std::string::npos;) {
        const auto begin = at + 1;
        auto end = std::min(uri.find('&', begin), uri.size());
        const auto eq = uri.find('=', begin);
        if (eq < end && nameReads(std::string_view(uri).substr(begin, eq - begin), "token")) {
            uri.replace(eq + 1, end - eq - 1, "xxxxx");
            end = eq + 6;
        }
        at = end < uri.size() ? end : std::string::npos;
    }
    return uri;
}

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) of a password

// The passwords of the URLs anywhere in the text, literal or percent-encoded, in order.
std::vector<Span> embeddedPasswords(std::string_view uri) {
    std::vector<Span> spans;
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
        if (atSign && colon && *colon <= *atSign)
            spans.emplace_back(*colon, *atSign);
        at = (atSign ? *atSign + *atLen : start) - 1;
    }
    return spans;
}

// The password of a text that is itself a URL, where base::SplitUrl puts it for a reader that
// takes user information (a proxy's password may hold "&", which ends a query parameter).
std::optional<Span> ownPassword(std::string_view uri) {
    const auto parts = base::SplitUrl(uri, {.UserInfo = true});
    if (!parts)
        return std::nullopt;
    const auto at = parts->Authority.rfind('@');
    const auto colon = parts->Authority.find(':');
    if (at == std::string_view::npos || colon > at)
        return std::nullopt;
    const std::size_t first = static_cast<std::size_t>(parts->Authority.data() - uri.data());
    return Span{first + colon + 1, first + at};
}

// The text with the password of every URL in it masked: the spans of both readings, joined where
// they overlap, each replaced by "xxxxx".
std::string maskPasswords(std::string_view uri) {
    std::vector<Span> spans = embeddedPasswords(uri);
    if (const auto own = ownPassword(uri))
        spans.push_back(*own);
    std::ranges::sort(spans);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto [first, last] = spans[i];
        for (++i; i < spans.size() && spans[i].first <= last; ++i)
            last = std::max(last, spans[i].second);
        out.append(uri.substr(copied, first - copied));
        out += "xxxxx";
        copied = last;
    }
    out.append(uri.substr(copied));
    return out;
}

}  // namespace

std::string RedactURI(std::string_view uri) {
    return maskTokens(maskPasswords(uri));
}

}  // namespace ilog
