// The readers of hosts, ports and URLs (base/url.h) over any text, under each set of rules: what
// they accept reads back the same from the form they write, the host kinds and the loopback test
// agree with the address readers, and ilog::RedactURI masks the whole of every password the URL
// reader finds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "check.h"
#include "ilog/logerMiddleware.h"

namespace {

bool hasUpperCase(std::string_view text) {
    return text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
}

std::string written(const base::Authority& a) {
    return a.Port ? base::HostPort(a.Host, std::to_string(*a.Port)) : base::HostText(a.Host);
}

void checkAuthority(std::string_view text, base::AuthorityRules rules) {
    const auto a = base::ParseAuthority(text, rules);
    if (!a) {
        FUZZ_CHECK(!a.error().empty());
        return;
    }
    FUZZ_CHECK(!a->Host.empty() && !hasUpperCase(a->Host));
    FUZZ_CHECK(a->HasUserInfo || (a->User.empty() && a->Password.empty()));
    FUZZ_CHECK(a->User.find(':') == std::string::npos);
    FUZZ_CHECK(!a->Port || *a->Port != 0);
    switch (a->Kind) {
        case base::HostKind::Ipv4:
            FUZZ_CHECK(base::ParseIpv4(a->Host));
            break;
        case base::HostKind::Ipv6:
            FUZZ_CHECK(base::ParseIpv6(a->Host));
            break;
        case base::HostKind::Name:
            FUZZ_CHECK_NOTE(!base::IsIpAddress(a->Host), a->Host);
            FUZZ_CHECK(a->Host.find_first_of(":/?#@[]% \t\r\n") == std::string::npos);
            break;
    }
    // The form an authority is written in (a Host header, a CONNECT target) reads back the same.
    const auto again = base::ParseAuthority(written(*a));
    FUZZ_CHECK_NOTE(
        again && again->Host == a->Host && again->Port == a->Port && again->Kind == a->Kind,
        written(*a));
    const bool loopback =
        a->Kind == base::HostKind::Name ? a->Host == "localhost" : base::IsLoopbackAddress(a->Host);
    FUZZ_CHECK(base::IsLoopback(*a) == loopback);
    if (!rules.UserInfo && !rules.BareIpv6)
        FUZZ_CHECK(base::IsLoopbackAuthority(text) == loopback);
}

void checkUrl(std::string_view text) {
    const auto url = base::ParseUrl(text);
    if (!url)
        return;
    FUZZ_CHECK(!url->Scheme.empty() && !hasUpperCase(url->Scheme));
    FUZZ_CHECK(url->Path.empty() || url->Path.front() == '/');
    FUZZ_CHECK(url->Target().front() == '/');
    std::string rebuilt = url->Scheme + "://" + written(url->Authority) + url->Path;
    if (url->HasQuery)
        rebuilt += "?" + url->Query;
    if (url->HasFragment)
        rebuilt += "#" + url->Fragment;
    const auto again = base::ParseUrl(rebuilt);
    FUZZ_CHECK_NOTE(again && again->Scheme == url->Scheme &&
                        again->Authority.Host == url->Authority.Host &&
                        again->Authority.Port == url->Authority.Port &&
                        again->Target() == url->Target() && again->Fragment == url->Fragment,
                    rebuilt);
}

// A URL with a password, as a proxy or a setting holds it: its log form shows nothing of the
// password. Checked where nothing else in the text would be masked too (no further "@", no query,
// no percent-encoding), so that the whole log form is known.
void checkRedaction(std::string_view text) {
    const auto parts = base::SplitUrl(text, {.UserInfo = true});
    if (!parts || !base::ParseUrl(text, {.UserInfo = true}))
        return;
    const auto at = parts->Authority.rfind('@');
    const auto colon = parts->Authority.find(':');
    if (at == std::string_view::npos || colon > at)
        return;
    const std::size_t offset = static_cast<std::size_t>(parts->Authority.data() - text.data());
    const std::size_t first = offset + colon + 1, last = offset + at;
    const std::string_view before = text.substr(0, first),
                           password = text.substr(first, last - first), after = text.substr(last);
    if (before.find_first_of("%?&") != std::string_view::npos ||
        password.find_first_of(":@%") != std::string_view::npos ||
        after.find_first_of("%?&") != std::string_view::npos ||
        after.find('@', 1) != std::string_view::npos)
        return;
    const std::string expected = std::string(before) + "xxxxx" + std::string(after);
    FUZZ_CHECK_NOTE(ilog::RedactURI(text) == expected, ilog::RedactURI(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkAuthority(text, {});
    checkAuthority(text, {.UserInfo = true});
    checkAuthority(text, {.BareIpv6 = true});
    checkUrl(text);
    checkRedaction(text);
    if (base::ParseIpv6(text) || base::ParseIpv4(text))
        FUZZ_CHECK(base::IsIpAddress(text));
    if (base::IsLoopbackAddress(text))
        FUZZ_CHECK(base::IsIpAddress(text));
    return 0;
}
