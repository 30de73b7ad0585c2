#include "iutils/commonUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "itypes/dateTime.h"
#include "itypes/response.h"
#include "iutils/jsonRecord.h"
#include "iutils/jsonText.h"
#include "iutils/raise.h"
#include "support/scriptedClient.h"
#include "wa/client.h"
#include "wa/info.h"

namespace fs = std::filesystem;

namespace testrec {

struct Inner {
    int64_t count = 0;
    std::string name;
};
KESTRUNE_JSON_RECORD(Inner, count, name)

// Field names chosen so that declaration order differs from alphabetical order.
struct Record {
    std::string zeta;
    int32_t alpha = 0;
    std::map<std::string, int> middle;
    std::optional<std::string> maybe;
    std::vector<Inner> inner;
    bool beta = false;
};
KESTRUNE_JSON_RECORD(Record, zeta, alpha, middle, maybe, inner, beta)

// Records of the message store have dozens of fields; the macro takes more than those.
struct Wide {
    int f01 = 1;
    int f02 = 2;
    int f03 = 3;
    int f04 = 4;
    int f05 = 5;
    int f06 = 6;
    int f07 = 7;
    int f08 = 8;
    int f09 = 9;
    int f10 = 10;
    int f11 = 11;
    int f12 = 12;
    int f13 = 13;
    int f14 = 14;
    int f15 = 15;
    int f16 = 16;
    int f17 = 17;
    int f18 = 18;
    int f19 = 19;
    int f20 = 20;
    int f21 = 21;
    int f22 = 22;
    int f23 = 23;
    int f24 = 24;
    int f25 = 25;
    int f26 = 26;
    int f27 = 27;
    int f28 = 28;
    int f29 = 29;
    int f30 = 30;
    int f31 = 31;
    int f32 = 32;
    int f33 = 33;
    int f34 = 34;
    int f35 = 35;
    int f36 = 36;
    int f37 = 37;
    int f38 = 38;
    int f39 = 39;
    int f40 = 40;
};
KESTRUNE_JSON_RECORD(Wide, f01, f02, f03, f04, f05, f06, f07, f08, f09, f10, f11, f12, f13, f14,
                     f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30,
                     f31, f32, f33, f34, f35, f36, f37, f38, f39, f40)

// A value whose conversion fails the way a broken record conversion would.
struct Unconvertible {};
template <class BasicJson>
void to_json(BasicJson&, const Unconvertible&) {
    throw BasicJson::other_error::create(501, "cannot convert", nullptr);
}

}  // namespace testrec

namespace {

// ---- JIDs -------------------------------------------------------------------------------------

TEST(JidHelpers, ShortFormsOfTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"8613800000000.1:23@s.whatsapp.net", "8613800000000@s.whatsapp.net"},
        {"8613800000000:23@s.whatsapp.net", "8613800000000@s.whatsapp.net"},
        {"8613800000000@s.whatsapp.net", "8613800000000@s.whatsapp.net"},
        {"120363-1@g.us", "120363-1@g.us"},
        {"s.whatsapp.net", "@s.whatsapp.net"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(iutils::FormShortJid(text), expected);

    wa::JID jid = iutils::ParseJidFromStr("86.3:4@lid");
    EXPECT_EQ(jid.User, "86");
    EXPECT_EQ(jid.RawAgent, 3);
    EXPECT_EQ(jid.Device, 4);
    EXPECT_EQ(iutils::FormatJidStr(jid), "86@lid");
}

TEST(JidHelpers, TextsThatDoNotParseRaise) {
    for (const char* text : {"1.2.3@s.whatsapp.net", "1:x@s.whatsapp.net", "1.300@s"}) {
        EXPECT_THROW(iutils::FormShortJid(text), iutils::RaisedError) << text;
        EXPECT_THROW(iutils::ParseJidFromStr(text), iutils::RaisedError) << text;
    }
}

// ---- ToJson / JsonStrToMap --------------------------------------------------------------------

TEST(JidHelpers, FormsOfAClientsOwnDevice) {
    struct Case {
        std::optional<wa::JID> jid;
        bool noClient;
        std::string full, shortForm;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, "", ""},
        {std::nullopt, false, "", ""},  // not paired yet
        {wa::JID{"8613800000000", 0, 3, 0, "s.whatsapp.net"}, false,
         "8613800000000:3@s.whatsapp.net", "8613800000000@s.whatsapp.net"},
        {wa::JID{"8613800000000", 2, 3, 0, "s.whatsapp.net"}, false,
         "8613800000000.2:3@s.whatsapp.net", "8613800000000@s.whatsapp.net"},
        {wa::JID{"8613800000000", 0, 0, 0, "s.whatsapp.net"}, false, "8613800000000@s.whatsapp.net",
         "8613800000000@s.whatsapp.net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noClient ? "no client" : testing::PrintToString(c.jid));
        support::ScriptedClient client;
        client.jid = c.jid;
        const wa::Client* given = c.noClient ? nullptr : &client;
        EXPECT_EQ(iutils::FormatLoginJid(given), c.full);
        EXPECT_EQ(iutils::FormatCjid(given), c.shortForm);
    }
}

TEST(JidHelpers, IsInGroupFindsTheFirstGroupOfThatShortJid) {
    std::vector<wa::GroupInfo> groups(3);
    groups[0].Jid = wa::JID{"111", 0, 0, 0, "g.us"};
    groups[1].Jid = wa::JID{"222", 0, 0, 0, "g.us"};
    groups[2].Jid = wa::JID{"222", 0, 0, 0, "g.us"};
    EXPECT_EQ(iutils::IsInGroup("222@g.us", groups), &groups[1]);
    EXPECT_EQ(iutils::IsInGroup("333@g.us", groups), nullptr);
    EXPECT_EQ(iutils::IsInGroup("222", groups), nullptr) << "the text is compared exactly";
    EXPECT_EQ(iutils::IsInGroup("111@g.us", {}), nullptr);
}

TEST(ToJson, MapsSortKeysRecordsKeepDeclarationOrder) {
    EXPECT_EQ(iutils::ToJson(std::map<std::string, int>{{"b", 1}, {"a", 2}, {"B", 3}}),
              R"({"B":3,"a":2,"b":1})");
    EXPECT_EQ(iutils::ToJson(nlohmann::json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}),
              R"({"a":{"b":null,"y":true},"z":1})");

    testrec::Record r;
    r.zeta = "z";
    r.alpha = -7;
    r.middle = {{"y", 1}, {"x", 2}};
    r.inner = {{3, "n"}};
    EXPECT_EQ(iutils::ToJson(r), R"({"zeta":"z","alpha":-7,"middle":{"x":2,"y":1},"maybe":null,)"
                                 R"("inner":[{"count":3,"name":"n"}],"beta":false})");
    r.maybe = "m";
    EXPECT_NE(iutils::ToJson(r).find(R"("maybe":"m")"), std::string::npos);
}

// Values written piece by piece are those ToJson writes: every byte that needs an escape, every
// kind of broken UTF-8, the service's own escapes, and the ends of the integer range.
TEST(JsonText, ValuesAreWrittenAsToJsonWritesThem) {
    const std::vector<std::string> texts = {
        "",
        "8613700000001@s.whatsapp.net",
        "<script>&amp;</script>",
        "\"quoted\" \\ back / slash",
        std::string("\x01\x08\x09\x0a\x0c\x0d\x1f\x7f\0z", 11),
        "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xc3\xa9",
        "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xe2\x80",
        "\xff",
        "a\x80"
        "b",
        "\xc3",
        "\xe4\xbd",
        "\xf0\x9f\x98",
        "\xc0\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xe4\xbdx\xa0",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        iutils::JsonText out;
        out.String(text);
        EXPECT_EQ(out.Take(), iutils::ToJson(text));
    }
    for (const int64_t n : {int64_t{0}, int64_t{-1}, int64_t{42}, INT64_MAX, INT64_MIN}) {
        iutils::JsonText out;
        out.Int(n);
        EXPECT_EQ(out.Take(), iutils::ToJson(n));
    }
    // Times in every offset and with every length of fraction, the zero time and the ends of the
    // years a stored text can name.
    for (const char* stored :
         {"2024-03-05 14:07:09+08:00", "2024-03-05 14:07:09.5+08:00",
          "2024-03-05 14:07:09.123456789-03:30", "2024-03-05 06:07:09.000001+00:00",
          "0001-01-01 00:00:00+00:00", "9999-12-31 23:59:59.999999999+14:00"}) {
        SCOPED_TRACE(stored);
        const auto t = itypes::ParseSqlTime(stored);
        ASSERT_TRUE(t.has_value());
        iutils::JsonText out;
        out.Raw("[");
        out.Time(*t);
        out.Raw(",");
        out.Time(itypes::DateTime::Zero());
        out.Raw("]");
        EXPECT_EQ(out.Take(),
                  iutils::ToJson(std::vector<itypes::DateTime>{*t, itypes::DateTime::Zero()}));
    }

    // The envelope around a written result is that of itypes::Success.
    const nlohmann::ordered_json data = {{"b", "<x>"}, {"a", nullptr}, {"c", true}};
    EXPECT_EQ(iutils::SuccessText([&](iutils::JsonText& out) { out.Raw(iutils::ToJson(data)); }),
              iutils::ToJson(itypes::Success(data)));
}

TEST(ToJson, WideRecordsKeepEveryField) {
    std::string expected = "{";
    for (int i = 1; i <= 40; ++i) {
        expected += (i > 1 ? ",\"f" : "\"f") + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                    "\":" + std::to_string(i);
    }
    EXPECT_EQ(iutils::ToJson(testrec::Wide{}), expected + "}");
}

TEST(ToJson, EscapesAndInvalidUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
        // Other characters starting with the same byte stay as they are.
        {"\u2026\u20ac", "\"\u2026\u20ac\""},
        {"quote\" back\\ nl\n", R"("quote\" back\\ nl\n")"},
        // Invalid UTF-8 is replaced by U+FFFD instead of failing.
        {"a\xff"
         "b\xc3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"中文", "\"中文\""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(iutils::ToJson(text), expected);
    // Keys are escaped too.
    EXPECT_EQ(iutils::ToJson(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(ToJson, ConversionFailureRaises) {
    EXPECT_THROW(iutils::ToJson(testrec::Unconvertible{}), iutils::RaisedError);
}

TEST(JsonStrToMap, DecodesObjectsAndKeepsIntegers) {
    const std::string text =
        R"({"s":"x","n":3,"neg":-4,"f":1.5,"big":18446744073709551615,"b":true,)"
        R"("nil":null,"o":{"z":1,"a":[1,2.25]}})";
    auto map = iutils::JsonStrToMap(text);
    ASSERT_TRUE(map.has_value()) << map.error();
    EXPECT_EQ(map->size(), 8u);
    EXPECT_TRUE(map->at("n").is_number_integer());
    EXPECT_EQ(map->at("s"), "x");
    // Encoded again: sorted keys, 3 stays 3.
    EXPECT_EQ(iutils::ToJson(*map),
              R"({"b":true,"big":18446744073709551615,"f":1.5,"n":3,"neg":-4,"nil":null,)"
              R"("o":{"a":[1,2.25],"z":1},"s":"x"})");
}

TEST(JsonStrToMap, AnythingButAnObjectFails) {
    for (const char* text : {"[1,2]", "[]", "3", "\"x\"", "null", "{", "", "{\"a\":1} x"}) {
        auto map = iutils::JsonStrToMap(text);
        EXPECT_FALSE(map.has_value()) << text;
        if (!map) {
            EXPECT_FALSE(map.error().empty());
        }
    }
    EXPECT_TRUE(iutils::JsonStrToMap("{}").has_value());
}

TEST(JsonRecord, ReadsBackPresentMembersAndKeepsDefaults) {
    auto j = nlohmann::ordered_json::parse(
        R"({"alpha":5,"inner":[{"name":"q"}],"maybe":null,"unknown":1,"zeta":"w"})");
    testrec::Record r;
    r.beta = true;
    r.maybe = "keep?";
    j.get_to(r);
    EXPECT_EQ(r.alpha, 5);
    EXPECT_EQ(r.zeta, "w");
    ASSERT_EQ(r.inner.size(), 1u);
    EXPECT_EQ(r.inner[0].name, "q");
    EXPECT_EQ(r.inner[0].count, 0);
    EXPECT_TRUE(r.beta);          // missing: unchanged
    EXPECT_EQ(r.maybe, "keep?");  // null: unchanged
    // The same through nlohmann::json, and a round trip keeps the value.
    testrec::Record back = nlohmann::json::parse(iutils::ToJson(r)).get<testrec::Record>();
    EXPECT_EQ(iutils::ToJson(back), iutils::ToJson(r));

    EXPECT_THROW(nlohmann::json::parse(R"({"alpha":"five"})").get<testrec::Record>(),
                 nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json::parse("[1]").get<testrec::Record>(), nlohmann::json::type_error);
}

// ---- Uuid, GetLocalMac ------------------------------------------------------------------------

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether text has the pattern's shape: 'x' is any lower-case hex digit, 'V' one of 8 9 a b,
// anything else stands for itself.
bool hasShape(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char p = pattern[i];
        const bool ok = p == 'x' ? isLowerHex(text[i])
                        : p == 'V'
                            ? std::string_view("89ab").find(text[i]) != std::string_view::npos
                            : text[i] == p;
        if (!ok)
            return false;
    }
    return true;
}

TEST(Uuid, VersionFourShapeAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = iutils::Uuid();
        ASSERT_TRUE(hasShape(id, "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx")) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

#if defined(__linux__)
// The kernel's own view of the interfaces, read independently of getifaddrs: every interface
// with a non-zero address that is not the loopback or a tunnel, in interface index order.
std::vector<std::string> addressesFromSysfs() {
    const std::set<int> noHardwareAddress = {772, 768, 769, 776, 778, 823, 65534, 65535};
    std::map<int, std::string> byIndex;
    for (const auto& dir : fs::directory_iterator("/sys/class/net")) {
        int type = 0;
        int index = 0;
        std::string address;
        std::ifstream(dir.path() / "type") >> type;
        std::ifstream(dir.path() / "ifindex") >> index;
        std::ifstream(dir.path() / "address") >> address;
        if (noHardwareAddress.contains(type) || address.empty())
            continue;
        if (address.find_first_not_of("0:") == std::string::npos)
            continue;
        byIndex[index] = address;
    }
    std::vector<std::string> out;
    for (auto& [index, address] : byIndex)
        out.push_back(address);
    return out;
}
#endif

TEST(GetLocalMac, ListsHardwareAddressesWithoutLoopback) {
    auto macs = iutils::GetLocalMac();
    ASSERT_TRUE(macs.has_value()) << macs.error();
    for (const auto& mac : *macs) {
        // Two hex digits a byte, joined by ":".
        std::string pattern = "xx";
        while (pattern.size() < mac.size())
            pattern += ":xx";
        EXPECT_TRUE(mac.size() >= 5 && hasShape(mac, pattern)) << mac;
        EXPECT_NE(mac.find_first_not_of("0:"), std::string::npos) << "all-zero address " << mac;
    }
#if defined(__linux__)
    if (fs::exists("/sys/class/net")) {
        EXPECT_EQ(*macs, addressesFromSysfs());
    }
#endif
}

// ---- data directory ---------------------------------------------------------------------------

class HomeEnv : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME"))
            saved_ = home;
    }
    void TearDown() override {
        if (saved_) {
            setenv("HOME", saved_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
    std::optional<std::string> saved_;
};

TEST_F(HomeEnv, HomeFromEnvironmentThenPasswordDatabase) {
    setenv("HOME", "/tmp/some home", 1);
    EXPECT_EQ(iutils::HomeDir(), "/tmp/some home");
    EXPECT_EQ(iutils::GetCurrentPath(), "/tmp/some home/brevant");

    // Empty or unset: the user's entry in the password database (every test user has one).
    for (bool empty : {true, false}) {
        if (empty) {
            setenv("HOME", "", 1);
        } else {
            unsetenv("HOME");
        }
        auto home = iutils::HomeDir();
        ASSERT_TRUE(home.has_value()) << home.error();
        EXPECT_FALSE(home->empty());
        EXPECT_EQ(iutils::GetCurrentPath(), *home + "/brevant");
    }
}

}  // namespace
