#include "base/url.h"

#include <algorithm>

namespace base {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, isDigit);
}

std::string_view withoutBrackets(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

// A name of letters, digits, "-", "_", "." and bytes beyond ASCII (names in other scripts).
bool nameCharacters(std::string_view name) {
    return std::ranges::all_of(name, [](char c) {
        return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.' ||
               static_cast<unsigned char>(c) >= 0x80;
    });
}

// The last label of a name, a final "." left aside ("localhost." has "localhost").
std::string_view lastLabel(std::string_view name) {
    if (name.ends_with('.'))
        name.remove_suffix(1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

using Error = std::unexpected<std::string>;

// The host part of an authority ("name", "1.2.3.4", "[v6]") into authority.
std::expected<void, std::string> readHost(std::string_view host, Authority& authority) {
    if (host.empty())
        return Error("names no host");
    if (host.front() == '[') {
        const auto address = host.substr(1, host.size() - 2);
        if (!ParseIpv6(address))
            return Error("holds no IPv6 address between \"[\" and \"]\"");
        authority.Host = lowerCase(address);
        authority.Kind = HostKind::Ipv6;
        return {};
    }
    if (!nameCharacters(host))
        return Error("has a host with a character that no host name holds");
    if (allDigits(lastLabel(host))) {
        if (!ParseIpv4(host))
            return Error("has a host that looks like an IPv4 address but is none");
        authority.Kind = HostKind::Ipv4;
    }
    authority.Host = lowerCase(host);
    return {};
}

// Splits "host[:port]" or "[v6][:port]" into the host as written and the port text; the port
// stays none when there is no ":".
struct HostAndPort {
    std::string_view host;
    std::optional<std::string_view> port;
};
std::expected<HostAndPort, std::string> splitHostPort(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return Error("has an unclosed \"[\"");
        const std::string_view after = text.substr(close + 1);
        if (after.empty())
            return HostAndPort{text, std::nullopt};
        if (!after.starts_with(':'))
            return Error("has text after \"]\"");
        return HostAndPort{text.substr(0, close + 1), after.substr(1)};
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return HostAndPort{text, std::nullopt};
    if (text.find(':', colon + 1) != std::string_view::npos)
        return Error("has an IPv6 address that is not in brackets");
    return HostAndPort{text.substr(0, colon), text.substr(colon + 1)};
}

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isLetter(scheme.front()))
        return false;
    return std::ranges::all_of(scheme, [](char c) {
        return isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text) {
    std::array<uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (i + 1 < bytes.size() ? dot == std::string_view::npos : dot != std::string_view::npos)
            return std::nullopt;
        if (part.empty() || part.size() > 3 || !allDigits(part) ||
            (part.size() > 1 && part.front() == '0'))
            return std::nullopt;
        int value = 0;
        for (char c : part)
            value = value * 10 + (c - '0');
        if (value > 255)
            return std::nullopt;
        bytes[i] = static_cast<uint8_t>(value);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return bytes;
}

std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text) {
    std::array<uint16_t, 8> groups{};
    std::size_t count = 0;
    std::optional<std::size_t> gap;  // where "::" stands, in groups
    std::size_t at = 0;
    if (text.starts_with("::")) {
        gap = 0;
        at = 2;
    } else if (text.starts_with(':')) {
        return std::nullopt;
    }
    while (at < text.size()) {
        if (count == groups.size())
            return std::nullopt;
        const auto colon = text.find(':', at);
        const std::string_view part = text.substr(at, colon - at);
        if (part.find('.') != std::string_view::npos) {
            // An IPv4 address as the last two groups.
            const auto v4 = ParseIpv4(part);
            if (colon != std::string_view::npos || count + 2 > groups.size() || !v4)
                return std::nullopt;
            groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            break;
        }
        if (part.empty() || part.size() > 4)
            return std::nullopt;
        uint16_t value = 0;
        for (char c : part) {
            const int digit = hexValue(c);
            if (digit < 0)
                return std::nullopt;
            value = static_cast<uint16_t>(value << 4 | digit);
        }
        groups[count++] = value;
        if (colon == std::string_view::npos)
            break;
        if (colon + 1 < text.size() && text[colon + 1] == ':') {
            if (gap)
                return std::nullopt;
            gap = count;
            at = colon + 2;
        } else {
            at = colon + 1;
            if (at == text.size())
                return std::nullopt;  // a lone ":" at the end
        }
    }
    if (gap ? count == groups.size() : count != groups.size())
        return std::nullopt;
    std::array<uint16_t, 8> full{};
    const std::size_t tail = gap ? count - *gap : 0;
    const std::size_t head = gap ? *gap : count;
    std::copy_n(groups.begin(), head, full.begin());
    std::copy_n(groups.begin() + head, tail, full.end() - tail);
    std::array<uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < full.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(full[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xff);
    }
    return bytes;
}

bool IsIpAddress(std::string_view text) {
    return ParseIpv4(text).has_value() || ParseIpv6(withoutBrackets(text)).has_value();
}

bool IsLoopbackAddress(std::string_view text) {
    if (const auto v4 = ParseIpv4(text))
        return (*v4)[0] == 127;
    static constexpr std::array<uint8_t, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
    const auto v6 = ParseIpv6(withoutBrackets(text));
    return v6 && *v6 == loopback;
}

std::optional<uint16_t> ParsePort(std::string_view digits) {
    if (digits.size() > 5 || !allDigits(digits))
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::expected<Authority, std::string> ParseAuthority(std::string_view text, AuthorityRules rules) {
    Authority authority;
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        if (!rules.UserInfo)
            return Error("has user information, which is not allowed here");
        const std::string_view userInfo = text.substr(0, at);
        if (userInfo.find('/') != std::string_view::npos)
            return Error("has a \"/\" in its user information");
        const auto colon = userInfo.find(':');
        authority.User = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos)
            authority.Password = std::string(userInfo.substr(colon + 1));
        authority.HasUserInfo = true;
        text = text.substr(at + 1);
    }
    if (rules.BareIpv6 && ParseIpv6(text)) {
        authority.Host = lowerCase(text);
        authority.Kind = HostKind::Ipv6;
        return authority;
    }
    const auto parts = splitHostPort(text);
    if (!parts)
        return Error(parts.error());
    if (auto host = readHost(parts->host, authority); !host)
        return Error(host.error());
    if (parts->port) {
        authority.Port = ParsePort(*parts->port);
        if (!authority.Port)
            return Error("has a port that is not a number from 1 to 65535");
    }
    return authority;
}

std::string HostText(std::string_view host) {
    if (host.find(':') != std::string_view::npos)
        return "[" + std::string(host) + "]";
    return std::string(host);
}

std::string HostPort(std::string_view host, std::string_view port) {
    return HostText(host) + ":" + std::string(port);
}

bool IsLoopback(const Authority& authority) {
    switch (authority.Kind) {
        case HostKind::Name:
            return authority.Host == "localhost";
        case HostKind::Ipv4:
        case HostKind::Ipv6:
            return IsLoopbackAddress(authority.Host);
    }
    return false;
}

bool IsLoopbackAuthority(std::string_view text) {
    const auto authority = ParseAuthority(text);
    return authority && IsLoopback(*authority);
}

std::optional<UrlParts> SplitUrl(std::string_view text, AuthorityRules rules) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || !validScheme(text.substr(0, sep)))
        return std::nullopt;
    const std::string_view rest = text.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    if (rules.UserInfo) {
        const std::size_t slash = std::min(rest.find('/'), rest.size());
        const auto at = rest.substr(0, slash).rfind('@');
        if (at != std::string_view::npos)
            end = std::min(rest.find_first_of("?#", at), slash);
    }
    end = std::min(end, rest.size());
    return UrlParts{text.substr(0, sep), rest.substr(0, end), rest.substr(end)};
}

std::expected<Url, std::string> ParseUrl(std::string_view text, AuthorityRules rules) {
    const auto parts = SplitUrl(text, rules);
    if (!parts)
        return Error("is not a URL (scheme://host...)");
    Url url;
    url.Scheme = lowerCase(parts->Scheme);
    auto authority = ParseAuthority(parts->Authority, {.UserInfo = rules.UserInfo});
    if (!authority)
        return Error(authority.error());
    url.Authority = std::move(*authority);
    std::string_view rest = parts->Rest;
    if (std::ranges::any_of(
            rest, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return Error("has a blank or a control character in its path");
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.HasFragment = true;
        url.Fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.HasQuery = true;
        url.Query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    url.Path = std::string(rest);
    return url;
}

std::string Url::Target() const {
    std::string target = Path.empty() ? "/" : Path;
    if (HasQuery)
        target += "?" + Query;
    return target;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string PercentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

}  // namespace base
