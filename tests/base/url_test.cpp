#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Every reader of addresses (settings, Host check, client, object store) takes these rules: the
// table is what each of them refuses and accepts.
TEST(Authority, OneSetOfRules) {
    struct Case {
        std::string text;
        bool ok;
        std::string host = "";
        std::optional<uint16_t> port = std::nullopt;
        base::HostKind kind = base::HostKind::Name;
    };
    using base::HostKind;
    const Case cases[] = {
        {"example.com", true, "example.com"},
        {"Example.COM:8080", true, "example.com", 8080},
        {"localhost:1", true, "localhost", 1},
        {"host:65535", true, "host", 65535},
        {"my_host-1.lan", true, "my_host-1.lan"},
        {"例子.测试", true, "例子.测试"},
        {"127.0.0.1", true, "127.0.0.1", std::nullopt, HostKind::Ipv4},
        {"10.0.0.5:9000", true, "10.0.0.5", 9000, HostKind::Ipv4},
        {"[::1]", true, "::1", std::nullopt, HostKind::Ipv6},
        {"[FE80::A]:443", true, "fe80::a", 443, HostKind::Ipv6},
        {"[::ffff:127.0.0.1]:80", true, "::ffff:127.0.0.1", 80, HostKind::Ipv6},
        // Ports: 1 to 65535, digits only, never empty.
        {"host:0", false},
        {"host:65536", false},
        {"host:070000", false},
        {"host:", false},
        {"host:http", false},
        {"host:+80", false},
        {"[::1]:", false},
        {"[::1]8080", false},
        // IPv6 only in brackets, never with a zone; brackets only around IPv6.
        {"::1", false},
        {"::1:8080", false},
        {"[::1", false},
        {"[]", false},
        {"[foo]", false},
        {"[127.0.0.1]", false},
        {"[::1%25lo]", false},
        {"[::1%lo]", false},
        // Numbers that some resolvers read as addresses are no names.
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"1.2.3.256", false},
        {"01.2.3.4", false},
        {"1234", false},
        // Nothing that would end a host or smuggle another one.
        {"", false},
        {":80", false},
        {"user@host", false},
        {"a b", false},
        {"host/", false},
        {"host?x", false},
        {"ho%73t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = base::ParseAuthority(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << (a ? a->Host : a.error());
        if (!a) {
            EXPECT_FALSE(a.error().empty());
            continue;
        }
        EXPECT_EQ(a->Host, c.host);
        EXPECT_EQ(a->Port, c.port);
        EXPECT_EQ(a->Kind, c.kind);
        EXPECT_FALSE(a->HasUserInfo);
    }
}

// Where a caller allows them (proxies), name and password are taken as written, up to the last
// "@"; a bare IPv6 address only where a caller allows it (the object-store endpoint).
TEST(Authority, UserInformationAndBareIpv6OnlyWhenAllowed) {
    const base::AuthorityRules withUser{.UserInfo = true};
    auto a = base::ParseAuthority("ann:p@ss:w?rd#1@proxy:1080", withUser);
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->HasUserInfo);
    EXPECT_EQ(a->User, "ann");
    EXPECT_EQ(a->Password, "p@ss:w?rd#1");
    EXPECT_EQ(a->Host, "proxy");
    EXPECT_EQ(a->Port, 1080);
    a = base::ParseAuthority("ann%40x@proxy", withUser);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->User, "ann%40x") << "not decoded";
    EXPECT_EQ(a->Password, "");
    EXPECT_FALSE(base::ParseAuthority("ann:p/w@proxy", withUser));
    EXPECT_FALSE(base::ParseAuthority("ann@", withUser));

    const base::AuthorityRules bare{.BareIpv6 = true};
    a = base::ParseAuthority("FE80::1", bare);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Host, "fe80::1");
    EXPECT_EQ(a->Kind, base::HostKind::Ipv6);
    EXPECT_FALSE(a->Port);
    EXPECT_TRUE(base::ParseAuthority("[::1]:9000", bare));
    EXPECT_FALSE(base::ParseAuthority("fe80::1:zz", bare));
}

// The Host check runs while the listen address is a loopback one, and then takes only these.
TEST(Loopback, AddressesAndAuthorities) {
    struct Case {
        std::string text;
        bool address;    // IsLoopbackAddress
        bool authority;  // IsLoopbackAuthority
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},
        {"127.8.9.10", true, true},
        {"127.255.255.255", true, true},
        {"::1", true, false},
        {"[::1]", true, true},
        {"0:0:0:0:0:0:0:1", true, false},
        {"[0::1]:23115", false, true},
        {"localhost", false, true},
        {"LocalHost:23115", false, true},
        {"127.0.0.1:80", false, true},
        {"128.0.0.1", false, false},
        {"0.0.0.0", false, false},
        {"::", false, false},
        {"[::2]:80", false, false},
        {"::ffff:127.0.0.1", false, false},
        {"[::ffff:127.0.0.1]", false, false},
        {"127.1", false, false},
        {"localhost.", false, false},
        {"localhost.evil.example", false, false},
        {"127.0.0.1.evil.example", false, false},
        {"localhost:0", false, false},
        {"localhost:abc", false, false},
        {"user@localhost", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base::IsLoopbackAddress(c.text), c.address);
        EXPECT_EQ(base::IsLoopbackAuthority(c.text), c.authority);
    }
}

TEST(IpAddress, TextForms) {
    for (const char* yes :
         {"0.0.0.0", "255.255.255.255", "::", "::1", "[::1]", "1::", "1:2:3:4:5:6:7:8",
          "1:2:3:4:5:6:1.2.3.4", "::ffff:10.0.0.1", "ABCD:ef01::"}) {
        EXPECT_TRUE(base::IsIpAddress(yes)) << yes;
    }
    for (const char* no : {"",
                           "1.2.3",
                           "1.2.3.4.5",
                           "1..2.3",
                           "256.0.0.1",
                           " 1.2.3.4",
                           "1.2.3.4 ",
                           ":",
                           ":::",
                           "1:::2",
                           "1::2::3",
                           ":1::",
                           "1::2:",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7::8",
                           "12345::",
                           "g::",
                           "::1.2.3",
                           "1.2.3.4::",
                           "::1.2.3.4:5",
                           "[::1",
                           "::1]",
                           "fe80::1%lo",
                           "localhost"}) {
        EXPECT_FALSE(base::IsIpAddress(no)) << no;
    }
    const auto v6 = base::ParseIpv6("1:203::4.5.6.7");
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, (std::array<uint8_t, 16>{0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 6, 7}));
    EXPECT_EQ(base::ParseIpv4("10.0.0.255"), (std::array<uint8_t, 4>{10, 0, 0, 255}));
}

TEST(Url, SchemeAuthorityPathQueryFragment) {
    struct Case {
        std::string text;
        bool ok;
        std::string scheme = "", host = "", target = "";
        std::optional<uint16_t> port = std::nullopt;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8080/ws", true, "ws", "127.0.0.1", "/ws", 8080},
        {"WS://Host", true, "ws", "host", "/"},
        {"http://[::1]:5173?a=1", true, "http", "::1", "/?a=1", 5173},
        {"https://h/a/b?c=d#frag", true, "https", "h", "/a/b?c=d"},
        {"socks5h://h:1080/", true, "socks5h", "h", "/", 1080},
        {"h://x", true, "h", "x", "/"},
        {"", false},
        {"host:80", false},
        {"://host", false},
        {"1http://host", false},
        {"ht tp://host", false},
        {"http://", false},
        {"http:///path", false},
        {"http://u:p@host", false},
        {"http://host:0/", false},
        {"http://host/a b", false},
        {"http://host/a\tb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = base::ParseUrl(c.text);
        ASSERT_EQ(url.has_value(), c.ok) << (url ? url->Authority.Host : url.error());
        if (!url)
            continue;
        EXPECT_EQ(url->Scheme, c.scheme);
        EXPECT_EQ(url->Authority.Host, c.host);
        EXPECT_EQ(url->Authority.Port, c.port);
        EXPECT_EQ(url->Target(), c.target);
    }
    const auto full = base::ParseUrl("https://h/p?#f");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->HasQuery);
    EXPECT_EQ(full->Query, "");
    EXPECT_TRUE(full->HasFragment);
    EXPECT_EQ(full->Fragment, "f");
}

// Where the authority ends decides which host a URL names: "?" and "#" end it, and with user
// information allowed only after the last "@" before the first "/".
TEST(Url, SplitEndsTheAuthorityWhereHostsEnd) {
    struct Case {
        std::string text;
        bool userInfo;
        std::string authority, rest;
    };
    const Case cases[] = {
        {"http://h/p", false, "h", "/p"},
        {"http://h?q", false, "h", "?q"},
        {"http://h#f", false, "h", "#f"},
        {"http://evil?@localhost/", false, "evil", "?@localhost/"},
        {"socks5://u:p?w#d@h:1/", true, "u:p?w#d@h:1", "/"},
        {"socks5://u:p@h?q", true, "u:p@h", "?q"},
        {"socks5://h/a@b", true, "h", "/a@b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = base::SplitUrl(c.text, {.UserInfo = c.userInfo});
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->Authority, c.authority);
        EXPECT_EQ(parts->Rest, c.rest);
    }
}

TEST(Url, HostTextAndPercentEncoding) {
    EXPECT_EQ(base::HostPort("::1", "80"), "[::1]:80");
    EXPECT_EQ(base::HostPort("example.com", "443"), "example.com:443");
    EXPECT_EQ(base::HostText("fe80::1"), "[fe80::1]");
    EXPECT_EQ(base::PercentEncode("a-Z_0.~"), "a-Z_0.~");
    EXPECT_EQ(base::PercentEncode("p@s:s/w%rd é"), "p%40s%3As%2Fw%25rd%20%C3%A9");
    for (const std::string& text :
         std::vector<std::string>{"", "a-Z_0.~", "p@s:s/w%rd é", std::string("\0\xff", 2)})
        EXPECT_EQ(base::PercentDecode(base::PercentEncode(text)), text);
    EXPECT_EQ(base::PercentDecode("a%2fb+c%2B"), "a/b+c+");
    EXPECT_EQ(base::PercentDecode("a%2fb+c", true), "a/b c");
    for (const char* bad : {"%", "%4", "%zz", "a%4g"})
        EXPECT_FALSE(base::PercentDecode(bad)) << bad;
}

}  // namespace
