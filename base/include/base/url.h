// Hosts, ports, authorities and URLs as every part reads them: the service's settings and its
// Host check, the client library's server and proxy addresses, the object-store endpoint, the
// sandbox's object store and the tests' HTTP client. One set of rules:
//
// - A scheme is a letter followed by letters, digits, "+", "-" or "."; it is compared without
//   regard to case and given in lower case.
// - A host is an IPv4 address in dotted-decimal form (four numbers 0 to 255 without leading
//   zeros), an IPv6 address in brackets (without a zone), or a name of letters, digits, "-", "_",
//   "." and bytes beyond ASCII. A name whose last label is a number must be an IPv4 address:
//   "127.1" and "1.2.3.256" are refused, since some resolvers read them as addresses. Hosts are
//   compared without regard to case and given in lower case, an IPv6 address without brackets.
// - A port is one to five digits with a value from 1 to 65535; a ":" with no port after it is
//   refused.
// - User information ("user[:password]@") is refused unless the caller allows it.
//
// Standard library only; every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The four bytes of a dotted-decimal IPv4 address ("127.0.0.1"), or none.
std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text);

// The sixteen bytes of an IPv6 address in its text form ("::1", "fe80::1", "::ffff:10.0.0.1"),
// without brackets and without a zone, or none.
std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text);

// True for an IPv4 or an IPv6 address; an IPv6 address may stand in brackets ("[::1]").
bool IsIpAddress(std::string_view text);

// True for an IPv4 address in 127.0.0.0/8 and for the IPv6 loopback ::1 (also in brackets).
bool IsLoopbackAddress(std::string_view text);

// The value of a port: one to five digits, 1 to 65535.
std::optional<uint16_t> ParsePort(std::string_view digits);

enum class HostKind { Name, Ipv4, Ipv6 };

// The parts of "[user[:password]@]host[:port]".
struct Authority {
    // As written (not percent-decoded); empty when there is none.
    std::string User;
    std::string Password;
    bool HasUserInfo = false;
    std::string Host;  // lower case; an IPv6 address without its brackets
    HostKind Kind = HostKind::Name;
    std::optional<uint16_t> Port;
};

struct AuthorityRules {
    // "user[:password]@" may come first. The user information runs to the last "@" and may hold
    // any character but "/": a password is taken as written.
    bool UserInfo = false;
    // A whole text that is an IPv6 address may stand without brackets (and so without a port).
    bool BareIpv6 = false;
};

// Reads an authority, or says what is wrong with it ("the port must be a number from 1 to
// 65535", ...).
std::expected<Authority, std::string> ParseAuthority(std::string_view text,
                                                     AuthorityRules rules = {});

// A host as an authority writes it: an IPv6 address in brackets, anything else as it is.
std::string HostText(std::string_view host);
// "host:port", an IPv6 address in brackets: the form of a Host header or a CONNECT target.
std::string HostPort(std::string_view host, std::string_view port);

// True when the authority names this machine: its host is "localhost" (in any letter case) or a
// loopback address (IsLoopbackAddress).
bool IsLoopback(const Authority& authority);
// True when text is an authority without user information whose host is "localhost" or a
// loopback address, with or without a port: what a Host header of a local page names.
bool IsLoopbackAuthority(std::string_view text);

// The raw parts of "scheme://authority<rest>": the scheme checked and as written, the authority up
// to the first "/", "?" or "#" (with rules.UserInfo, up to the first "/", or "?" or "#" after its
// last "@"), the rest (path, query, fragment) as written. None when text does not begin with a
// scheme and "://".
struct UrlParts {
    std::string_view Scheme;
    std::string_view Authority;
    std::string_view Rest;
};
std::optional<UrlParts> SplitUrl(std::string_view text, AuthorityRules rules = {});

// "scheme://authority[/path][?query][#fragment]", the authority read by ParseAuthority.
struct Url {
    std::string Scheme;  // lower case
    base::Authority Authority;
    std::string Path;      // as written, from the first "/"; empty when there is none
    std::string Query;     // as written, without "?"; HasQuery tells an empty one from none
    std::string Fragment;  // as written, without "#"
    bool HasQuery = false;
    bool HasFragment = false;

    // The path and query as a request target: the path, "/" when it is empty, and "?query".
    std::string Target() const;
};
std::expected<Url, std::string> ParseUrl(std::string_view text, AuthorityRules rules = {});

// Percent-decodes text; with plusIsSpace a "+" becomes a blank (query form). None when an escape is
// malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false);

// text with every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// percent-encoded, as a user name or password is written into a URL.
std::string PercentEncode(std::string_view text);

}  // namespace base
